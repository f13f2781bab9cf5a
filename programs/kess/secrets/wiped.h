// Strings and vectors whose heap blocks are overwritten with zeros before
// they go back to the allocator: the form of the text that rich data holds
// (one-time-code keys, secret fields, earlier passwords), where the JSON
// library and the standard containers need allocator-aware types. When each
// form of secret memory is the right one is said in secret.h.
#ifndef KESS_PROGRAMS_KESS_WIPED_H_
#define KESS_PROGRAMS_KESS_WIPED_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

namespace kess_cli {

// An allocator whose blocks are overwritten with zeros before they go back:
// the decoded area holds passwords and one-time-code keys.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) {
      throw std::bad_alloc();
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    explicit_bzero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using WipedBasicString =
    std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A string whose blocks are wiped. It converts from std::string only because
// the JSON library's reader passes one where it never holds data of ours
// (the text of a UBJSON number); kess builds none from a secret.
class WipedString : public WipedBasicString {
 public:
  using WipedBasicString::WipedBasicString;
  WipedString() = default;
  WipedString(const WipedBasicString& other) : WipedBasicString(other) {}
  WipedString(const std::string& other)  // NOLINT: see above
      : WipedBasicString(other.begin(), other.end()) {}
};
template <typename T>
using WipedVector = std::vector<T, WipingAllocator<T>>;
using WipedBytes = WipedVector<uint8_t>;

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_WIPED_H_
