// The open pipeline on raw pthreads: nothing here throws, and the thread
// functions are glibc's own, so the shared object needs no C++ runtime.
#include "open_pipeline.h"

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <unistd.h>

#include "gcm_stream.h"
#include "sliced_gcm.h"

namespace kess {
namespace {

// The reads, and the decryption behind them, go this many bytes at a time:
// large enough that a read is one cheap system call, small enough that the
// decryption starts soon after the first one.
constexpr size_t kSliceSize = size_t{4} << 20;

// The bytes [from, to) of the message that the spans make together, each
// given to |visit| as a piece of a single span. False as soon as a visit
// fails.
template <class Visit>
bool for_each_piece(const Span* spans, size_t count, size_t from, size_t to,
                    Visit visit) {
  size_t start = 0;
  for (size_t i = 0; i < count && start < to; ++i) {
    const size_t end = start + spans[i].size;
    if (end > from) {
      const size_t first = from > start ? from - start : 0;
      const size_t last = (to < end ? to : end) - start;
      if (!visit(spans[i].data + first, last - first)) {
        return false;
      }
    }
    start = end;
  }
  return true;
}

// What the two threads share. The reader publishes how far it has read
// under the mutex, so the decrypting thread sees those bytes whole.
class Pipeline {
 public:
  Pipeline(const char* password, const FileHeader& header, const Span* spans,
           size_t count, uint8_t (&key)[kKeySize])
      : password_(password),
        header_(header),
        spans_(spans),
        count_(count),
        key_(key) {
    for (size_t i = 0; i < count; ++i) {
      total_ += spans[i].size;
    }
  }

  // Starts the second thread. False when it cannot be made; nothing has
  // changed then.
  [[nodiscard]] bool start() {
    if (pthread_mutex_init(&mutex_, nullptr) != 0) {
      return false;
    }
    if (pthread_cond_init(&progress_, nullptr) != 0) {
      pthread_mutex_destroy(&mutex_);
      return false;
    }
    if (!start_call_thread(&thread_, &Pipeline::run, this)) {
      pthread_cond_destroy(&progress_);
      pthread_mutex_destroy(&mutex_);
      return false;
    }
    return true;
  }

  // Reads every span in slices, publishing each; closes |file| once the
  // last byte is in. False on a short read.
  bool read_all(Fd& file) {
    bool ok = for_each_piece(
        spans_, count_, 0, total_, [&](uint8_t* data, size_t size) {
          while (size > 0) {
            const size_t take = size < kSliceSize ? size : kSliceSize;
            if (!read_exact(file.get(), data, take)) {
              return false;
            }
            publish(take, false);
            data += take;
            size -= take;
          }
          return true;
        });
    file.reset();
    if (!ok) {
      publish(0, true);
    }
    return ok;
  }

  // Waits for the second thread and releases what start() made; gives the
  // status of its derivation and decryption.
  kess_status join() {
    pthread_join(thread_, nullptr);
    pthread_cond_destroy(&progress_);
    pthread_mutex_destroy(&mutex_);
    return status_;
  }

 private:
  static void* run(void* self) {
    auto* pipeline = static_cast<Pipeline*>(self);
    pipeline->status_ = pipeline->derive_and_decrypt();
    return nullptr;
  }

  void publish(size_t bytes, bool failed) {
    pthread_mutex_lock(&mutex_);
    read_ += bytes;
    read_failed_ = read_failed_ || failed;
    pthread_cond_signal(&progress_);
    pthread_mutex_unlock(&mutex_);
  }

  // How far the reader has come once it has gone past |position|, or has
  // given up: then false.
  bool wait_past(size_t position, size_t* available) {
    pthread_mutex_lock(&mutex_);
    while (read_ == position && !read_failed_) {
      pthread_cond_wait(&progress_, &mutex_);
    }
    *available = read_;
    const bool failed = read_failed_;
    pthread_mutex_unlock(&mutex_);
    return !failed;
  }

  kess_status derive_and_decrypt() {
    if (derive_key(password_, header_.salt, key_) != KESS_OK) {
      return KESS_ERR_CRYPTO;
    }
    GcmStream gcm;
    if (!gcm.begin_decrypt(key_, header_.iv)) {
      return KESS_ERR_CRYPTO;
    }
    size_t done = 0;
    while (done < total_) {
      size_t available = 0;
      if (!wait_past(done, &available)) {
        return KESS_ERR_IO;  // the reader's status is the one given
      }
      if (!for_each_piece(spans_, count_, done, available,
                          [&](uint8_t* data, size_t size) {
                            return gcm.update(data, data, size);
                          })) {
        return KESS_ERR_CRYPTO;
      }
      done = available;
    }
    return gcm.finish_decrypt(header_.tag) ? KESS_OK : KESS_ERR_CRYPTO;
  }

  const char* const password_;
  const FileHeader& header_;
  const Span* const spans_;
  const size_t count_;
  uint8_t (&key_)[kKeySize];
  size_t total_ = 0;

  pthread_t thread_{};
  pthread_mutex_t mutex_{};
  pthread_cond_t progress_{};
  size_t read_ = 0;               // guarded by mutex_
  bool read_failed_ = false;      // guarded by mutex_
  kess_status status_ = KESS_OK;  // the second thread's; read after join
};

// The most threads an open makes use of: past these, the memory bus rather
// than the CPUs sets the pace.
constexpr size_t kMaxThreads = 12;
// Slices are at least this large, so that each read is one cheap system
// call and each slice's set-up cost is lost in its work; and there are at
// most this many, so that their state fits in the caller's frame.
constexpr size_t kMinSlice = size_t{2} << 20;
constexpr size_t kMaxSlices = 256;
// Spans the sliced path takes: open gives at most two.
constexpr size_t kMaxSpans = 4;

// The open on up to kMaxThreads threads, the caller's among them. The file
// is cut into slices, each read with pread straight into its place and
// decrypted there with the sliced cipher. While the caller derives the key
// the other threads read ahead; from then on every thread reads a slice and
// decrypts it while it is still in the cache, and the slices read early are
// decrypted first. Each slice's share of the tag is joined once the threads
// are gone, and only a tag that verifies makes the plaintext good.
//
// A short read stops every thread; a failed derivation or cipher step stops
// the decryption only, so that a short read later in the file is still the
// status given.
class SlicedOpen {
 public:
  SlicedOpen(int fd, off_t base, const char* password, const FileHeader& header,
             const Span* spans, size_t count, size_t total,
             uint8_t (&key)[kKeySize])
      : fd_(fd),
        base_(base),
        password_(password),
        header_(header),
        spans_(spans),
        count_(count),
        total_(total),
        key_(key) {
    // Whole blocks in every slice but the last.
    size_t size = (total + kMaxSlices - 1) / kMaxSlices;
    size = (size + 15) / 16 * 16;
    slice_size_ = size < kMinSlice ? kMinSlice : size;
    slices_ = (total + slice_size_ - 1) / slice_size_;
  }

  // Makes the mutex and condition the threads share. False when they
  // cannot be made; nothing has changed then.
  [[nodiscard]] bool start() {
    if (pthread_mutex_init(&mutex_, nullptr) != 0) {
      return false;
    }
    if (pthread_cond_init(&key_settled_cond_, nullptr) != 0) {
      pthread_mutex_destroy(&mutex_);
      return false;
    }
    return true;
  }

  // The status of the whole open on |threads| threads, the caller's
  // included. Makes as many of the others as it can; with none, the caller
  // does all the work.
  kess_status run(size_t threads) {
    pthread_t helpers[kMaxThreads];
    size_t made = 0;
    // The threads start once all are made: making a thread maps its stack,
    // which waits for the page faults of those already reading.
    pthread_mutex_lock(&mutex_);
    while (made + 1 < threads && made < slices_ &&
           start_call_thread(&helpers[made], &SlicedOpen::work_thread, this)) {
      ++made;
    }
    pthread_mutex_unlock(&mutex_);
    settle_key(derive());
    work();
    for (size_t i = 0; i < made; ++i) {
      pthread_join(helpers[i], nullptr);
    }
    pthread_cond_destroy(&key_settled_cond_);
    pthread_mutex_destroy(&mutex_);
    return status();
  }

 private:
  static void* work_thread(void* self) {
    static_cast<SlicedOpen*>(self)->work();
    return nullptr;
  }

  bool derive() {
    return derive_key(password_, header_.salt, key_) == KESS_OK &&
           gcm_.begin(key_, header_.iv);
  }

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

  void settle_key(bool ready) {
    lock();
    key_ready_ = ready;
    crypto_failed_ = crypto_failed_ || !ready;
    key_settled_ = true;
    pthread_cond_broadcast(&key_settled_cond_);
    unlock();
  }

  // The next slice for this thread: one already read and waiting for the
  // key (*read_first false), or the next one to read. False when there is
  // nothing left for it to do.
  bool take(size_t* slice, bool* read_first) {
    lock();
    bool found = false;
    for (;;) {
      if (read_failed_) {
        break;
      }
      if (key_ready_ && !crypto_failed_ && waiting_ > 0) {
        *slice = waiting_for_key_[--waiting_];
        *read_first = false;
        found = true;
        break;
      }
      if (next_read_ < slices_) {
        *slice = next_read_++;
        *read_first = true;
        found = true;
        break;
      }
      // Every slice is read or being read: the ones read before the key
      // wait for it, so wait with them.
      if (key_settled_) {
        break;
      }
      pthread_cond_wait(&key_settled_cond_, &mutex_);
    }
    unlock();
    return found;
  }

  // After a slice is read: true when it can be decrypted now. Otherwise it
  // waits for the key, or is dropped because no decryption will follow.
  bool decrypt_now(size_t slice) {
    lock();
    bool now = false;
    if (!read_failed_ && !crypto_failed_) {
      if (key_ready_) {
        now = true;
      } else {
        waiting_for_key_[waiting_++] = static_cast<uint16_t>(slice);
      }
    }
    unlock();
    return now;
  }

  void fail(bool read) {
    lock();
    read_failed_ = read_failed_ || read;
    crypto_failed_ = crypto_failed_ || !read;
    pthread_cond_broadcast(&key_settled_cond_);
    unlock();
  }

  void work() {
    size_t slice = 0;
    bool read_first = false;
    while (take(&slice, &read_first)) {
      if (read_first) {
        if (!read_slice(slice)) {
          fail(true);
          continue;
        }
        if (!decrypt_now(slice)) {
          continue;
        }
      }
      if (!decrypt_slice(slice)) {
        fail(false);
      }
    }
  }

  bool read_slice(size_t slice) {
    const size_t from = slice * slice_size_;
    size_t at = from;
    return for_each_piece(spans_, count_, from, end_of(slice),
                          [&](uint8_t* data, size_t size) {
                            const off_t offset = base_ + static_cast<off_t>(at);
                            at += size;
                            return pread_exact(fd_, data, size, offset);
                          });
  }

  bool decrypt_slice(size_t slice) {
    GcmPiece pieces[kMaxSpans];
    size_t count = 0;
    for_each_piece(spans_, count_, slice * slice_size_, end_of(slice),
                   [&](uint8_t* data, size_t size) {
                     pieces[count++] = {data, data, size};
                     return true;
                   });
    return gcm_.decrypt_slice(slice * slice_size_, pieces, count,
                              &hashes_[slice]);
  }

  size_t end_of(size_t slice) const {
    const size_t end = (slice + 1) * slice_size_;
    return end < total_ ? end : total_;
  }

  // Once every thread is done: a short read first, then a failed
  // derivation or cipher step, then the tag.
  kess_status status() const {
    if (read_failed_) {
      return KESS_ERR_IO;
    }
    if (crypto_failed_ || !gcm_.verify(hashes_, slices_, header_.tag)) {
      return KESS_ERR_CRYPTO;
    }
    return KESS_OK;
  }

  const int fd_;
  const off_t base_;
  const char* const password_;
  const FileHeader& header_;
  const Span* const spans_;
  const size_t count_;
  const size_t total_;
  uint8_t (&key_)[kKeySize];
  size_t slice_size_ = 0;
  size_t slices_ = 0;

  SlicedGcm gcm_;                    // set by the caller before key_ready_
  GcmSliceHash hashes_[kMaxSlices];  // each slice's, by its decrypting thread

  pthread_mutex_t mutex_{};
  pthread_cond_t key_settled_cond_{};
  // Guarded by mutex_:
  size_t next_read_ = 0;
  uint16_t waiting_for_key_[kMaxSlices] = {};
  size_t waiting_ = 0;
  bool key_settled_ = false;
  bool key_ready_ = false;
  bool read_failed_ = false;
  bool crypto_failed_ = false;
};

// The sliced open, when the file lets itself be read by offset and the
// spans are few; false when it cannot be used, with nothing done.
bool try_sliced(Fd& file, const char* password, const FileHeader& header,
                const Span* spans, size_t count, size_t total,
                uint8_t (&key)[kKeySize], size_t threads, kess_status* status) {
  if (count > kMaxSpans) {
    return false;
  }
  const off_t base = lseek(file.get(), 0, SEEK_CUR);
  if (base < 0 || total > static_cast<uint64_t>(INT64_MAX - base)) {
    return false;
  }
  SlicedOpen open(file.get(), base, password, header, spans, count, total, key);
  if (!open.start()) {
    return false;
  }
  *status = open.run(threads);
  file.reset();
  return true;
}

// The three steps one after the other, in this thread.
kess_status in_turn(Fd& file, const char* password, const FileHeader& header,
                    const Span* spans, size_t count, uint8_t (&key)[kKeySize]) {
  bool read = true;
  for (size_t i = 0; i < count && read; ++i) {
    read = read_exact(file.get(), spans[i].data, spans[i].size);
  }
  file.reset();
  if (!read) {
    return KESS_ERR_IO;
  }
  if (derive_key(password, header.salt, key) != KESS_OK) {
    return KESS_ERR_CRYPTO;
  }
  GcmStream gcm;
  if (!gcm.begin_decrypt(key, header.iv)) {
    return KESS_ERR_CRYPTO;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!gcm.update(spans[i].data, spans[i].data, spans[i].size)) {
      return KESS_ERR_CRYPTO;
    }
  }
  return gcm.finish_decrypt(header.tag) ? KESS_OK : KESS_ERR_CRYPTO;
}

}  // namespace

kess_status read_and_decrypt(Fd& file, const char* password,
                             const FileHeader& header, const Span* spans,
                             size_t count, uint8_t (&key)[kKeySize],
                             Threads threads) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    total += spans[i].size;
  }
  const bool small =
      threads == Threads::kAsAvailable && total < kPipelinedOpenBytes;
  const size_t cpus = threads == Threads::kOne || small ? 1 : usable_cpus();
  if (cpus > 1) {
    kess_status status = KESS_OK;
    if (threads == Threads::kAsAvailable && total >= kSlicedOpenBytes &&
        sliced_gcm_available() &&
        try_sliced(file, password, header, spans, count, total, key,
                   cpus < kMaxThreads ? cpus : kMaxThreads, &status)) {
      return status;
    }
    Pipeline pipeline(password, header, spans, count, key);
    if (pipeline.start()) {
      const bool read = pipeline.read_all(file);
      status = pipeline.join();
      return read ? status : KESS_ERR_IO;
    }
  }
  return in_turn(file, password, header, spans, count, key);
}

}  // namespace kess
