// Ownership of secrets and C resources inside the library.
//
// Everything here is exception-free and uses the C allocator, so a failed
// allocation is a status and the C++ runtime never becomes a dependency of
// the shared object. Every secret is wiped with OPENSSL_cleanse, which the
// compiler cannot drop as a dead store the way it may drop a memset before
// free().
#ifndef KESSARIN_SRC_SECURE_H_
#define KESSARIN_SRC_SECURE_H_

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace kess {

inline void wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) {
    OPENSSL_cleanse(p, n);
  }
}

// Wipes an object on the stack when the scope ends: keys, temporary records.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& obj) : obj_(obj) {}
  ~WipeOnExit() { wipe(&obj_, sizeof obj_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& obj_;
};

// A malloc'd block that is wiped before it is freed. release() hands the
// block, unwiped, to a caller that takes over its ownership.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  ~SecretBuffer() { reset(); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  // Allocates |size| bytes, zeroed when |zeroed|. False when out of memory.
  [[nodiscard]] bool allocate(size_t size, bool zeroed) {
    reset();
    void* p =
        zeroed ? calloc(1, size == 0 ? 1 : size) : malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
      return false;
    }
    data_ = static_cast<unsigned char*>(p);
    size_ = size;
    return true;
  }

  void reset() {
    if (data_ != nullptr) {
      wipe(data_, size_);
      free(data_);
    }
    data_ = nullptr;
    size_ = 0;
  }

  unsigned char* release() {
    unsigned char* p = data_;
    data_ = nullptr;
    size_ = 0;
    return p;
  }

  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// For files only read: a close error there loses nothing.
struct FileClose {
  void operator()(FILE* f) const { (void)fclose(f); }
};
using InFile = std::unique_ptr<FILE, FileClose>;

}  // namespace kess

#endif  // KESSARIN_SRC_SECURE_H_
