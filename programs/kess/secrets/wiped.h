// Strings and vectors whose heap blocks are overwritten with zeros before
// they go back to the allocator: the form of the text that rich data holds
// (one-time-code keys, secret fields, earlier passwords), where the JSON
// library and the standard containers need allocator-aware types. When each
// form of secret memory is the right one is said in secret.h.
#ifndef KESS_PROGRAMS_KESS_WIPED_H_
#define KESS_PROGRAMS_KESS_WIPED_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "secrets/secret.h"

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
    wipe_secret(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using WipedBasicString =
    std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A string whose text only ever lies in wiped blocks. A basic_string keeps a
// short text in a buffer inside the object, which no allocator sees and a
// move copies without clearing; so every WipedString takes a block of its
// own before it holds a byte (a capacity past any inline buffer), and keeps
// one: moves exchange blocks instead of emptying one into the inline
// buffer. On top of that, what it held is wiped when it is destroyed and
// when it is moved from, wherever the text happens to lie.
//
// It converts from std::string only because the JSON library's reader
// passes one where it never holds data of ours (the text of a UBJSON
// number); kess builds none from a secret.
class WipedString : public WipedBasicString {
  // One argument that the copy, move and std::string constructors below
  // take, and the template must leave to them.
  template <typename... Args>
  static constexpr bool kOwnConstructor =
      sizeof...(Args) == 1 &&
      (... && (std::is_same_v<std::remove_cvref_t<Args>, WipedString> ||
               std::is_same_v<std::remove_cvref_t<Args>, std::string>));

 public:
  WipedString() { reserve(kBlockCapacity); }
  ~WipedString() { wipe_held(); }

  // Whatever basic_string can be built from, with its explicitness, is
  // assigned into the block made first, sized for the text where the
  // arguments tell its size.
  template <typename... Args>
  requires(sizeof...(Args) > 0 && !kOwnConstructor<Args...> &&
           requires(WipedBasicString & s, Args&&... args) {
             s.assign(std::forward<Args>(args)...);
           }) explicit(sizeof...(Args) == 1 &&
                       !(... &&
                         std::is_convertible_v<Args&&, WipedBasicString>))
      WipedString(Args&&... args)  // NOLINT: implicit where basic_string is
      : WipedBasicString() {
    reserve(std::max(kBlockCapacity, size_of(args...)));
    assign(std::forward<Args>(args)...);
  }
  WipedString(const WipedString& other) : WipedBasicString() {
    reserve(std::max(kBlockCapacity, other.size()));
    assign(other);
  }
  WipedString(const std::string& other)  // NOLINT: see above
      : WipedBasicString() {
    reserve(std::max(kBlockCapacity, other.size()));
    assign(other.data(), other.size());
  }
  // Not noexcept: the source is left a fresh block, so that it too never
  // falls back to the inline buffer.
  WipedString(WipedString&& other) : WipedString() {
    swap(other);
    other.wipe_held();
  }

  WipedString& operator=(const WipedString& other) {
    if (this != &other) {
      assign(other);
    }
    return *this;
  }
  WipedString& operator=(WipedString&& other) noexcept {
    if (this != &other) {
      swap(other);
      other.wipe_held();
    }
    return *this;
  }
  using WipedBasicString::operator=;

  // The parts of a WipedString are WipedStrings too, not basic_strings
  // that would keep a short part inline.
  WipedString substr(size_type pos = 0, size_type count = npos) const {
    return WipedString(*this, pos, count);
  }
  // Giving the block back would put a short text inline.
  void shrink_to_fit() = delete;
  void reserve() = delete;
  using WipedBasicString::reserve;

 private:
  static constexpr size_type kBlockCapacity = sizeof(WipedBasicString);

  // The size of the text that |args| make, where it is plain from them (a
  // view, or a pair of random-access iterators); else 0.
  template <typename... Args>
  static size_type size_of(const Args&... args) {
    if constexpr (sizeof...(Args) == 1 &&
                  (... &&
                   std::is_convertible_v<const Args&, std::string_view>)) {
      return (..., std::string_view(args).size());
    } else if constexpr (sizeof...(Args) == 2 &&
                         (... && std::random_access_iterator<
                                     std::remove_cvref_t<Args>>)) {
      return size_between(args...);
    }
    return 0;
  }
  template <typename Iterator>
  static size_type size_between(const Iterator& first, const Iterator& last) {
    return first < last ? static_cast<size_type>(last - first) : 0;
  }

  // Wipes all the string can hold, its NUL included, and leaves it empty.
  void wipe_held() noexcept {
    wipe_secret(data(), capacity() + 1);
    WipedBasicString::clear();
  }
};
template <typename T>
using WipedVector = std::vector<T, WipingAllocator<T>>;
using WipedBytes = WipedVector<uint8_t>;

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_WIPED_H_
