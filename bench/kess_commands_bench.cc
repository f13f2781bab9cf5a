// Every other kess command on a big vault, as a person runs it: the kess
// binary as a child process (kess_child.h), each run paired with the floor
// of what it has to do, measured in this process in the same iteration:
//   show, clip, totp, check, export: one library open of the file;
//   edit, rm, restore, add, passwd: that open and one library save, without
//     the save's fsync calls (kess's own fsync counts against it);
//   merge with a base: three opens (vault, other, base) and one save.
// Beside that floor, in the same iterations and without a target, the bare
// host (kess_child.h) doing the same: open and close (show by title, check,
// export), one record by its id (show, clip, totp), or open, save and close
// (edit, rm, restore, add, passwd), so that the host's ratio is the part of
// a row that is kess's own. merge has no such host.
// The targets at 10,000 entries are the time ratios in the labels, and a
// peak RSS (the child's ru_maxrss) of at most 1.2 x the file's size, 2.3 x
// for merge. At the most entries a file holds (49,245, 2.1 GB a vault;
// registered only with KESS_BENCH_FULL_VAULT=1 in the environment) only
// the peak RSS has a target.
//
// A command that changes the vault runs on a fresh copy each time, made and
// flushed to disk before its run starts; export writes a fresh file in the
// run's folder, removed after. clip copies with a stand-in for xclip that
// reads its input and exits, and --timeout 0, so that no clearing process
// stays behind.
#include "kessarin.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "families.h"
#include "fixtures.h"
#include "kess_child.h"

namespace kess_bench {
namespace {

enum class Floor { kOpen, kOpenSave, kMerge };

// The files one run of a command needs, at one size.
struct Paths {
  std::string source;  // the vault the command reads, as made
  std::string vault;   // what kess is given: source, or a fresh copy of it
  std::string password;
  std::string new_password;  // passwd
  std::string output;        // export
  std::string other;         // merge
  std::string base;          // merge
  size_t n = 0;
};

struct Command {
  const char* family;
  const char* what;
  // The command line after the program, without the master password.
  std::vector<std::string> (*args)(const Paths& paths);
  int exit_code;
  bool changes;  // runs on a fresh copy
  Floor floor;
  double time_target;            // at 10,000 entries; 0: none
  std::optional<HostMode> host;  // reads the entry kess is given, for kGet
};

std::string id(size_t k) { return slot_id(k); }

const Command kCommands[] = {
    {"show", "kess show --reveal",
     [](const Paths& p) -> std::vector<std::string> {
       return {"show", p.vault, id(live_slot(p.n)), "--reveal"};
     },
     0, false, Floor::kOpen, 1.3, HostMode::kGet},
    // The entry by its title, as a person names it, not by its id.
    {"show_title", "kess show --reveal, by title",
     [](const Paths& p) -> std::vector<std::string> {
       return {"show", p.vault, record(live_slot(p.n)).title, "--reveal"};
     },
     0, false, Floor::kOpen, 1.3, HostMode::kOpen},
    {"clip", "kess clip --timeout 0",
     [](const Paths& p) -> std::vector<std::string> {
       return {"clip", p.vault, id(live_slot(p.n)), "--timeout", "0"};
     },
     0, false, Floor::kOpen, 1.3, HostMode::kGet},
    {"totp", "kess totp",
     [](const Paths& p) -> std::vector<std::string> {
       return {"totp", p.vault, id(live_slot(p.n))};
     },
     0, false, Floor::kOpen, 1.3, HostMode::kGet},
    {"edit", "kess edit --username",
     [](const Paths& p) -> std::vector<std::string> {
       return {"edit", p.vault, id(live_slot(p.n)), "--username",
               "someone.else@example.org"};
     },
     0, true, Floor::kOpenSave, 1.15, HostMode::kSave},
    {"rm", "kess rm --yes (to the trash)",
     [](const Paths& p) -> std::vector<std::string> {
       return {"rm", p.vault, id(live_slot(p.n)), "--yes"};
     },
     0, true, Floor::kOpenSave, 1.15, HostMode::kSave},
    {"restore", "kess restore",
     [](const Paths& p) -> std::vector<std::string> {
       return {"restore", p.vault, id(trashed_slot(p.n))};
     },
     0, true, Floor::kOpenSave, 0, HostMode::kSave},
    {"add", "kess add --generate",
     [](const Paths& p) -> std::vector<std::string> {
       return {"add",        p.vault,    "--title",   "new site",
               "--username", "new user", "--generate"};
     },
     0, true, Floor::kOpenSave, 1.15, HostMode::kSave},
    {"passwd", "kess passwd",
     [](const Paths& p) -> std::vector<std::string> {
       return {"passwd", p.vault, "--new-password-file", p.new_password};
     },
     0, true, Floor::kOpenSave, 0, HostMode::kSave},
    // Exit 16: the fixtures' passwords are reused.
    {"check", "kess check",
     [](const Paths& p) -> std::vector<std::string> {
       return {"check", p.vault};
     },
     16, false, Floor::kOpen, 0, HostMode::kOpen},
    {"export_json", "kess export --json",
     [](const Paths& p) -> std::vector<std::string> {
       return {"export", p.vault, p.output, "--json", "--yes"};
     },
     0, false, Floor::kOpen, 0, HostMode::kOpen},
    {"export_csv", "kess export",
     [](const Paths& p) -> std::vector<std::string> {
       return {"export", p.vault, p.output, "--yes"};
     },
     0, false, Floor::kOpen, 0, HostMode::kOpen},
    {"merge", "kess merge --base",
     [](const Paths& p) -> std::vector<std::string> {
       return {"merge", p.vault, p.other, "--base", p.base};
     },
     0, true, Floor::kMerge, 1.2, std::nullopt},
};

// The slots that each side of a merge changed since the base.
bool changed_here(size_t k) { return k == 2 || k == 4 || k == 6; }
bool changed_there(size_t k) { return k == 3 || k == 7 || k == 9; }

Change change_slots(bool (*changed)(size_t), const char* user) {
  return [changed, user](size_t k, kess_entry& entry) {
    if (changed(k)) {
      snprintf(entry.username, sizeof entry.username, "%s%zu", user, k);
      entry.modified += 1000;
    }
  };
}

// The stand-in for xclip; PATH is set to its folder for clip.
const std::string& fake_clipboard_tool() {
  static std::string path = [] {
    std::string tool = folder().file("xclip");
    FILE* file = fopen(tool.c_str(), "w");
    bool ok =
        file != nullptr && fputs("#!/bin/sh\ncat >/dev/null\n", file) >= 0;
    if (file != nullptr) {
      ok = fclose(file) == 0 && ok;
    }
    return ok && chmod(tool.c_str(), 0700) == 0 ? tool : std::string();
  }();
  return path;
}

const std::string& new_password_file() {
  static std::string path = [] {
    std::string made = folder().file("kess-new-password");
    FILE* file = fopen(made.c_str(), "w");
    bool ok = file != nullptr && fputs("a new master password\n", file) >= 0;
    if (file != nullptr) {
      ok = fclose(file) == 0 && ok;
    }
    return ok && chmod(made.c_str(), 0600) == 0 ? made : std::string();
  }();
  return path;
}

// The library's open of |path|; the vault is kept in |kept| when given,
// else closed.
Step open_step(const std::string& path,
               std::shared_ptr<kess_vault*> kept = nullptr) {
  return {
      "vault_open", "kess_vault_open, in this process", [path, kept](Side&) {
        kess_vault* vault = nullptr;
        double start = now_seconds();
        kess_status status = kess_vault_open(kPassword, path.c_str(), &vault);
        double seconds = now_seconds() - start;
        if (kept && status == KESS_OK) {
          *kept = vault;
        } else {
          kess_vault_close(vault);
        }
        return status == KESS_OK ? seconds : -1.0;
      }};
}

// The library's save of the vault in |kept| to |path|, without the time of
// its fsync calls; the vault is closed after.
Step save_step(const std::string& path, std::shared_ptr<kess_vault*> kept) {
  return {"vault_save", "kess_vault_save without its fsync calls",
          [path, kept](Side&) {
            if (*kept == nullptr) {
              return -1.0;
            }
            double fsync_before = seconds_in_fsync();
            double start = now_seconds();
            kess_status status = kess_vault_save(*kept, path.c_str());
            double seconds =
                now_seconds() - start - (seconds_in_fsync() - fsync_before);
            kess_vault_close(*kept);
            *kept = nullptr;
            (void)unlink(path.c_str());
            return status == KESS_OK ? seconds : -1.0;
          }};
}

void pair_command(benchmark::State& state, const Command& command) {
  size_t n = static_cast<size_t>(state.range(0));
  bool merge = command.floor == Floor::kMerge;
  std::string size = std::to_string(n);
  Paths paths;
  paths.n = n;
  const Files& made =
      merge ? kess_files(n, "here", change_slots(changed_here, "here"))
            : kess_files(n);
  paths.source = made.vault;
  paths.password = made.password;
  if (merge) {
    paths.other =
        kess_files(n, "there", change_slots(changed_there, "there")).vault;
    paths.base = kess_files(n).vault;
  }
  // kess leaves its lock file beside a vault it changes.
  (void)folder().file("kess-copy-" + size + ".kess.lock");
  paths.vault = command.changes ? folder().file("kess-copy-" + size + ".kess")
                                : paths.source;
  paths.new_password = new_password_file();
  paths.output = folder().file(
      "kess-export-" + size +
      (strcmp(command.family, "export_csv") == 0 ? ".csv" : ".json"));
  if (paths.source.empty() ||
      (merge && (paths.other.empty() || paths.base.empty())) ||
      paths.new_password.empty() || fake_clipboard_tool().empty()) {
    state.SkipWithError("the vault files could not be made");
    return;
  }
  std::vector<std::string> argv = {KESS_BINARY_PATH};
  for (std::string& arg : command.args(paths)) {
    argv.push_back(std::move(arg));
  }
  argv.insert(argv.end(), {"--password-file", paths.password});
  std::vector<std::string> env;
  if (strcmp(command.family, "clip") == 0) {
    std::string tools = fake_clipboard_tool();
    tools.resize(tools.rfind('/'));
    env = {"WAYLAND_DISPLAY=", "DISPLAY=:99",
           "PATH=" + tools + ":/usr/bin:/bin"};
  }
  double vault_size = file_size(paths.source);
  // A full vault takes no entry more: add is refused (exit 7), unchanged.
  bool full = n >= KESS_MAX_SAVED_ENTRIES && strcmp(command.family, "add") == 0;
  int exit_code = full ? 7 : command.exit_code;

  Run kess_run = [&](Side& side) {
    (void)unlink(paths.output.c_str());
    if (command.changes && !copy_file(paths.source, paths.vault)) {
      return -1.0;
    }
    Outcome outcome = run_child(argv, env);
    (void)unlink(paths.output.c_str());
    if (!exited_with(outcome, exit_code) || vault_size == 0) {
      return -1.0;
    }
    side["rss_ratio"] +=
        static_cast<double>(outcome.max_rss_kib) * 1024 / vault_size;
    side["peak_rss_mib"] += static_cast<double>(outcome.max_rss_kib) / 1024;
    return outcome.seconds;
  };

  bool big = n >= 10000;
  double time_target = n == 10000 ? command.time_target : 0;
  auto kept = std::make_shared<kess_vault*>(nullptr);
  std::string saved = folder().file("kess-floor-save-" + size + ".kess");
  Baseline baseline;
  if (command.floor == Floor::kOpen) {
    baseline = {"open", {open_step(paths.source)}, time_target};
  } else if (command.floor == Floor::kOpenSave) {
    baseline = {"open_save",
                {open_step(paths.source, kept), save_step(saved, kept)},
                time_target,
                "library open + save without fsync"};
  } else {
    baseline = {"merge_floor",
                {open_step(paths.other), open_step(paths.base),
                 open_step(paths.source, kept), save_step(saved, kept)},
                time_target,
                "three library opens + one save without fsync"};
  }
  std::vector<Baseline> baselines = {baseline};
  if (command.host) {
    baselines.push_back(host_baseline(paths.source, paths.password,
                                      *command.host, id(live_slot(n))));
  }
  char rss[96];
  snprintf(rss, sizeof rss, "rss = file_size (peak RSS over the file's size)%s",
           !big    ? ""
           : merge ? " <= 2.3"
                   : " <= 1.2");
  paired(state,
         full ? std::string(command.what) + " (refused: the vault is full)"
              : command.what,
         kess_run, baselines, rss);
  if (command.changes) {
    (void)unlink(paths.vault.c_str());
  }
}

}  // namespace

void register_kess_changes(const Registry& registry) {
  for (const Command& command : kCommands) {
    registry.add(
        "pair/kess_" + std::string(command.family), kess_vault_sizes({10}),
        Clock::kManual,
        [&command](benchmark::State& s) { pair_command(s, command); }, "", 1);
  }
}

}  // namespace kess_bench
