#include "output/progress.h"

#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <utility>

#include "sys/io.h"

namespace kess_cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedraw = std::chrono::milliseconds(200);

// Work that ends sooner shows nothing: a second, or KESS_PROGRESS_DELAY
// seconds (0 to 3600; another value is ignored).
Clock::duration quiet_start() {
  static const Clock::duration delay = [] {
    const char* given = getenv("KESS_PROGRESS_DELAY");
    char* end = nullptr;
    double seconds = given == nullptr ? 1 : strtod(given, &end);
    if (given != nullptr &&
        (end == given || *end != '\0' || !(seconds >= 0 && seconds <= 3600))) {
      seconds = 1;
    }
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds));
  }();
  return delay;
}

std::atomic<bool> g_allowed{true};

// A job in the background of its terminal draws nothing there: it would
// be stopped for the write under stty tostop, and it would draw over the
// work in front.
bool progress_shown() {
  return g_allowed.load() && isatty(STDERR_FILENO) == 1 &&
         tcgetpgrp(STDERR_FILENO) == getpgrp();
}

// The columns of the terminal on standard error; 80 when it does not say.
size_t terminal_width() {
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

// |text| over the line the cursor is on, kept short of the last column so
// that the terminal never wraps it: a wrapped line could not be wiped.
void draw(std::string text) {
  size_t most = terminal_width() - 1;
  if (text.size() > most) {
    size_t cut = most;
    // Not inside a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
      --cut;
    }
    text.resize(cut);
  }
  std::string line = "\r" + text + "\x1b[K";
  write_all(STDERR_FILENO, line);
}

void wipe() { write_all(STDERR_FILENO, std::string_view("\r\x1b[K")); }

std::string minutes_and_seconds(long long seconds) {
  std::string tail = std::to_string(seconds % 60);
  return std::to_string(seconds / 60) + ":" + (tail.size() < 2 ? "0" : "") +
         tail;
}

}  // namespace

void set_progress_allowed(bool allowed) { g_allowed.store(allowed); }

Progress::Progress(std::string doing, size_t total, std::string unit)
    : shown_(progress_shown()),
      doing_(std::move(doing)),
      unit_(std::move(unit)),
      total_(total),
      start_(Clock::now()),
      next_draw_(start_ + quiet_start()) {}

Progress::~Progress() {
  if (drawn_) {
    wipe();
  }
}

void Progress::update(size_t done) {
  if (!shown_ || done == 0) {
    return;
  }
  Clock::time_point now = Clock::now();
  if (now < next_draw_) {
    return;
  }
  next_draw_ = now + kRedraw;
  double spent = std::chrono::duration<double>(now - start_).count();
  double left = done < total_ ? spent * static_cast<double>(total_ - done) /
                                    static_cast<double>(done)
                              : 0;
  draw(doing_ + " " + std::to_string(done) + " of " + std::to_string(total_) +
       " " + unit_ + ", " +
       minutes_and_seconds(static_cast<long long>(left + 0.5)) + " left");
  drawn_ = true;
}

ProgressWait::ProgressWait(std::string doing) : doing_(std::move(doing)) {
  if (!progress_shown()) {
    return;
  }
  try {
    drawer_ = std::thread([this] { draw_until_done(); });
  } catch (const std::system_error&) {
    // No thread to be had: the work goes on without its line.
  }
}

ProgressWait::~ProgressWait() {
  if (!drawer_.joinable()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  wake_.notify_one();
  drawer_.join();
}

void ProgressWait::draw_until_done() {
  Clock::time_point start = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_until(lock, start + quiet_start(), [this] { return done_; })) {
    return;
  }
  while (true) {
    auto spent =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start)
            .count();
    draw(doing_ + ", " + std::to_string(spent) + " s");
    if (wake_.wait_for(lock, kRedraw, [this] { return done_; })) {
      break;
    }
  }
  wipe();
}

}  // namespace kess_cli
