#include "secrets/secret.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <new>
#include <stdexcept>
#include <utility>

namespace kess_cli {

namespace {

size_t page_size() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<size_t>(size) : 4096;
}

// |size| rounded up to whole pages; 0 when that does not fit a size_t.
size_t whole_pages(size_t size) {
  size_t page = page_size();
  if (size > SIZE_MAX - (page - 1)) {
    return 0;
  }
  return (size + page - 1) / page * page;
}

// Both calls are best effort: mlock is refused beyond RLIMIT_MEMLOCK, and
// a secret is still better kept unlocked than not kept.
void guard_pages(void* start, size_t size) {
  (void)mlock(start, size);
  (void)madvise(start, size, MADV_DONTDUMP);
}

// Fresh zeroed pages for at least |size| bytes; |mapped| is what they span.
void* map_pages(size_t size, size_t& mapped) {
  mapped = whole_pages(size == 0 ? 1 : size);
  if (mapped == 0) {
    throw std::bad_alloc();
  }
  void* block = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    throw std::bad_alloc();
  }
  guard_pages(block, mapped);
  return block;
}

void unmap_pages(void* block, size_t mapped) {
  wipe_secret(block, mapped);
  munlock(block, mapped);
  munmap(block, mapped);
}

}  // namespace

void wipe_secret(void* data, size_t size) {
  if (data != nullptr && size != 0) {
    explicit_bzero(data, size);
  }
}

void keep_memory_out_of_dumps() {
  struct rlimit no_core = {0, 0};
  (void)setrlimit(RLIMIT_CORE, &no_core);
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

Secret::Secret(size_t capacity) { reserve(capacity); }

Secret::~Secret() { reset(); }

Secret::Secret(Secret&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void Secret::reset() {
  if (data_ != nullptr) {
    unmap_pages(data_, capacity_ + 1);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

// Growth never uses mremap, which may leave the old pages unwiped: a new
// block is filled, then the old one is wiped and unmapped.
void Secret::reserve(size_t capacity) {
  if (data_ != nullptr && capacity <= capacity_) {
    return;
  }
  if (capacity == SIZE_MAX) {
    throw std::bad_alloc();
  }
  size_t mapped = 0;
  auto* block = static_cast<char*>(map_pages(capacity + 1, mapped));
  if (data_ != nullptr) {
    memcpy(block, data_, size_);
  }
  size_t size = size_;
  reset();
  data_ = block;
  size_ = size;
  capacity_ = mapped - 1;
}

void Secret::push_back(char c) {
  if (data_ == nullptr || size_ == capacity_) {
    reserve(capacity_ < 32 ? 64 : capacity_ * 2);
  }
  data_[size_++] = c;
  data_[size_] = '\0';
}

void Secret::append(std::string_view text) {
  if (text.size() > static_cast<size_t>(-1) / 2 - size_) {
    throw std::bad_alloc();
  }
  size_t needed = size_ + text.size();
  if (data_ == nullptr || needed > capacity_) {
    reserve(needed > capacity_ * 2 ? needed : capacity_ * 2);
  }
  if (!text.empty()) {
    memcpy(data_ + size_, text.data(), text.size());
  }
  size_ = needed;
  data_[size_] = '\0';
}

void Secret::set_size(size_t size) {
  if (data_ == nullptr || size > capacity_) {
    throw std::length_error("secret size beyond its capacity");
  }
  size_ = size;
  data_[size_] = '\0';
}

bool Secret::equals(const Secret& other) const {
  if (size_ != other.size_) {
    return false;
  }
  unsigned char diff = 0;
  for (size_t i = 0; i < size_; ++i) {
    diff |= static_cast<unsigned char>(data_[i] ^ other.data_[i]);
  }
  return diff == 0;
}

void EntryRelease::operator()(kess_entry* entry) const {
  unmap_pages(entry, whole_pages(sizeof *entry));
}

EntryBox new_entry() {
  size_t mapped = 0;
  return EntryBox(
      static_cast<kess_entry*>(map_pages(sizeof(kess_entry), mapped)));
}

// The array comes from the library's malloc and may share its first and
// last page with other blocks: the guard covers those pages too, and only
// the pages wholly inside the array are unlocked when it goes (a lock is not
// counted, so unlocking a shared page would unlock its other block too).
void guard_library_array(void* records, size_t bytes) noexcept {
  if (records == nullptr || bytes == 0) {
    return;
  }
  uintptr_t page = page_size();
  uintptr_t start = reinterpret_cast<uintptr_t>(records) / page * page;
  uintptr_t end = reinterpret_cast<uintptr_t>(records) + bytes;
  guard_pages(reinterpret_cast<void*>(start),
              (end - start + page - 1) / page * page);
}

void release_library_array(void* records, size_t bytes) noexcept {
  wipe_secret(records, bytes);
  if (records != nullptr && bytes != 0) {
    uintptr_t page = page_size();
    uintptr_t start =
        (reinterpret_cast<uintptr_t>(records) + page - 1) / page * page;
    uintptr_t end =
        (reinterpret_cast<uintptr_t>(records) + bytes) / page * page;
    if (end > start) {
      munlock(reinterpret_cast<void*>(start), end - start);
    }
  }
  free(records);
}

}  // namespace kess_cli
