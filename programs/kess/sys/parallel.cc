/*
 * Threads claim batches from one shared atomic counter until it passes the end, so a fast thread
 * simply takes more. The calling thread works too, as slot 0, and alone reports progress.
 * Exceptions are parked in one slot per thread and rethrown after the join; a thread that fails
 * stops, while the others go on claiming.
 */
#include "sys/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace kess_cli {
namespace {

// The CPUs this process may run on.
size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  return static_cast<size_t>(std::max(CPU_COUNT(&set), 1));
}

}  // namespace

void run_in_batches(size_t count, size_t batch, size_t per_thread,
                    size_t max_threads,
                    const std::function<BatchWork()>& worker,
                    const std::function<void(size_t)>& batch_done) {
  batch = std::max<size_t>(batch, 1);
  // With 1000 items and 300 per thread this asks for 1000 / 300 + 1 = 4 threads, before the other
  // two bounds.
  size_t threads = std::min({usable_cpus(), std::max<size_t>(max_threads, 1),
                             count / std::max<size_t>(per_thread, 1) + 1});
  std::atomic<size_t> next{0};
  auto run = [&](bool reports) {
    BatchWork work = worker();
    for (;;) {
      size_t first = next.fetch_add(batch);
      // For 10 items in batches of 4, the claims are 0, 4 and 8, the last cut to [8, 10); a claim
      // of 12 ends the thread.
      if (first >= count) {
        return;
      }
      work(first, std::min(first + batch, count));
      if (reports && batch_done) {
        batch_done(std::min(next.load(), count));
      }
    }
  };
  std::vector<std::exception_ptr> failures(threads);
  {
    // Leaving this block joins the helpers, which must happen before |failures| is read.
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back([&, t] {
          try {
            run(false);
          } catch (...) {
            failures[t] = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        break;  // fewer threads: the ones started do what is left
      }
    }
    try {
      run(true);
    } catch (...) {
      failures[0] = std::current_exception();
    }
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
}

}  // namespace kess_cli
