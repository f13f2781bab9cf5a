#include "secret_service/pinentry.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "cli/errors.h"
#include "entries/hex_digit.h"

namespace kess_cli {
namespace {

// Assuan's lines are at most 1000 bytes; a longer one is no pinentry's.
constexpr size_t kMaxLine = 1000;

bool starts_word(std::string_view line, std::string_view word) {
  return line.substr(0, word.size()) == word &&
         (line.size() == word.size() || line[word.size()] == ' ');
}

}  // namespace

std::string find_pinentry() {
  const char* chosen = getenv("KESS_PINENTRY");
  std::string program =
      chosen != nullptr && *chosen != '\0' ? chosen : "pinentry";
  if (program.find('/') != std::string::npos) {
    return access(program.c_str(), X_OK) == 0 ? program : "";
  }
  return on_path(program);
}

AssuanLine parse_assuan_line(std::string_view line, Secret& data) {
  if (starts_word(line, "OK")) {
    return AssuanLine::kOk;
  }
  if (starts_word(line, "ERR")) {
    return AssuanLine::kError;
  }
  if (line.substr(0, 2) != "D ") {
    return AssuanLine::kOther;
  }
  for (size_t i = 2; i < line.size(); ++i) {
    if (line[i] != '%') {
      data.push_back(line[i]);
      continue;
    }
    if (i + 2 >= line.size() || hex_value(line[i + 1]) < 0 ||
        hex_value(line[i + 2]) < 0) {
      return AssuanLine::kBroken;
    }
    data.push_back(static_cast<char>(hex_value(line[i + 1]) * 16 +
                                     hex_value(line[i + 2])));
    i += 2;
  }
  return AssuanLine::kData;
}

std::string assuan_escaped(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '%') {
      escaped += "%25";
    } else if (c == '\n') {
      escaped += "%0A";
    } else if (c == '\r') {
      escaped += "%0D";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

PinentryDialog::PinentryDialog(const std::string& program,
                               const std::string& description,
                               const std::string& error,
                               IoClock::time_point deadline)
    : deadline_(deadline) {
  commands_.push_back("SETDESC " + assuan_escaped(description));
  commands_.push_back("SETPROMPT Master password:");
  if (!error.empty()) {
    commands_.push_back("SETERROR " + assuan_escaped(error));
  }
  commands_.push_back("GETPIN");
  Pipe to_child;
  Pipe from_child;
  try {
    make_pipe(to_child);
    make_pipe(from_child);
    SpawnOptions options;
    options.in = to_child.read_end.get();
    options.out = from_child.write_end.get();
    pid_ = spawn_program({program}, options);
  } catch (const Failure&) {
    over_ = true;
    return;
  }
  to_ = std::move(to_child.write_end);
  from_ = std::move(from_child.read_end);
  set_nonblocking(to_.get());
  set_nonblocking(from_.get());
  incoming_.reserve(kMaxLine);
}

PinentryDialog::~PinentryDialog() {
  if (!over_) {
    kill_program(pid_);
  }
}

size_t PinentryDialog::wait_for(pollfd* room) const {
  size_t count = 0;
  if (over_) {
    return count;
  }
  if (!output_.empty() && to_.get() >= 0) {
    room[count++] = pollfd{to_.get(), POLLOUT, 0};
  }
  if (!output_closed_) {
    room[count++] = pollfd{from_.get(), POLLIN, 0};
  }
  return count;
}

IoClock::time_point PinentryDialog::wake_by() const {
  if (over_) {
    return kNoDeadline;
  }
  if (!ending_) {
    return deadline_;
  }
  // With its output closed the program is ending, and nothing more will
  // wake the caller for it: it is looked at again shortly.
  return output_closed_
             ? std::min(end_by_, IoClock::now() + std::chrono::milliseconds(10))
             : end_by_;
}

bool PinentryDialog::advance() {
  if (over_) {
    return true;
  }
  if (!ending_) {
    if (IoClock::now() >= deadline_) {
      answer_ = PinAnswer::kUnavailable;
      finish(true);
      return true;
    }
    if (flush()) {
      read_available();
    }
    if (!ending_ && !flush()) {
      end_dialog(PinAnswer::kUnavailable);
    }
  }
  if (ending_) {
    read_available();
    if (exit_code_if_ended(pid_)) {
      finish(false);
    } else if (IoClock::now() >= end_by_) {
      finish(true);
    }
  }
  return over_;
}

void PinentryDialog::send(std::string command) {
  output_ = std::move(command);
  output_ += '\n';
}

// Writes what the pipe takes now; false when the program cannot be
// written to any more.
bool PinentryDialog::flush() {
  if (output_.empty() || to_.get() < 0) {
    return true;
  }
  IoResult wrote = write_all(to_.get(), output_, IoClock::now());
  output_.erase(0, wrote.count);
  return wrote.done() || (wrote.end == IoEnd::kNotReady && wrote.error == 0);
}

// Takes one read of what the program has written (the caller's poll says
// when there is more, so that a program that writes without end cannot
// hold it); once the dialog is ending, only to see its output end.
void PinentryDialog::read_available() {
  if (output_closed_) {
    return;
  }
  ssize_t got = read_some(from_.get(), incoming_.data(), incoming_.capacity());
  if (got < 0 && errno == EAGAIN) {
    return;
  }
  if (got <= 0) {
    output_closed_ = true;
    if (!ending_) {
      end_dialog(PinAnswer::kUnavailable);
    }
    return;
  }
  for (ssize_t i = 0; i < got && !ending_; ++i) {
    char c = incoming_.data()[i];
    if (c == '\n') {
      take_line();
    } else if (line_.size() >= kMaxLine) {
      end_dialog(PinAnswer::kUnavailable);
    } else {
      line_.push_back(c);
    }
  }
  wipe_secret(incoming_.data(), static_cast<size_t>(got));
}

// One whole line of an answer: the greeting's or a command's OK sends the
// next command, GETPIN's OK or ERR ends the dialog.
void PinentryDialog::take_line() {
  AssuanLine kind = parse_assuan_line(line_.view(), data_);
  wipe_secret(line_.data(), line_.size());
  line_.set_size(0);
  if (kind == AssuanLine::kBroken) {
    end_dialog(PinAnswer::kUnavailable);
    return;
  }
  if (kind != AssuanLine::kOk && kind != AssuanLine::kError) {
    return;
  }
  if (asked_pin_) {
    if (kind == AssuanLine::kOk) {
      pin_ = std::move(data_);
      end_dialog(PinAnswer::kGiven);
    } else {
      end_dialog(PinAnswer::kCancelled);
    }
    return;
  }
  if (kind == AssuanLine::kError || commands_.empty()) {
    end_dialog(PinAnswer::kUnavailable);
    return;
  }
  data_ = Secret();
  asked_pin_ = commands_.size() == 1;
  send(std::move(commands_.front()));
  commands_.pop_front();
}

// A pinentry ends on BYE or when its input closes; it gets a second to do
// so.
void PinentryDialog::end_dialog(PinAnswer answer) {
  answer_ = answer;
  ending_ = true;
  end_by_ = IoClock::now() + std::chrono::seconds(1);
  line_ = Secret();
  data_ = Secret();
  send("BYE");
  (void)flush();
  to_ = Descriptor(-1);
}

void PinentryDialog::finish(bool kill) {
  if (kill) {
    kill_program(pid_);
  }
  to_ = Descriptor(-1);
  from_ = Descriptor(-1);
  line_ = Secret();
  data_ = Secret();
  incoming_ = Secret();
  over_ = true;
}

}  // namespace kess_cli
