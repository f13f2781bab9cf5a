// The threads an operation makes for itself: made during the call, joined
// before it returns, so that the host never sees one outlive the call.
//
// A call thread starts with every signal blocked. A signal sent to the
// process is then delivered to one of the host's own threads, as though the
// library had made none, and the host's handlers never run on a thread
// that is in the middle of decrypting its vault.
#ifndef KESSARIN_SRC_CALL_THREADS_H_
#define KESSARIN_SRC_CALL_THREADS_H_

#include <pthread.h>
#include <stddef.h>

namespace kess {

// How many threads an operation may use.
enum class Threads {
  kAsAvailable,  // as many as this thread's CPUs and the work suit
  kTwo,          // at most a second thread, with the single-call cipher
  kOne,          // everything in the calling thread
};

// The CPUs the calling thread may run on, at least 1.
size_t usable_cpus();
// True when the calling thread may run on more than one CPU.
bool second_cpu_available();

// pthread_create for a call thread: |run| on |arg| with every signal
// blocked. False when no thread could be made; nothing is left to undo.
[[nodiscard]] bool start_call_thread(pthread_t* thread, void* (*run)(void*),
                                     void* arg);

}  // namespace kess

#endif  // KESSARIN_SRC_CALL_THREADS_H_
