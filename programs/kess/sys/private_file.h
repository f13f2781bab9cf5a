// Plain-text files that hold passwords (export's CSV): written so that they
// are readable by their owner only, appear whole or not at all, and leave no
// partial copy behind when the write fails or kess is killed.
#ifndef KESS_PROGRAMS_KESS_PRIVATE_FILE_H_
#define KESS_PROGRAMS_KESS_PRIVATE_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

namespace kess_cli {

// How write_private_file may go about it.
struct PrivateFileOptions {
  bool replace = false;  // an existing file at the path may be replaced
  // Where the folder cannot make unnamed files, a named temporary file may
  // be written instead, which a kill -9 leaves behind with the text.
  bool named_temp_allowed = false;
};

// The name of a private file's temporary: the prefix and six letters or
// digits (mkostemp), or twelve lowercase hex digits (the name that a
// complete file takes just before its rename).
inline constexpr std::string_view kPrivateTempPrefix = ".kess-export-";
bool is_private_temp_name(std::string_view name);

// Refuses (kExitIo) a |path| that write_private_file would refuse: a vault
// file (a regular file that begins with the vault magic "KESSARIN"),
// unless |options.replace| any file, and unless |options.named_temp_allowed|
// a folder whose file system cannot make unnamed files. For a check before
// a password is asked.
void check_private_file_target(const std::string& path,
                               const PrivateFileOptions& options);

// A new file at |path|, mode 0600, written piece by piece and on disk
// before it gets its name. The file is made unnamed in |path|'s folder
// (O_TMPFILE) and linked by finish() once complete, so a kill at any point
// leaves no partial file. Where the file system has no unnamed files the
// writer is refused at once, unless |options.named_temp_allowed|: then a
// named temporary file beside |path| is used, with SIGINT, SIGTERM, SIGHUP
// and SIGQUIT held back while it exists, and removed on every failure and
// by a writer destroyed before finish(). Temporary files of earlier writes
// into the folder that a kill left are removed first (see
// remove_stale_temp_files in vault_lock.h).
//
// An existing file at |path| is refused (kExitIo) unless |options.replace|;
// a vault file is never replaced: it is checked for again just before the
// rename. Failures throw a Failure (kExitIo).
class PrivateFileWriter {
 public:
  PrivateFileWriter(const std::string& path, const PrivateFileOptions& options);
  ~PrivateFileWriter();
  PrivateFileWriter(const PrivateFileWriter&) = delete;
  PrivateFileWriter& operator=(const PrivateFileWriter&) = delete;

  // Appends |piece| to the file.
  void write(std::string_view piece);
  // Takes the first |count| bytes written so far back out of the file, for
  // a writer whose start depends on what comes after it.
  void drop_front(size_t count);
  // Syncs the file and gives it its name; the writer is done with.
  void finish();

 private:
  struct Temporary;

  std::string path_;
  PrivateFileOptions options_;
  std::unique_ptr<Temporary> file_;
  uint64_t size_ = 0;
};

// A PrivateFileWriter's whole work for a |text| at hand.
void write_private_file(const std::string& path, std::string_view text,
                        const PrivateFileOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_PRIVATE_FILE_H_
