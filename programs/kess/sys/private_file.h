// Plain-text files that hold passwords (export's CSV): written so that they
// are readable by their owner only, appear whole or not at all, and leave no
// partial copy behind when the write fails or kess is killed.
#ifndef KESS_PROGRAMS_KESS_PRIVATE_FILE_H_
#define KESS_PROGRAMS_KESS_PRIVATE_FILE_H_

#include <string>
#include <string_view>

namespace kess_cli {

// Refuses (kExitIo) a |path| that write_private_file would refuse: a vault
// file (a regular file that begins with the vault magic "KESSARIN"), and,
// unless |replace|, any file. For a check before a password is asked.
void check_private_file_target(const std::string& path, bool replace);

// Writes |text| to a new file at |path|, mode 0600, on disk before it gets
// its name. The file is made unnamed in |path|'s folder (O_TMPFILE) and
// linked once complete, so a kill at any point leaves no partial file.
// Where the file system has no unnamed files, a named temporary file
// beside |path| is used instead, with SIGINT, SIGTERM, SIGHUP, SIGQUIT and
// SIGXFSZ held back while it exists, and removed on every failure.
//
// An existing file at |path| is refused (kExitIo) unless |replace|; a
// vault file is never replaced: it is checked for again just before the
// rename. Failures throw a Failure (kExitIo).
void write_private_file(const std::string& path, std::string_view text,
                        bool replace);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_PRIVATE_FILE_H_
