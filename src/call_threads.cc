#include "call_threads.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

namespace kess {

size_t usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return static_cast<size_t>(CPU_COUNT(&cpus));
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 1 ? static_cast<size_t>(online) : 1;
}

bool second_cpu_available() { return usable_cpus() > 1; }

bool start_call_thread(pthread_t* thread, void* (*run)(void*), void* arg) {
  // A new thread inherits the mask of the thread that makes it, so the
  // caller's mask is swapped for a full one just around the creation.
  sigset_t all;
  sigset_t callers;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &callers) != 0) {
    return false;
  }
  const bool made = pthread_create(thread, nullptr, run, arg) == 0;
  pthread_sigmask(SIG_SETMASK, &callers, nullptr);
  return made;
}

}  // namespace kess
