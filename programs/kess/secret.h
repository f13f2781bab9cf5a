// Memory for passwords inside kess: every block that held a master password,
// an entry password or a record is overwritten before it goes back to the
// allocator, and nothing is copied behind the program's back.
//
// std::string is not used for secrets: its copies, its growth and its
// small-string buffer inside the object leave bytes nobody wipes.
#ifndef KESS_PROGRAMS_KESS_SECRET_H_
#define KESS_PROGRAMS_KESS_SECRET_H_

#include "kessarin.h"

#include <stddef.h>

#include <memory>
#include <string_view>

namespace kess_cli {

// Overwrites |size| bytes at |data| with zeros; the compiler cannot drop it
// as a dead store (explicit_bzero).
void wipe(void* data, size_t size);

// A growable byte string for secrets. Its block comes from malloc and is
// wiped before it is freed, including the old block when it grows. There is
// always a NUL after the content. Moves hand the block over; copies do not
// exist. Allocation failure throws std::bad_alloc.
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
  // Makes room for |capacity| bytes of content (and the NUL).
  void reserve(size_t capacity);
  // Wipes the content; the block stays for reuse.
  void clear();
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

// A record on the heap, zeroed when made and wiped when released.
struct EntryRelease {
  void operator()(kess_entry* entry) const;
};
using EntryBox = std::unique_ptr<kess_entry, EntryRelease>;
EntryBox new_entry();

// An array handed out by kess_vault_get_entries or kess_vault_search: its
// records hold passwords, so it is wiped before it is freed.
class EntryList {
 public:
  EntryList() = default;
  ~EntryList();
  EntryList(EntryList&& other) noexcept;
  EntryList& operator=(EntryList&& other) noexcept;
  EntryList(const EntryList&) = delete;
  EntryList& operator=(const EntryList&) = delete;

  // The out-parameters of a list or search call; the list must be empty.
  kess_entry** out_entries() { return &entries_; }
  size_t* out_count() { return &count_; }

  size_t size() const { return count_; }
  const kess_entry& operator[](size_t i) const { return entries_[i]; }
  const kess_entry* begin() const { return entries_; }
  const kess_entry* end() const { return entries_ + count_; }

 private:
  void reset();

  kess_entry* entries_ = nullptr;
  size_t count_ = 0;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_SECRET_H_
