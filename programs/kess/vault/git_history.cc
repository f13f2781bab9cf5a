#include "vault/git_history.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string_view>

#include "cli/errors.h"
#include "output/render.h"
#include "sys/file_util.h"
#include "sys/io.h"
#include "sys/process.h"
#include "vault/vault_lock.h"

namespace kess_cli {
namespace {

// How long each git call may take; a hook or a signing program that asks
// for something no one answers must not hold the command.
constexpr auto kGitTime = std::chrono::seconds(30);
constexpr size_t kIdPrefix = 8;

std::string& history_command() {
  static std::string name = "save";
  return name;
}

// Whether |folder| or a folder above it holds a .git: checked before any
// git runs, so that a vault outside a repository costs no process.
bool in_git_work_tree(const std::string& folder) {
  std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr),
                                              &free);
  if (real == nullptr) {
    return false;
  }
  std::string at = real.get();
  for (;;) {
    struct stat info {};
    if (lstat((at + "/.git").c_str(), &info) == 0) {
      return true;
    }
    std::string up = folder_of(at);
    if (up == at || at == "/") {
      return false;
    }
    at = up;
  }
}

struct GitRun {
  int code = -1;  // -1: git could not run or overstayed
  std::string out;
};

GitRun git_within_bound(const std::string& git, const std::string& folder,
                        std::vector<std::string> args, bool read_output) {
  args.insert(args.begin(), {git, "-C", folder});
  GitRun run;
  IoClock::time_point deadline = IoClock::now() + kGitTime;
  try {
    if (!read_output) {
      run.code = wait_until(spawn_program(args, {}), deadline);
      return run;
    }
    Pipe output;
    make_pipe(output);
    set_nonblocking(output.read_end.get());
    SpawnOptions spawn;
    spawn.out = output.write_end.get();
    pid_t pid = spawn_program(args, spawn);
    output.write_end.reset();
    char buffer[64];
    IoResult read =
        read_exact(output.read_end.get(), buffer, sizeof buffer, deadline);
    if (read.end == IoEnd::kNotReady) {
      kill_program(pid);
      return run;
    }
    run.out.assign(buffer, read.count);
    run.code = wait_until(pid, deadline);
  } catch (const Failure&) {
    run.code = -1;
  }
  return run;
}

bool plain_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z') || c == '-';
  });
}

}  // namespace

std::string vault_folder(const std::string& path) {
  return folder_of(save_target(path));
}

void set_history_command(const std::string& name) { history_command() = name; }

std::string history_message(const std::string& command,
                            const std::vector<std::string>& changed_ids) {
  std::string message = "kess: " + command;
  bool one = !changed_ids.empty() &&
             std::all_of(changed_ids.begin(), changed_ids.end(),
                         [&](const std::string& id) {
                           return id == changed_ids.front();
                         });
  if (one && plain_id(changed_ids.front())) {
    // Appended in two steps: g++ 12 at -O3 takes " " + substr for an
    // overlapping copy (-Wrestrict) and the release build fails.
    message += ' ';
    message.append(changed_ids.front(), 0, kIdPrefix);
  }
  return message;
}

void commit_to_history(const std::string& file,
                       const std::vector<std::string>& changed_ids) {
  std::string folder = folder_of(file);
  if (!in_git_work_tree(folder)) {
    return;
  }
  std::string git = on_path("git");
  if (git.empty()) {
    return;
  }
  GitRun setting = git_within_bound(
      git, folder, {"config", "--bool", "--get", "kess.autocommit"}, true);
  if (setting.code != 0 || setting.out != "true\n") {
    return;
  }
  // The file's own name, taken literally, so that no other path matches
  // it; --only commits it alone and leaves whatever else is staged.
  std::string name = file.substr(file.find_last_of('/') + 1);
  std::string pathspec = ":(literal)" + name;
  GitRun added = git_within_bound(git, folder, {"add", "--", pathspec}, false);
  GitRun committed;
  if (added.code == 0) {
    committed = git_within_bound(
        git, folder,
        {"commit", "--quiet", "--only", "-m",
         history_message(history_command(), changed_ids), "--", pathspec},
        false);
  }
  if (added.code != 0 || committed.code != 0) {
    int code = added.code != 0 ? added.code : committed.code;
    std::cerr << "kess: " << for_terminal(file)
              << " is saved, but git did not commit it ("
              << (added.code != 0 ? "git add" : "git commit")
              << (code < 0 ? " did not finish"
                           : " exited " + std::to_string(code))
              << "); kess git " << for_terminal(file)
              << " status shows where it stands\n";
  }
}

}  // namespace kess_cli
