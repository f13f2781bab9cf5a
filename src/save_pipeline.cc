// The save pipeline on raw pthreads: nothing here throws, and the thread
// functions are glibc's own, so the shared object needs no C++ runtime.
#include "save_pipeline.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "posix_file.h"
#include "secure.h"

namespace kess {
namespace {

// In one thread, the file goes out through a buffer of this size.
constexpr size_t kBufferSize = size_t{1} << 20;

// With two, the ring holds this many buffers of this size: small enough to
// stay in the cache between the encryption and the write, and each write
// still one cheap system call. Larger buffers, or more of them, measured
// no faster.
constexpr size_t kSlotSize = size_t{1} << 20;
constexpr size_t kSlots = 4;

size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

// The file's bytes in order, the header and then the encrypted message, a
// piece at a time. The piece that holds the last byte also ends the message
// and keeps its tag.
class FileBytes {
 public:
  FileBytes(const uint8_t (&header)[kHeaderSize], MessageEncrypter& message,
            uint8_t (&tag)[kTagSize])
      : header_(header), message_(message), tag_(tag) {}

  size_t size() const { return kHeaderSize + message_.size(); }

  // The next |size| bytes of the file into |out|. False when the cipher
  // fails.
  [[nodiscard]] bool next(uint8_t* out, size_t size) {
    if (done_ < kHeaderSize) {
      const size_t take = smaller(size, kHeaderSize - done_);
      memcpy(out, header_ + done_, take);
      done_ += take;
      out += take;
      size -= take;
    }
    if (size > 0) {
      if (!message_.encrypt_next(out, size)) {
        return false;
      }
      done_ += size;
    }
    return done_ < this->size() || message_.finish(tag_);
  }

 private:
  const uint8_t (&header_)[kHeaderSize];
  MessageEncrypter& message_;
  uint8_t (&tag_)[kTagSize];
  size_t done_ = 0;
};

// Fills |buffer| and writes it out in turn, in this thread.
kess_status in_turn(int fd, FileBytes& bytes, uint8_t* buffer,
                    size_t capacity) {
  const size_t total = bytes.size();
  for (size_t done = 0; done < total;) {
    const size_t take = smaller(capacity, total - done);
    if (!bytes.next(buffer, take)) {
      return KESS_ERR_CRYPTO;
    }
    if (!write_all(fd, buffer, take)) {
      return KESS_ERR_IO;
    }
    done += take;
  }
  return KESS_OK;
}

// What the two threads share: the ring, and how many of the file's pieces
// have been filled and written. Piece k is the file's bytes from
// k * kSlotSize on, in slot k % kSlots. Each side publishes its progress
// under the mutex, so the other sees a slot's bytes whole; each side gives
// up as soon as the other has failed, so neither waits for ever.
class Pipeline {
 public:
  Pipeline(FileBytes& bytes, uint8_t* ring)
      : bytes_(bytes),
        ring_(ring),
        total_(bytes.size()),
        pieces_((total_ + kSlotSize - 1) / kSlotSize) {}

  // Starts the encrypting thread. False when it cannot be made; nothing has
  // changed then.
  [[nodiscard]] bool start() {
    if (pthread_mutex_init(&mutex_, nullptr) != 0) {
      return false;
    }
    if (pthread_cond_init(&filled_cond_, nullptr) != 0) {
      pthread_mutex_destroy(&mutex_);
      return false;
    }
    if (pthread_cond_init(&written_cond_, nullptr) != 0) {
      pthread_cond_destroy(&filled_cond_);
      pthread_mutex_destroy(&mutex_);
      return false;
    }
    if (!start_call_thread(&thread_, &Pipeline::run, this)) {
      pthread_cond_destroy(&written_cond_);
      pthread_cond_destroy(&filled_cond_);
      pthread_mutex_destroy(&mutex_);
      return false;
    }
    return true;
  }

  // Writes each piece to |fd| once it is filled, in order. Every piece that
  // was filled before the encryption failed is still written, as one
  // thread would have written it before reaching the failure. False on a
  // failed write; the encrypting thread then stops.
  [[nodiscard]] bool write_all(int fd) {
    for (size_t k = 0; k < pieces_; ++k) {
      pthread_mutex_lock(&mutex_);
      while (filled_ <= k && !fill_failed_) {
        pthread_cond_wait(&filled_cond_, &mutex_);
      }
      const bool ready = filled_ > k;
      pthread_mutex_unlock(&mutex_);
      if (!ready) {
        return true;  // the encryption's status is the one given
      }
      const bool written = kess::write_all(fd, slot(k), piece_size(k));
      pthread_mutex_lock(&mutex_);
      written_ = written ? k + 1 : written_;
      write_failed_ = !written;
      pthread_cond_signal(&written_cond_);
      pthread_mutex_unlock(&mutex_);
      if (!written) {
        return false;
      }
    }
    return true;
  }

  // Waits for the encrypting thread and releases what start() made; gives
  // the status of the encryption.
  kess_status join() {
    pthread_join(thread_, nullptr);
    pthread_cond_destroy(&written_cond_);
    pthread_cond_destroy(&filled_cond_);
    pthread_mutex_destroy(&mutex_);
    return status_;
  }

 private:
  static void* run(void* self) {
    auto* pipeline = static_cast<Pipeline*>(self);
    pipeline->status_ = pipeline->fill_all();
    return nullptr;
  }

  uint8_t* slot(size_t piece) const {
    return ring_ + (piece % kSlots) * kSlotSize;
  }
  size_t piece_size(size_t piece) const {
    return smaller(kSlotSize, total_ - piece * kSlotSize);
  }

  kess_status fill_all() {
    for (size_t k = 0; k < pieces_; ++k) {
      pthread_mutex_lock(&mutex_);
      while (k - written_ >= kSlots && !write_failed_) {
        pthread_cond_wait(&written_cond_, &mutex_);
      }
      const bool stop = write_failed_;
      pthread_mutex_unlock(&mutex_);
      if (stop) {
        return KESS_OK;  // the write's status is the one given
      }
      const bool filled = bytes_.next(slot(k), piece_size(k));
      pthread_mutex_lock(&mutex_);
      filled_ = filled ? k + 1 : filled_;
      fill_failed_ = !filled;
      pthread_cond_signal(&filled_cond_);
      pthread_mutex_unlock(&mutex_);
      if (!filled) {
        return KESS_ERR_CRYPTO;
      }
    }
    return KESS_OK;
  }

  FileBytes& bytes_;
  uint8_t* const ring_;
  const size_t total_;
  const size_t pieces_;

  pthread_t thread_{};
  pthread_mutex_t mutex_{};
  pthread_cond_t filled_cond_{};   // a piece filled, or the filling failed
  pthread_cond_t written_cond_{};  // a piece written, or the write failed
  size_t filled_ = 0;              // guarded by mutex_
  size_t written_ = 0;             // guarded by mutex_
  bool fill_failed_ = false;       // guarded by mutex_
  bool write_failed_ = false;      // guarded by mutex_
  kess_status status_ = KESS_OK;   // the encrypting thread's; read after join
};

}  // namespace

MessageEncrypter::MessageEncrypter(const kess_vault& vault)
    : records_(reinterpret_cast<const uint8_t*>(vault.entries)),
      size_(kCountSize + vault.entry_count * kRecordSize) {
  store_le32(count_, static_cast<uint32_t>(vault.entry_count));
}

bool MessageEncrypter::begin(const uint8_t (&key)[kKeySize],
                             const uint8_t (&iv)[kIvSize]) {
  done_ = 0;
  return gcm_.begin_encrypt(key, iv);
}

bool MessageEncrypter::encrypt_next(uint8_t* out, size_t size) {
  if (size > size_ - done_) {
    return false;
  }
  while (size > 0) {
    // The count field, then the records where they lie.
    const uint8_t* in =
        done_ < kCountSize ? count_ + done_ : records_ + (done_ - kCountSize);
    const size_t piece =
        smaller(size, done_ < kCountSize ? kCountSize - done_ : size);
    if (!gcm_.update(in, out, piece)) {
      return false;
    }
    done_ += piece;
    out += piece;
    size -= piece;
  }
  return true;
}

bool MessageEncrypter::finish(uint8_t (&tag)[kTagSize]) {
  return done_ == size_ && gcm_.finish_encrypt(tag);
}

kess_status write_encrypted(int fd, const uint8_t (&header)[kHeaderSize],
                            MessageEncrypter& message, uint8_t (&tag)[kTagSize],
                            Threads threads) {
  FileBytes bytes(header, message, tag);
  const size_t total = bytes.size();
  // Two threads pay off from the second piece on.
  if (threads == Threads::kAsAvailable && total > kSlotSize &&
      second_cpu_available()) {
    MallocPtr<uint8_t> ring(static_cast<uint8_t*>(malloc(kSlots * kSlotSize)));
    if (ring == nullptr) {
      return KESS_ERR_NOMEM;
    }
    Pipeline pipeline(bytes, ring.get());
    if (pipeline.start()) {
      const bool written = pipeline.write_all(fd);
      const kess_status status = pipeline.join();
      return written ? status : KESS_ERR_IO;
    }
    return in_turn(fd, bytes, ring.get(), kSlotSize);
  }
  const size_t capacity = smaller(total, kBufferSize);
  MallocPtr<uint8_t> buffer(static_cast<uint8_t*>(malloc(capacity)));
  if (buffer == nullptr) {
    return KESS_ERR_NOMEM;
  }
  return in_turn(fd, bytes, buffer.get(), capacity);
}

}  // namespace kess
