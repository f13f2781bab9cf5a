#include "commands/pick.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "cli/errors.h"
#include "commands/common.h"
#include "entries/entry_fields.h"
#include "output/render.h"
#include "rich/field_value.h"
#include "rich/rich_entry.h"
#include "secrets/wiped.h"
#include "sys/file_util.h"
#include "sys/io.h"
#include "sys/process.h"
#include "vault/record_reader.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

// How long a picker that was told to go has to restore the terminal before
// it is killed.
constexpr std::chrono::seconds kPickerGrace{1};

struct Picker {
  std::vector<std::string> argv;  // the full path first
  bool on_terminal = false;       // draws on the terminal (fzf)
};

bool have_terminal() {
  Descriptor tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  return tty.get() >= 0;
}

// fzf on a terminal unless |menu|; else the graphical menu of the session:
// on Wayland wofi first, on X11 dmenu first. Found before any password is
// asked, so that a session without one fails at once.
Picker find_picker(bool menu) {
  if (!menu && have_terminal()) {
    std::string fzf = on_path("fzf");
    if (!fzf.empty()) {
      return {{fzf, "--prompt", "kess> "}, true};
    }
  }
  bool wayland = set_in_environment("WAYLAND_DISPLAY");
  bool x11 = set_in_environment("DISPLAY");
  if (!wayland && !x11) {
    throw Failure(kExitUsage,
                  menu ? "no display for a menu: neither WAYLAND_DISPLAY nor "
                         "DISPLAY is set"
                       : "no picker: fzf needs a terminal and to be on the "
                         "PATH, and a menu (dmenu, rofi, wofi) a display");
  }
  std::vector<std::string> order = {"dmenu", "rofi", "wofi"};
  if (wayland) {
    order = {"wofi", "rofi", "dmenu"};
  }
  for (const std::string& name : order) {
    std::string path = on_path(name);
    if (path.empty()) {
      continue;
    }
    if (name == "dmenu") {
      return {{path, "-p", "kess"}, false};
    }
    if (name == "rofi") {
      return {{path, "-dmenu", "-p", "kess"}, false};
    }
    return {{path, "--dmenu", "--prompt", "kess"}, false};
  }
  throw Failure(kExitUsage,
                "no menu on the PATH: install dmenu, rofi or wofi (or fzf, "
                "for a terminal)");
}

// What the picker shows of each live entry, one line each, and the entry
// each line stands for. A line is the title as a terminal shows it; titles
// that would show alike get their short id, or failing that the full id,
// so that every line names one entry.
struct Choices {
  WipedVector<WipedString> lines;
  WipedVector<WipedString> ids;  // by line
};

WipedString with_id(const WipedString& title, std::string_view id) {
  WipedString line = title;
  line += "  (";
  line += for_terminal(id);
  line += ")";
  return line;
}

Choices choices_of(const Vault& vault) {
  Choices choices;
  WipedVector<WipedString> titles;
  std::vector<std::string_view> all_ids;
  RecordReader records(vault);
  for (size_t i = 0; i < records.size(); ++i) {
    const kess_entry& entry = records[i];
    if (in_trash(entry)) {
      continue;
    }
    std::string_view id = text_of(entry.id);
    choices.ids.emplace_back(id.begin(), id.end());
    titles.emplace_back(for_terminal(text_of(entry.title)));
  }
  for (const WipedString& id : choices.ids) {
    all_ids.emplace_back(id);
  }
  const size_t id_length = short_id_length(all_ids);
  auto shared = [](const WipedVector<WipedString>& lines,
                   const WipedString& line) {
    return std::count(lines.begin(), lines.end(), line) > 1;
  };
  choices.lines = titles;
  for (size_t i = 0; i < titles.size(); ++i) {
    if (shared(titles, titles[i])) {
      choices.lines[i] = with_id(
          titles[i], std::string_view(choices.ids[i]).substr(0, id_length));
    }
  }
  WipedVector<WipedString> lines = choices.lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (shared(lines, lines[i])) {
      choices.lines[i] = with_id(titles[i], choices.ids[i]);
    }
  }
  return choices;
}

// Runs |picker| on |choices|; the line it answered, or nullopt when it was
// closed without a choice. The answer is whatever the picker printed, up
// to one byte past the longest line.
std::optional<WipedString> ask(const Picker& picker, const Choices& choices,
                               unsigned seconds) {
  WipedString input;
  size_t longest = 0;
  for (const WipedString& line : choices.lines) {
    input += line;
    input += '\n';
    longest = std::max(longest, line.size());
  }
  IgnoreSigpipe quiet;
  Pipe to_picker;
  Pipe from_picker;
  make_pipe(to_picker);
  make_pipe(from_picker);
  set_nonblocking(to_picker.write_end.get());
  set_nonblocking(from_picker.read_end.get());
  const IoClock::time_point deadline =
      IoClock::now() + std::chrono::seconds(seconds);
  SpawnOptions spawn;
  spawn.in = to_picker.read_end.get();
  spawn.out = from_picker.write_end.get();
  spawn.keep_stderr = true;
  spawn.own_group = !picker.on_terminal;
  pid_t pid = spawn_program(picker.argv, spawn);
  to_picker.read_end.reset();
  from_picker.write_end.reset();
  // A picker that reads all its input before it shows anything would not
  // read more while its answer is unread: the input goes first, then the
  // answer is read, each up to the deadline.
  IoResult written = write_all(to_picker.write_end.get(), input, deadline);
  to_picker.write_end.reset();
  std::vector<char> answer(longest + 3);
  IoResult read = written.end == IoEnd::kNotReady
                      ? written
                      : read_exact(from_picker.read_end.get(), answer.data(),
                                   answer.size(), deadline);
  int code = -1;
  bool timed_out = read.end == IoEnd::kNotReady;
  if (timed_out) {
    // Told first, so that a picker on the terminal puts it back as it was.
    kill(pid, SIGTERM);
    wait_until(pid, IoClock::now() + kPickerGrace);
  } else {
    // Its answer is in, and its output closed: it is on its way out.
    code = wait_until(pid, deadline);
    timed_out = code == -1 && IoClock::now() >= deadline;
  }
  if (timed_out) {
    throw Failure(kExitCancelled, "no choice within " +
                                      std::to_string(seconds) +
                                      " s; the picker was closed (--timeout)");
  }
  if (code != 0) {
    return std::nullopt;
  }
  std::string_view text(answer.data(), read.count);
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  return WipedString(text);
}

}  // namespace

CommandRun add_pick(CommandSetup& command) {
  auto options = std::make_shared<PickOptions>();
  CLI::App* pick = command.app;
  add_vault(command, options->vault);
  pick->add_option("--field", options->field,
                   "print this field of the chosen entry (default title; " +
                       std::string(kNamedFields) + ")")
      ->type_name("NAME");
  pick->add_flag("--menu", options->menu,
                 "a graphical menu (dmenu, rofi, wofi) even on a terminal");
  pick->add_option("--timeout", options->timeout,
                   "close the picker after SECONDS without a choice (default " +
                       std::to_string(kDefaultPickSeconds) + ")")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, kMaxPickSeconds));
  add_master_password(command, options->vault);
  return [options] { run_pick(*options); };
}

void run_pick(const PickOptions& options) {
  Picker picker = find_picker(options.menu);
  VaultHandle vault = open_for(options.vault);
  Choices choices = choices_of(*vault);
  if (choices.lines.empty()) {
    throw Failure(kExitNotFound,
                  "the vault has no entry to pick (kess trash "
                  "lists those in the trash)");
  }
  std::optional<WipedString> answer = ask(picker, choices, options.timeout);
  if (!answer) {
    throw Failure(kExitCancelled, "nothing was picked");
  }
  // The picker is another program: its answer counts only when it is one
  // of the lines it was given, whole.
  auto line = std::find(choices.lines.begin(), choices.lines.end(), *answer);
  if (line == choices.lines.end()) {
    throw Failure(kExitNotFound, "the picker answered \"" +
                                     for_terminal(*answer) +
                                     "\", which is none of the entries");
  }
  const WipedString& id = choices.ids[line - choices.lines.begin()];
  EntryBox entry = vault->find(std::string(id), false);
  std::optional<Secret> value = field_value(*entry, options.field);
  if (!value) {
    throw Failure(kExitNotFound, entry_name(*entry) + " has no field named " +
                                     for_terminal(options.field) +
                                     " (fields: " + kNamedFields + ")");
  }
  vault.reset();
  value->push_back('\n');
  write_stdout_direct(value->view());
}

}  // namespace kess_cli
