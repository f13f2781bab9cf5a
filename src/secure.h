// Ownership of secrets and C resources inside the library.
//
// Everything here is exception-free and uses the C allocator, so a failed
// allocation is a status and the C++ runtime never becomes a dependency of
// the shared object. Every secret is wiped with wipe(), which the compiler
// cannot drop as a dead store the way it may drop a memset before free().
#ifndef KESSARIN_SRC_SECURE_H_
#define KESSARIN_SRC_SECURE_H_

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include <openssl/evp.h>

namespace kess {

// The one wipe of the library.
inline void wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) {
    explicit_bzero(p, n);
  }
}

// Wipes a region when the scope ends, unless dismissed: keys and temporary
// records on the stack, decrypted bytes that a failure must not leave.
class WipeOnExit {
 public:
  WipeOnExit(void* data, size_t size) : data_(data), size_(size) {}
  template <class T>
  explicit WipeOnExit(T& obj) : WipeOnExit(&obj, sizeof obj) {}
  ~WipeOnExit() { wipe(data_, size_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  void dismiss() { data_ = nullptr; }

 private:
  void* data_;
  size_t size_;
};

struct FreeDelete {
  void operator()(void* p) const { free(p); }
};
// A block of the C allocator, freed (not wiped) when the scope ends.
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDelete>;

// A malloc'd block that is wiped before it is freed.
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

}  // namespace kess

#endif  // KESSARIN_SRC_SECURE_H_
