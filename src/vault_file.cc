// Saving a handle into a vault file and opening a vault file into a handle.
//
// Save writes the new file beside the target under a temporary name, syncs
// it and renames it over the target: until the rename the previous file is
// untouched, after it the new one is complete on disk. The records are
// encrypted straight from the entry array through a small buffer, so a save
// never holds a second copy of the vault. Only where no temporary file can
// be made beside an existing target is the target rewritten in place, and
// then only once the whole file is ready in memory.
//
// Open checks the header and the file's size before it allocates anything
// of the size the file claims, reads the whole ciphertext and closes the
// file before the slow key derivation, and decrypts in place into the new
// handle's entry array. GCM releases plaintext before it has checked the
// tag, so whatever was decrypted is wiped on every failure.
#include "kessarin.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "file_format.h"
#include "secure.h"
#include "vault.h"

namespace kess {
namespace {

// Ciphertext goes to the temporary file this many bytes at a time.
constexpr size_t kChunkSize = size_t{1} << 20;
// One cipher update takes a signed 32-bit length; stay well below it.
constexpr size_t kMaxUpdate = size_t{1} << 30;

static_assert(kHeaderSize + kMaxCiphertextSize <= SIZE_MAX);

struct FreeDelete {
  void operator()(void* p) const { free(p); }
};
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDelete>;

// A file descriptor that is closed when the scope ends. Where a failed
// close can mean lost data, close_checked() closes it and reports.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  void reset(int fd = -1) {
    if (fd_ >= 0) {
      (void)close(fd_);
    }
    fd_ = fd;
  }

  // Closes the descriptor once. A close that fails, EINTR included, is not
  // retried: on Linux the descriptor is gone either way.
  [[nodiscard]] bool close_checked() {
    int fd = fd_;
    fd_ = -1;
    return fd >= 0 && close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

// Repeats |step|, a read or write of the bytes from offset |done| on, until
// |size| bytes have gone through, retrying when a signal interrupts it.
// False on an error or an early end.
template <class Step>
[[nodiscard]] bool transfer_all(size_t size, Step step) {
  size_t done = 0;
  while (done < size) {
    ssize_t moved = step(done);
    if (moved < 0 && errno == EINTR) {
      continue;
    }
    if (moved <= 0) {
      return false;
    }
    done += static_cast<size_t>(moved);
  }
  return true;
}

[[nodiscard]] bool write_all(int fd, const uint8_t* data, size_t size) {
  return transfer_all(
      size, [&](size_t done) { return write(fd, data + done, size - done); });
}

[[nodiscard]] bool pwrite_all(int fd, const uint8_t* data, size_t size,
                              off_t offset) {
  return transfer_all(size, [&](size_t done) {
    return pwrite(fd, data + done, size - done,
                  offset + static_cast<off_t>(done));
  });
}

[[nodiscard]] bool sync_fd(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// True when exactly |size| bytes arrived; false on an error or an early end.
[[nodiscard]] bool read_exact(int fd, uint8_t* data, size_t size) {
  return transfer_all(
      size, [&](size_t done) { return read(fd, data + done, size - done); });
}

// Wipes a region of memory when the scope ends, unless dismissed.
class WipeRegion {
 public:
  WipeRegion(void* data, size_t size) : data_(data), size_(size) {}
  ~WipeRegion() { wipe(data_, size_); }
  WipeRegion(const WipeRegion&) = delete;
  WipeRegion& operator=(const WipeRegion&) = delete;
  void dismiss() { data_ = nullptr; }

 private:
  void* data_;
  size_t size_;
};

// AES-256-GCM with the file's 16-byte IV. The IV length is set before key
// and IV are given: a 16-byte GCM IV is hashed into the counter block, so
// GCM's 12-byte default would not read these files.
[[nodiscard]] bool gcm_init(EVP_CIPHER_CTX* ctx, bool encrypt,
                            const uint8_t* key, const uint8_t* iv) {
  if (encrypt) {
    return EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr,
                              nullptr) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN,
                               static_cast<int>(kIvSize), nullptr) == 1 &&
           EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1;
  }
  return EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr,
                            nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN,
                             static_cast<int>(kIvSize), nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1;
}

// ---- Save ---------------------------------------------------------------

// Gathers the file's bytes in |buffer|. With a descriptor, a full buffer is
// written out before more is added, so the buffer can be much smaller than
// the file; without one the buffer must hold the whole file.
class FileStream {
 public:
  FileStream(EVP_CIPHER_CTX* ctx, uint8_t* buffer, size_t capacity, int fd)
      : ctx_(ctx), buffer_(buffer), capacity_(capacity), fd_(fd) {}

  // Bytes stored as they are: the header.
  [[nodiscard]] kess_status put(const uint8_t* data, size_t size) {
    while (size > 0) {
      kess_status status = make_room();
      if (status != KESS_OK) {
        return status;
      }
      size_t take = room(size);
      memcpy(buffer_ + fill_, data, take);
      fill_ += take;
      data += take;
      size -= take;
    }
    return KESS_OK;
  }

  // Bytes stored encrypted. GCM is a stream mode: an update gives exactly
  // as many bytes as it takes.
  [[nodiscard]] kess_status encrypt(const uint8_t* data, size_t size) {
    while (size > 0) {
      kess_status status = make_room();
      if (status != KESS_OK) {
        return status;
      }
      size_t take = room(size);
      if (take > kMaxUpdate) {
        take = kMaxUpdate;
      }
      int produced = 0;
      if (EVP_EncryptUpdate(ctx_, buffer_ + fill_, &produced, data,
                            static_cast<int>(take)) != 1 ||
          produced != static_cast<int>(take)) {
        return KESS_ERR_CRYPTO;
      }
      fill_ += take;
      data += take;
      size -= take;
    }
    return KESS_OK;
  }

  [[nodiscard]] kess_status flush() {
    if (fill_ != 0 && !write_all(fd_, buffer_, fill_)) {
      return KESS_ERR_IO;
    }
    fill_ = 0;
    return KESS_OK;
  }

 private:
  kess_status make_room() { return fill_ == capacity_ ? flush() : KESS_OK; }
  size_t room(size_t wanted) const {
    return wanted < capacity_ - fill_ ? wanted : capacity_ - fill_;
  }

  EVP_CIPHER_CTX* ctx_;
  uint8_t* buffer_;
  size_t capacity_;
  int fd_;
  size_t fill_ = 0;
};

// Streams header, count and records into |stream|, then finishes the
// cipher and reads the tag. The header's tag field is a placeholder that
// the caller fills in once the tag is known.
[[nodiscard]] kess_status write_file_bytes(FileStream& stream,
                                           EVP_CIPHER_CTX* ctx,
                                           const FileHeader& header,
                                           const kess_vault& vault,
                                           uint8_t (&tag)[kTagSize]) {
  uint8_t encoded[kHeaderSize];
  encode_header(header, encoded);
  uint8_t count[kCountSize];
  store_le32(count, static_cast<uint32_t>(vault.entry_count));
  kess_status status = stream.put(encoded, sizeof encoded);
  if (status == KESS_OK) {
    status = stream.encrypt(count, sizeof count);
  }
  if (status == KESS_OK) {
    status = stream.encrypt(reinterpret_cast<const uint8_t*>(vault.entries),
                            vault.entry_count * kRecordSize);
  }
  if (status != KESS_OK) {
    return status;
  }
  // GCM's final call produces nothing; anything else would contradict the
  // length already in the header.
  uint8_t extra[16];
  int produced = 0;
  if (EVP_EncryptFinal_ex(ctx, extra, &produced) != 1 || produced != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          tag) != 1) {
    return KESS_ERR_CRYPTO;
  }
  return KESS_OK;
}

// The file a save replaces. A symbolic link stays a link: the file it
// points to is the one replaced.
struct Target {
  MallocPtr<char> resolved;  // realpath of a link, else null
  const char* path = nullptr;
  bool exists = false;
  struct stat st = {};
};

[[nodiscard]] kess_status find_target(const char* path, Target* out) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno != ENOENT) {
      return KESS_ERR_IO;
    }
    out->path = path;
    return KESS_OK;
  }
  out->path = path;
  if (S_ISLNK(st.st_mode)) {
    out->resolved.reset(realpath(path, nullptr));
    if (out->resolved == nullptr) {
      return errno == ENOMEM ? KESS_ERR_NOMEM : KESS_ERR_IO;
    }
    out->path = out->resolved.get();
    if (stat(out->path, &st) != 0) {
      return KESS_ERR_IO;
    }
  }
  // A rename would put a regular file in place of a directory or a device.
  if (!S_ISREG(st.st_mode)) {
    return KESS_ERR_IO;
  }
  out->exists = true;
  out->st = st;
  return KESS_OK;
}

// The directory that holds |path|, opened so that a rename in it can be
// made durable.
[[nodiscard]] kess_status open_parent(const char* path, Fd* out) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    out->reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return out->valid() ? KESS_OK : KESS_ERR_IO;
  }
  size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  MallocPtr<char> dir(static_cast<char*>(malloc(length + 1)));
  if (dir == nullptr) {
    return KESS_ERR_NOMEM;
  }
  memcpy(dir.get(), path, length);
  dir.get()[length] = '\0';
  out->reset(open(dir.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return out->valid() ? KESS_OK : KESS_ERR_IO;
}

// The temporary file "<target>.tmp-XXXXXX", beside the target so that the
// rename cannot cross file systems. A target name too long to take the
// suffix is shortened in the temporary name, so that every name the
// directory accepts can be saved through a temporary file. Unless commit()
// renamed it over the target, it is closed and removed when the scope ends.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    fd_.reset();
    if (path_ != nullptr && !committed_) {
      (void)unlink(path_.get());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates the file, owner-only and close-on-exec. 0 or an errno value.
  [[nodiscard]] int create(const char* target) {
    static constexpr char kSuffix[] = ".tmp-XXXXXX";
    constexpr size_t kMaxBase = NAME_MAX - (sizeof kSuffix - 1);
    const char* slash = strrchr(target, '/');
    size_t dir_length =
        slash == nullptr ? 0 : static_cast<size_t>(slash - target) + 1;
    size_t base_length = strlen(target + dir_length);
    if (base_length > kMaxBase) {
      base_length = kMaxBase;
    }
    size_t bytes = 0;
    if (__builtin_add_overflow(dir_length, base_length, &bytes) ||
        __builtin_add_overflow(bytes, sizeof kSuffix, &bytes)) {
      return ENAMETOOLONG;
    }
    MallocPtr<char> path(static_cast<char*>(malloc(bytes)));
    if (path == nullptr) {
      return ENOMEM;
    }
    memcpy(path.get(), target, dir_length + base_length);
    memcpy(path.get() + dir_length + base_length, kSuffix, sizeof kSuffix);
    int fd = mkostemp(path.get(), O_CLOEXEC);
    if (fd < 0) {
      return errno;
    }
    path_ = std::move(path);
    fd_.reset(fd);
    return 0;
  }

  int fd() const { return fd_.get(); }
  [[nodiscard]] bool close_checked() { return fd_.close_checked(); }

  [[nodiscard]] bool commit(const char* target) {
    if (rename(path_.get(), target) != 0) {
      return false;
    }
    committed_ = true;
    return true;
  }

 private:
  MallocPtr<char> path_;
  Fd fd_;
  bool committed_ = false;
};

// Gives the new file the owner, group and permission bits of the one it
// replaces, as far as the process may change owner and group.
[[nodiscard]] bool copy_owner_and_mode(int fd, const struct stat& st) {
  if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    if (errno != EPERM) {
      return false;
    }
    if (fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM) {
      return false;
    }
  }
  // After fchown, which may clear the set-id bits.
  return fchmod(fd, st.st_mode & 07777) == 0;
}

// Rewrites an existing |target| in place. The whole file is encrypted into
// memory before the target is truncated, so only the writing itself can
// fail once the old content is given up.
[[nodiscard]] kess_status save_in_place(EVP_CIPHER_CTX* ctx,
                                        const FileHeader& header,
                                        const kess_vault& vault,
                                        const char* target, size_t file_size) {
  MallocPtr<uint8_t> buffer(static_cast<uint8_t*>(malloc(file_size)));
  if (buffer == nullptr) {
    return KESS_ERR_NOMEM;
  }
  FileStream stream(ctx, buffer.get(), file_size, -1);
  uint8_t tag[kTagSize];
  kess_status status = write_file_bytes(stream, ctx, header, vault, tag);
  if (status != KESS_OK) {
    return status;
  }
  memcpy(buffer.get() + kTagOffset, tag, sizeof tag);
  Fd out(open(target, O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!out.valid() || !write_all(out.get(), buffer.get(), file_size) ||
      !sync_fd(out.get()) || !out.close_checked()) {
    return KESS_ERR_IO;
  }
  return KESS_OK;
}

[[nodiscard]] kess_status save_vault(const kess_vault& vault,
                                     const char* path) {
  // The payload must fit one signed 32-bit cipher length.
  uint64_t payload = payload_size(vault.entry_count);
  if (payload > kMaxCiphertextSize) {
    return KESS_ERR_CRYPTO;
  }
  if (path[0] == '\0') {
    return KESS_ERR_IO;
  }
  Target target;
  kess_status status = find_target(path, &target);
  if (status != KESS_OK) {
    return status;
  }

  FileHeader header = {};
  header.version = KESS_FILE_VERSION;
  memcpy(header.salt, vault.salt, sizeof header.salt);
  header.ciphertext_size = static_cast<uint32_t>(payload);
  if (RAND_bytes(header.iv, static_cast<int>(kIvSize)) != 1) {
    return KESS_ERR_CRYPTO;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr || !gcm_init(ctx.get(), true, vault.key, header.iv)) {
    return KESS_ERR_CRYPTO;
  }
  size_t file_size = kHeaderSize + static_cast<size_t>(payload);

  TempFile temp;
  int error = temp.create(target.path);
  if (error == ENOMEM) {
    return KESS_ERR_NOMEM;
  }
  if (error != 0) {
    // The directory refuses a new name (it is not writable), but the file
    // itself may still be.
    if (target.exists && (error == EACCES || error == EPERM)) {
      return save_in_place(ctx.get(), header, vault, target.path, file_size);
    }
    return KESS_ERR_IO;
  }
  if (target.exists && !copy_owner_and_mode(temp.fd(), target.st)) {
    return KESS_ERR_IO;
  }

  size_t capacity = file_size < kChunkSize ? file_size : kChunkSize;
  MallocPtr<uint8_t> buffer(static_cast<uint8_t*>(malloc(capacity)));
  if (buffer == nullptr) {
    return KESS_ERR_NOMEM;
  }
  FileStream stream(ctx.get(), buffer.get(), capacity, temp.fd());
  uint8_t tag[kTagSize];
  status = write_file_bytes(stream, ctx.get(), header, vault, tag);
  if (status == KESS_OK) {
    status = stream.flush();
  }
  if (status != KESS_OK) {
    return status;
  }
  if (!pwrite_all(temp.fd(), tag, sizeof tag, kTagOffset) ||
      !sync_fd(temp.fd())) {
    return KESS_ERR_IO;
  }
  // Opened before the rename, so that nothing but the sync can fail after
  // the new file has taken the target's place.
  Fd dir;
  status = open_parent(target.path, &dir);
  if (status != KESS_OK) {
    return status;
  }
  if (!temp.close_checked() || !temp.commit(target.path)) {
    return KESS_ERR_IO;
  }
  if (!sync_fd(dir.get()) || !dir.close_checked()) {
    return KESS_ERR_IO;
  }
  return KESS_OK;
}

// ---- Open ---------------------------------------------------------------

struct Span {
  uint8_t* data;
  size_t size;
};

// Decrypts |spans|, in order, in place as one GCM message and verifies the
// tag. Plaintext is in the spans even when this fails.
template <size_t N>
[[nodiscard]] kess_status decrypt_in_place(const uint8_t* key,
                                           const FileHeader& header,
                                           const Span (&spans)[N]) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr || !gcm_init(ctx.get(), false, key, header.iv)) {
    return KESS_ERR_CRYPTO;
  }
  for (const Span& span : spans) {
    for (size_t done = 0; done < span.size;) {
      size_t take = span.size - done;
      if (take > kMaxUpdate) {
        take = kMaxUpdate;
      }
      int produced = 0;
      uint8_t* p = span.data + done;
      if (EVP_DecryptUpdate(ctx.get(), p, &produced, p,
                            static_cast<int>(take)) != 1 ||
          produced != static_cast<int>(take)) {
        return KESS_ERR_CRYPTO;
      }
      done += take;
    }
  }
  uint8_t tag[kTagSize];
  memcpy(tag, header.tag, sizeof tag);
  uint8_t extra[16];
  int produced = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG,
                          static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), extra, &produced) != 1 || produced != 0) {
    return KESS_ERR_CRYPTO;
  }
  return KESS_OK;
}

// A ciphertext of N = 4 + 43,608 x C bytes: the records are read straight
// into the new handle's entry array and decrypted there.
[[nodiscard]] kess_status open_records(const char* password,
                                       const FileHeader& header, Fd& file,
                                       uint64_t count, VaultPtr* out) {
  VaultPtr vault = allocate_vault(count == 0 ? size_t{KESS_INITIAL_CAPACITY}
                                             : static_cast<size_t>(count));
  if (vault == nullptr) {
    return KESS_ERR_NOMEM;
  }
  // entry_count stays 0 until the payload is accepted, so destroy_vault
  // would not wipe these records: this guard does.
  auto* records = reinterpret_cast<uint8_t*>(vault->entries);
  size_t record_bytes = static_cast<size_t>(count) * kRecordSize;
  WipeRegion wipe_records(records, record_bytes);
  uint8_t count_field[kCountSize];
  WipeOnExit<uint8_t[kCountSize]> wipe_count(count_field);

  if (!read_exact(file.get(), count_field, sizeof count_field) ||
      !read_exact(file.get(), records, record_bytes)) {
    return KESS_ERR_IO;
  }
  file.reset();

  memcpy(vault->salt, header.salt, sizeof vault->salt);
  if (derive_key(password, vault->salt, vault->key) != KESS_OK) {
    return KESS_ERR_CRYPTO;
  }
  const Span spans[] = {{count_field, sizeof count_field},
                        {records, record_bytes}};
  kess_status status = decrypt_in_place(vault->key, header, spans);
  if (status != KESS_OK) {
    return status;
  }
  uint32_t stored = 0;
  if (check_payload_count(count_field, header.ciphertext_size, &stored) !=
      KESS_OK) {
    return KESS_ERR_IO;
  }
  // The records are taken as stored, an id held twice included.
  if (!build_index(vault->entries, stored, &vault->index)) {
    return KESS_ERR_NOMEM;
  }
  vault->entry_count = stored;
  wipe_records.dismiss();
  *out = std::move(vault);
  return KESS_OK;
}

// A ciphertext of any other length cannot hold whole records, so it is
// never a vault's payload. It is still authenticated first: an altered file
// or a wrong password is reported as such, and only a payload that
// authenticates is reported as being of the wrong shape.
[[nodiscard]] kess_status open_other(const char* password,
                                     const FileHeader& header, Fd& file) {
  SecretBuffer payload;
  if (!payload.allocate(header.ciphertext_size, false)) {
    return KESS_ERR_NOMEM;
  }
  if (!read_exact(file.get(), payload.data(), payload.size())) {
    return KESS_ERR_IO;
  }
  file.reset();

  uint8_t key[kKeySize];
  WipeOnExit<uint8_t[kKeySize]> wipe_key(key);
  if (derive_key(password, header.salt, key) != KESS_OK) {
    return KESS_ERR_CRYPTO;
  }
  const Span spans[] = {{payload.data(), payload.size()}};
  kess_status status = decrypt_in_place(key, header, spans);
  if (status != KESS_OK) {
    return status;
  }
  return KESS_ERR_IO;
}

[[nodiscard]] kess_status open_vault(const char* password, const char* path,
                                     VaultPtr* out) {
  Fd file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return KESS_ERR_IO;
  }
  uint8_t raw[kHeaderSize];
  FileHeader header;
  if (!read_exact(file.get(), raw, sizeof raw) ||
      decode_header(raw, sizeof raw, &header) != KESS_OK) {
    return KESS_ERR_IO;
  }
  if (header.ciphertext_size > kMaxCiphertextSize) {
    return KESS_ERR_IO;
  }
  // A regular file must hold the ciphertext it claims before a buffer of
  // that size is allocated.
  struct stat st;
  if (fstat(file.get(), &st) != 0) {
    return KESS_ERR_IO;
  }
  if (S_ISREG(st.st_mode) && (st.st_size < static_cast<off_t>(kHeaderSize) ||
                              static_cast<uint64_t>(st.st_size) - kHeaderSize <
                                  header.ciphertext_size)) {
    return KESS_ERR_IO;
  }
  uint64_t count = 0;
  if (records_for_payload_size(header.ciphertext_size, &count)) {
    return open_records(password, header, file, count, out);
  }
  return open_other(password, header, file);
}

}  // namespace
}  // namespace kess

extern "C" {

KESS_API kess_status kess_vault_save(const kess_vault* vault,
                                     const char* file_path) {
  if (vault == nullptr || file_path == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  return kess::save_vault(*vault, file_path);
}

KESS_API kess_status kess_vault_open(const char* master_password,
                                     const char* file_path,
                                     kess_vault** out_vault) {
  if (master_password == nullptr || file_path == nullptr ||
      out_vault == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  kess::VaultPtr vault;
  kess_status status = kess::open_vault(master_password, file_path, &vault);
  if (status != KESS_OK) {
    return status;
  }
  *out_vault = vault.release();
  return KESS_OK;
}

}  // extern "C"
