// The open pipeline on raw pthreads: nothing here throws, and the thread
// functions are glibc's own, so the shared object needs no C++ runtime.
#include "open_pipeline.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "gcm_stream.h"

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
    if (pthread_create(&thread_, nullptr, &Pipeline::run, this) != 0) {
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

bool second_cpu_available() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return CPU_COUNT(&cpus) > 1;
  }
  return sysconf(_SC_NPROCESSORS_ONLN) > 1;
}

kess_status read_and_decrypt(Fd& file, const char* password,
                             const FileHeader& header, const Span* spans,
                             size_t count, uint8_t (&key)[kKeySize],
                             Threads threads) {
  if (threads == Threads::kAsAvailable && second_cpu_available()) {
    Pipeline pipeline(password, header, spans, count, key);
    if (pipeline.start()) {
      const bool read = pipeline.read_all(file);
      const kess_status status = pipeline.join();
      return read ? status : KESS_ERR_IO;
    }
  }
  return in_turn(file, password, header, spans, count, key);
}

}  // namespace kess
