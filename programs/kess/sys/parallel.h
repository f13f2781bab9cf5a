// Independent work on many items, spread over a few threads: for the steps
// of a command that take long over a big vault (decoding every entry's rich
// data for a listing, scoring every password for check).
#ifndef KESS_PROGRAMS_KESS_PARALLEL_H_
#define KESS_PROGRAMS_KESS_PARALLEL_H_

#include <stddef.h>

#include <functional>

namespace kess_cli {

// What one thread does with a batch: the items [first, end).
using BatchWork = std::function<void(size_t first, size_t end)>;

// Runs the work over batches of at most |batch| items that together cover
// [0, |count|) once each, on this thread and on helpers: one thread for
// each |per_thread| items, at most |max_threads| and the CPUs this process
// may run on. Each thread calls |worker| once for the BatchWork it runs all
// its batches with, which may keep scratch memory of its own. A helper that
// cannot be started leaves its share to the others. |batch_done|, when
// given, is called on this thread after each batch it ran, with how many
// items were handed out by then. Every helper is joined before this
// returns, and the first failure of any thread is the one thrown.
void run_in_batches(size_t count, size_t batch, size_t per_thread,
                    size_t max_threads,
                    const std::function<BatchWork()>& worker,
                    const std::function<void(size_t)>& batch_done = {});

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_PARALLEL_H_
