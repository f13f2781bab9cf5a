// Progress on long work: one line on standard error, drawn over itself,
// while a command works through many entries or waits on one long library
// call (the open or the save of a large vault). It is drawn only when
// standard error is a terminal, --quiet was not given and the work has
// taken over a second, and it is wiped off the terminal when the work ends,
// whether it ends well or not: what kess prints is the same with or
// without it.
#ifndef KESS_PROGRAMS_KESS_PROGRESS_H_
#define KESS_PROGRAMS_KESS_PROGRESS_H_

#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kess_cli {

// --quiet: no progress at all, for the rest of the process.
void set_progress_allowed(bool allowed);

// Work of |total| steps: "checking 1200 of 5000 entries, 0:12 left".
class Progress {
 public:
  // |doing| ("checking") and |unit| ("entries") name the work.
  Progress(std::string doing, size_t total, std::string unit = "entries");
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // |done| of the total steps are done.
  void update(size_t done);

 private:
  using Clock = std::chrono::steady_clock;
  bool shown_ = false;  // a terminal to draw on, and not --quiet
  bool drawn_ = false;
  std::string doing_;
  std::string unit_;
  size_t total_;
  Clock::time_point start_;
  Clock::time_point next_draw_;
};

// One long call that reports nothing: a line that gives the time spent
// ("opening vault.kess, 3 s"), drawn by a thread of its own that writes
// only to standard error and ends when this object goes.
class ProgressWait {
 public:
  explicit ProgressWait(std::string doing);
  ~ProgressWait();
  ProgressWait(const ProgressWait&) = delete;
  ProgressWait& operator=(const ProgressWait&) = delete;

 private:
  void draw_until_done();

  std::string doing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread drawer_;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_PROGRESS_H_
