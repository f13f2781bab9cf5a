/*
 * Owns heap blocks that hold secrets and overwrites them before they are freed. Secret and
 * EntryList each funnel their destructor and move assignment through reset, which wipes, frees and
 * returns the object to its empty state; EntryBox does the same for a single record through
 * EntryRelease. Secret keeps one byte beyond capacity_ for the NUL, so its writers can fill the
 * capacity completely.
 */
#include "secret.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <stdexcept>
#include <utility>

namespace kess_cli {

void wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) {
    explicit_bzero(data, size);
  }
}

Secret::Secret(size_t capacity) { reserve(capacity); }

Secret::~Secret() { reset(); }

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  // Without this test, a self-move would free the block before taking it over.
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void Secret::reset() {
  // The whole block is wiped, not just size_ bytes, since callers can write anywhere in it through
  // data().
  wipe(data_, capacity_ + 1);
  free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

// Growth never uses realloc, which may leave the old block unwiped: a new
// block is filled, then the old one is wiped and freed.
void Secret::reserve(size_t capacity) {
  if (data_ != nullptr && capacity <= capacity_) {
    return;
  }
  // Here capacity + 1 would wrap to 0 in the allocation below.
  if (capacity == static_cast<size_t>(-1)) {
    throw std::bad_alloc();
  }
  auto* block = static_cast<char*>(calloc(1, capacity + 1));
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  if (data_ != nullptr) {
    memcpy(block, data_, size_);
  }
  // reset zeroes size_, so it is saved first. Nothing before this changes the object, so a failed
  // allocation leaves the old content in place.
  size_t size = size_;
  reset();
  data_ = block;
  size_ = size;
  capacity_ = capacity;
}

void Secret::push_back(char c) {
  if (data_ == nullptr || size_ == capacity_) {
    reserve(capacity_ < 32 ? 64 : capacity_ * 2);
  }
  data_[size_++] = c;
  data_[size_] = '\0';
}

// The text must not point into this Secret: growing wipes and frees the old block before the text
// is copied.
void Secret::append(std::string_view text) {
  if (text.size() > static_cast<size_t>(-1) / 2 - size_) {
    throw std::bad_alloc();
  }
  size_t needed = size_ + text.size();
  if (data_ == nullptr || needed > capacity_) {
    // Empty text on a Secret without a block gives reserve(0), whose single byte takes the NUL
    // written below.
    reserve(needed > capacity_ * 2 ? needed : capacity_ * 2);
  }
  if (!text.empty()) {
    memcpy(data_ + size_, text.data(), text.size());
  }
  size_ = needed;
  data_[size_] = '\0';
}

void Secret::clear() {
  wipe(data_, capacity_ + 1);
  size_ = 0;
}

void Secret::set_size(size_t size) {
  if (data_ == nullptr || size > capacity_) {
    throw std::length_error("secret size beyond its capacity");
  }
  // A size equal to capacity_ is fine, as the NUL then lands in the extra byte.
  size_ = size;
  data_[size_] = '\0';
}

bool Secret::equals(const Secret& other) const {
  if (size_ != other.size_) {
    return false;
  }
  // Differences are gathered over the full length, so the time taken does not tell where the first
  // one is; a difference in length does return early.
  unsigned char diff = 0;
  for (size_t i = 0; i < size_; ++i) {
    diff |= static_cast<unsigned char>(data_[i] ^ other.data_[i]);
  }
  return diff == 0;
}

void EntryRelease::operator()(kess_entry* entry) const {
  wipe(entry, sizeof *entry);
  free(entry);
}

EntryBox new_entry() {
  auto* entry = static_cast<kess_entry*>(calloc(1, sizeof(kess_entry)));
  if (entry == nullptr) {
    throw std::bad_alloc();
  }
  return EntryBox(entry);
}

EntryList::~EntryList() { reset(); }

EntryList::EntryList(EntryList&& other) noexcept
    : entries_(std::exchange(other.entries_, nullptr)),
      count_(std::exchange(other.count_, 0)) {}

EntryList& EntryList::operator=(EntryList&& other) noexcept {
  if (this != &other) {
    reset();
    entries_ = std::exchange(other.entries_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void EntryList::reset() {
  // count_ decides how much is wiped, so it must match the records at entries_.
  wipe(entries_, count_ * sizeof(kess_entry));
  free(entries_);
  entries_ = nullptr;
  count_ = 0;
}

}  // namespace kess_cli
