#include "secret_service/pinentry.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>

#include "cli/errors.h"
#include "sys/io.h"
#include "sys/process.h"

namespace kess_cli {
namespace {

// Assuan's lines are at most 1000 bytes; a longer one is no pinentry's.
constexpr size_t kMaxLine = 1000;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool starts_word(std::string_view line, std::string_view word) {
  return line.substr(0, word.size()) == word &&
         (line.size() == word.size() || line[word.size()] == ' ');
}

// One dialog with a running pinentry, over its standard input and output.
class Dialog {
 public:
  Dialog(int to, int from, IoClock::time_point deadline)
      : to_(to), from_(from), deadline_(deadline) {}

  bool send(const std::string& command) {
    return write_all(to_, command + "\n", deadline_).done();
  }
  // Reads lines up to OK or ERR; the "D" lines' text goes to |data|.
  std::optional<AssuanLine> answer(Secret& data) {
    for (;;) {
      Secret line;
      if (!read_line(line)) {
        return std::nullopt;
      }
      AssuanLine kind = parse_assuan_line(line.view(), data);
      if (kind == AssuanLine::kBroken) {
        return std::nullopt;
      }
      if (kind == AssuanLine::kOk || kind == AssuanLine::kError) {
        return kind;
      }
    }
  }
  bool command(const std::string& text) {
    Secret ignored;
    return send(text) && answer(ignored) == AssuanLine::kOk;
  }

 private:
  bool read_line(Secret& line) {
    line.reserve(kMaxLine);
    for (;;) {
      if (!wait_ready(from_, POLLIN, deadline_).done()) {
        return false;
      }
      char c = 0;
      ssize_t got = read_some(from_, &c, 1);
      if (got < 0 && errno == EAGAIN) {
        continue;
      }
      if (got <= 0 || line.size() >= kMaxLine) {
        return false;
      }
      if (c == '\n') {
        return true;
      }
      line.push_back(c);
    }
  }

  int to_;
  int from_;
  IoClock::time_point deadline_;
};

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
    if (i + 2 >= line.size() || hex_digit(line[i + 1]) < 0 ||
        hex_digit(line[i + 2]) < 0) {
      return AssuanLine::kBroken;
    }
    data.push_back(static_cast<char>(hex_digit(line[i + 1]) * 16 +
                                     hex_digit(line[i + 2])));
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

PinAnswer ask_pinentry(const std::string& program,
                       const std::string& description, const std::string& error,
                       std::chrono::seconds bound, Secret& pin) {
  Pipe to_child;
  Pipe from_child;
  pid_t pid = -1;
  try {
    make_pipe(to_child);
    make_pipe(from_child);
    SpawnOptions options;
    options.in = to_child.read_end.get();
    options.out = from_child.write_end.get();
    pid = spawn_program({program}, options);
  } catch (const Failure&) {
    return PinAnswer::kUnavailable;
  }
  to_child.read_end = Descriptor(-1);
  from_child.write_end = Descriptor(-1);
  set_nonblocking(to_child.write_end.get());
  set_nonblocking(from_child.read_end.get());
  IgnoreSigpipe ignore_sigpipe;
  auto deadline = IoClock::now() + bound;
  Dialog dialog(to_child.write_end.get(), from_child.read_end.get(), deadline);
  Secret greeting;
  PinAnswer result = PinAnswer::kUnavailable;
  if (dialog.answer(greeting) == AssuanLine::kOk &&
      dialog.command("SETDESC " + assuan_escaped(description)) &&
      dialog.command("SETPROMPT Master password:") &&
      (error.empty() || dialog.command("SETERROR " + assuan_escaped(error))) &&
      dialog.send("GETPIN")) {
    Secret given;
    std::optional<AssuanLine> answer = dialog.answer(given);
    if (answer == AssuanLine::kOk) {
      pin = std::move(given);
      result = PinAnswer::kGiven;
    } else if (answer == AssuanLine::kError) {
      result = PinAnswer::kCancelled;
    }
    (void)dialog.send("BYE");
  }
  to_child.write_end = Descriptor(-1);
  from_child.read_end = Descriptor(-1);
  // A pinentry ends on BYE or when its input closes; one that stays past
  // the bound is killed.
  if (wait_until(pid, std::max(deadline,
                               IoClock::now() + std::chrono::seconds(1))) < 0) {
    result = result == PinAnswer::kGiven ? result : PinAnswer::kUnavailable;
  }
  return result;
}

}  // namespace kess_cli
