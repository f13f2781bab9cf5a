// Memory for secrets inside kess. secrets/ is the one place that holds it:
// here, the page-backed forms; in secrets/wiped.h, the allocator-aware
// strings and vectors. Everything else that must clear a secret does so
// with wipe_secret below, the one wipe of kess.
//
// std::string is not used for secrets: its copies, its growth and its
// small-string buffer inside the object leave bytes nobody wipes.
//
// Which form for what, and what each one guarantees:
//  - Secret and EntryBox: master and entry passwords, keys, text read from
//    a terminal or a file, CSV and JSON text, whole records. The block is
//    whole pages of its own from mmap, which no other data shares; it is
//    locked (mlock, as far as RLIMIT_MEMLOCK allows; refused silently past
//    it), excluded from core dumps (MADV_DONTDUMP), and wiped before it is
//    unmapped, the old block included when a Secret grows. No copies exist;
//    moves hand the block over. There are no inaccessible guard pages
//    around a block: "guarded" in this file means locked and excluded from
//    dumps, nothing more.
//  - LibraryArray: the arrays of records that the library's list and search
//    calls return from its malloc. Their pages are locked and excluded from
//    dumps once the call returns (not while the library fills them), those
//    pages may hold other heap blocks too, and the array is wiped before it
//    is freed.
//  - WipedString, WipedVector and the JSON values built on them (RichJson
//    in rich/rich_data.h): the decoded text of rich data (one-time-code
//    keys, custom fields, earlier passwords) and what is built from it,
//    where the JSON library and the standard containers need
//    allocator-aware types. Every heap block is wiped before it is freed,
//    and a WipedString never keeps text in its inline buffer and is wiped
//    when destroyed or moved from, so such a value is safe as a local too.
//    The blocks are ordinary heap memory: neither locked nor excluded from
//    dumps (kess's turning dumps off for itself covers them), and the
//    object itself (pointer, size) is not wiped, only what it held.
#ifndef KESS_PROGRAMS_KESS_SECRET_H_
#define KESS_PROGRAMS_KESS_SECRET_H_

#include "kessarin.h"

#include <stddef.h>

#include <memory>
#include <string_view>
#include <utility>

namespace kess_cli {

// Overwrites |size| bytes at |data| with zeros; the compiler cannot drop it
// as a dead store (explicit_bzero). Named apart from the library's own wipe,
// whose contract is its own.
void wipe_secret(void* data, size_t size);

// Turns off core dumps for the process (RLIMIT_CORE 0) and makes it not
// dumpable, which also keeps other processes of the same user from reading
// its memory through ptrace or /proc. Called first thing in main.
void keep_memory_out_of_dumps();

// A growable byte string for secrets. Its block is whole pages of its own,
// guarded as above, and wiped before it is unmapped, including the old block
// when it grows. There is always a NUL after the content. Moves hand the
// block over; copies do not exist. Allocation failure throws std::bad_alloc.
class Secret {
 public:
  Secret() = default;
  explicit Secret(size_t capacity);
  ~Secret();
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  void push_back(char c);
  void append(std::string_view text);
  // Makes room for at least |capacity| bytes of content (and the NUL); the
  // capacity is then the rest of the block's last page.
  void reserve(size_t capacity);
  // After writing into data() directly: the content is the first |size|
  // bytes, which must be within the capacity.
  void set_size(size_t size);

  char* data() { return data_; }
  const char* c_str() const { return data_ == nullptr ? "" : data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {c_str(), size_}; }
  bool equals(const Secret& other) const;

 private:
  void reset();

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // bytes of content; the block is one more
};

// A record in guarded pages of its own, zeroed when made and wiped when
// released.
struct EntryRelease {
  void operator()(kess_entry* entry) const;
};
using EntryBox = std::unique_ptr<kess_entry, EntryRelease>;
EntryBox new_entry();

// The guard and the release of an array that a library call filled with
// records: the pages of its |bytes| are guarded, and wiped before it is
// freed (see LibraryArray).
void guard_library_array(void* records, size_t bytes) noexcept;
void release_library_array(void* records, size_t bytes) noexcept;

// An array handed out by the library's list or search calls, of full or of
// basic records: its records hold passwords, so its pages are guarded as
// soon as the call that fills it returns, and it is wiped before it is
// freed.
template <typename Record>
class LibraryArray {
  // What out_entries() gives: a pointer to the list's array pointer that,
  // at the end of the full expression holding the library call, guards the
  // array the call put there.
  class Filling {
   public:
    explicit Filling(LibraryArray& list) : list_(list) {}
    ~Filling() { list_.guard(); }
    Filling(const Filling&) = delete;
    Filling& operator=(const Filling&) = delete;
    operator Record**() const { return &list_.entries_; }

   private:
    LibraryArray& list_;
  };

 public:
  LibraryArray() = default;
  ~LibraryArray() { reset(); }
  LibraryArray(LibraryArray&& other) noexcept
      : entries_(std::exchange(other.entries_, nullptr)),
        count_(std::exchange(other.count_, 0)) {}
  LibraryArray& operator=(LibraryArray&& other) noexcept {
    if (this != &other) {
      reset();
      entries_ = std::exchange(other.entries_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  LibraryArray(const LibraryArray&) = delete;
  LibraryArray& operator=(const LibraryArray&) = delete;

  // The out-parameters of a list or search call; the list must be empty.
  Filling out_entries() { return Filling(*this); }
  size_t* out_count() { return &count_; }

  size_t size() const { return count_; }
  const Record& operator[](size_t i) const { return entries_[i]; }
  const Record* begin() const { return entries_; }
  const Record* end() const { return entries_ + count_; }

 private:
  // A failed call may set the count and no array.
  void guard() noexcept {
    if (entries_ == nullptr) {
      count_ = 0;
    }
    guard_library_array(entries_, count_ * sizeof(Record));
  }
  void reset() noexcept {
    release_library_array(entries_, count_ * sizeof(Record));
    entries_ = nullptr;
    count_ = 0;
  }

  Record* entries_ = nullptr;
  size_t count_ = 0;
};

using EntryList = LibraryArray<kess_entry>;
using BasicEntryList = LibraryArray<kess_entry_basic>;

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_SECRET_H_
