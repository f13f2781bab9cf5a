// Call threads start with every signal blocked, and the caller's own mask
// is the same after the thread is made as before.
#include "call_threads.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

namespace kess {
namespace {

void* record_mask(void* out) {
  pthread_sigmask(SIG_SETMASK, nullptr, static_cast<sigset_t*>(out));
  return nullptr;
}

TEST(CallThreadsTest, ThreadBlocksEverySignalAndCallerKeepsItsMask) {
  sigset_t callers;
  sigemptyset(&callers);
  sigaddset(&callers, SIGUSR1);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &callers, &before), 0);

  sigset_t in_thread;
  sigemptyset(&in_thread);
  pthread_t thread;
  ASSERT_TRUE(start_call_thread(&thread, &record_mask, &in_thread));
  ASSERT_EQ(pthread_join(thread, nullptr), 0);

  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGCHLD, SIGUSR2}) {
    EXPECT_EQ(sigismember(&in_thread, signal), 1) << signal;
    EXPECT_EQ(sigismember(&after, signal), 0) << signal;
  }
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
}

}  // namespace
}  // namespace kess
