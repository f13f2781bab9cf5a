// kess ls and search on a big vault, kess import --dry-run of big CSV
// files and a TAB of bash completion, as a person runs them: the kess binary
// as a child process (kess_child.h), each run paired with the library's own
// open of the same file in this process. The targets: kess ls within 1.3 x
// that open and kess search within 1.6 x, each with a peak RSS within 1.2 x
// the file. The overhead_s counter
// is kess's time beyond the open (start-up, listing, output, close, exit).
// Beside the open, without a target, the bare host (kess_child.h) reads
// every record the way a listing that shows rich data must, so that its
// ratio is the part of the row that is kess's own.
#include "kessarin.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "families.h"
#include "fixtures.h"
#include "kess_child.h"

namespace kess_bench {
namespace {

// ---- The benchmarks -----------------------------------------------------

struct Command {
  const char* family;
  const char* what;
  std::vector<std::string> args;  // after the vault
  double target;                  // at 10,000 entries; 0: none
};

const Command kCommands[] = {
    {"ls", "kess ls", {"ls"}, 1.3},
    {"ls_json", "kess ls --json", {"ls", "--json"}, 0},
    {"search", "kess search bank", {"search", "bank"}, 1.6},
};

void pair_kess(benchmark::State& state, const Command& command) {
  size_t n = static_cast<size_t>(state.range(0));
  const Files& made = kess_files(n);
  if (made.vault.empty()) {
    state.SkipWithError("no vault file");
    return;
  }
  std::vector<std::string> argv = {KESS_BINARY_PATH, command.args[0],
                                   made.vault};
  argv.insert(argv.end(), command.args.begin() + 1, command.args.end());
  argv.insert(argv.end(), {"--password-file", made.password});
  double vault_size = file_size(made.vault);
  // The open of the same iteration gives the overhead; it runs right after.
  double last_kess = 0;
  Run kess_run = [&](Side& side) {
    Outcome outcome = run_child(argv);
    if (!exited_with(outcome, 0) || vault_size == 0) {
      return -1.0;
    }
    side["rss_ratio"] +=
        static_cast<double>(outcome.max_rss_kib) * 1024 / vault_size;
    side["peak_rss_mib"] += static_cast<double>(outcome.max_rss_kib) / 1024;
    last_kess = outcome.seconds;
    return outcome.seconds;
  };
  Step open_step{"vault_open", "kess_vault_open, in this process",
                 [&](Side& side) {
                   kess_vault* vault = nullptr;
                   double start = now_seconds();
                   kess_status status =
                       kess_vault_open(kPassword, made.vault.c_str(), &vault);
                   double seconds = now_seconds() - start;
                   kess_vault_close(vault);
                   if (status != KESS_OK) {
                     return -1.0;
                   }
                   side["overhead_s"] += last_kess - seconds;
                   return seconds;
                 }};
  double target = n == 10000 ? command.target : 0;
  std::string more =
      "overhead_s: its time beyond the open vs open_s (the library's open)";
  if (target > 0) {
    more = "rss = file_size (peak RSS over the file's size) <= 1.2; " + more;
  }
  paired(state, command.what, kess_run,
         {{"open", {open_step}, target},
          host_baseline(made.vault, made.password, HostMode::kList)},
         more);
}

// ---- import --dry-run of big CSV files ------------------------------------
//
// Three shapes of the same size: rows of a Bitwarden export with long notes
// (every one read), rows with 1,700 custom fields each (every one read),
// and a generic CSV whose one field is the whole file (refused, exit 7, as
// soon as it passes what an entry holds). Each takes
// time in proportion to the file: the baseline is the bare read() of the
// same file plus the library's open of the empty vault that the import
// checks against (its key derivation included).

enum class CsvShape { kRows, kManyFields, kOneField };

// A CSV of |mib| MiB of |shape|; empty when it cannot be written.
const std::string& csv_file(size_t mib, CsvShape shape) {
  static std::map<std::pair<size_t, CsvShape>, std::string> made;
  std::string& path = made[{mib, shape}];
  if (!path.empty() || !folder().ok()) {
    return path;
  }
  size_t size = mib << 20;
  std::string text;
  text.reserve(size + 256);
  if (shape == CsvShape::kOneField) {
    text = "Title,Password,Notes\nbig,pw,\"";
    text.append(size - text.size() - 2, 'n');
    text.append("\"\n");
  } else if (shape == CsvShape::kManyFields) {
    text =
        "folder,favorite,type,name,notes,fields,reprompt,login_uri,"
        "login_username,login_password,login_totp\n";
    std::string fields;
    for (size_t f = 0; f < 1700; ++f) {
      // Appended piece by piece: a chain of + trips g++ 12's -Wrestrict
      // false positive inside char_traits at -O3.
      if (f != 0) {
        fields.push_back('\n');
      }
      fields.append("f");
      fields.append(std::to_string(f));
      fields.append(": v");
    }
    for (size_t k = 0; text.size() < size; ++k) {
      text += "work,,login,site " + std::to_string(k) + ",,\"" + fields +
              "\",0,,user,pw,\n";
    }
  } else {
    text =
        "folder,favorite,type,name,notes,fields,reprompt,login_uri,"
        "login_username,login_password,login_totp\n";
    // A long note keeps the rows fewer than a vault file holds at 100 MiB.
    const std::string note(2400, 'o');
    for (size_t k = 0; text.size() < size; ++k) {
      std::string n = std::to_string(k);
      text += "work,,login,\"Site " + n + ", main\",\"" + note + "\nend\"," +
              "\"pin: " + n + "\",0,https://site" + n + ".example/login,user" +
              n + ",\"pass\"\"word " + n + "\",JBSWY3DPEHPK3PXP\n";
    }
  }
  std::string name =
      folder().file("import-" + std::to_string(mib) +
                    (shape == CsvShape::kRows         ? "-rows.csv"
                     : shape == CsvShape::kManyFields ? "-many-fields.csv"
                                                      : "-one-field.csv"));
  FILE* file = fopen(name.c_str(), "w");
  bool ok = file != nullptr &&
            fwrite(text.data(), 1, text.size(), file) == text.size();
  if (file != nullptr) {
    ok = fclose(file) == 0 && ok;
  }
  if (ok) {
    path = name;
  }
  return path;
}

void pair_import(benchmark::State& state, CsvShape shape) {
  size_t mib = static_cast<size_t>(state.range(0));
  const Files& vault = kess_files(0);
  const std::string& csv = csv_file(mib, shape);
  if (vault.vault.empty() || csv.empty()) {
    state.SkipWithError("no vault file, or no CSV file");
    return;
  }
  int expected = shape == CsvShape::kOneField ? 7 : 0;
  std::vector<std::string> argv = {
      KESS_BINARY_PATH, "import",          vault.vault,   csv,
      "--dry-run",      "--password-file", vault.password};
  Run import_run = [&](Side&) {
    Outcome outcome = run_child(argv);
    if (!exited_with(outcome, expected)) {
      return -1.0;
    }
    return outcome.seconds;
  };
  auto buffer = std::make_shared<std::vector<char>>(mib << 20);
  Step read_step{"csv_read", "read() of the CSV file", [&, buffer](Side&) {
                   double start = now_seconds();
                   int fd = open(csv.c_str(), O_RDONLY | O_CLOEXEC);
                   bool ok =
                       fd >= 0 && read_all(fd, buffer->data(), buffer->size());
                   if (fd >= 0) {
                     close(fd);
                   }
                   benchmark::ClobberMemory();
                   return ok ? now_seconds() - start : -1.0;
                 }};
  Step open_step{"vault_open", "kess_vault_open of the empty vault",
                 [&](Side&) {
                   kess_vault* handle = nullptr;
                   double start = now_seconds();
                   kess_status status =
                       kess_vault_open(kPassword, vault.vault.c_str(), &handle);
                   double seconds = now_seconds() - start;
                   kess_vault_close(handle);
                   return status == KESS_OK ? seconds : -1.0;
                 }};
  std::string what =
      "kess import --dry-run of " + std::to_string(mib) +
      (shape == CsvShape::kRows         ? " MiB of Bitwarden rows"
       : shape == CsvShape::kManyFields ? " MiB of rows of 1,700 fields"
                                        : " MiB, one field (refused)");
  paired(state, what, import_run, {{"read_open", {read_step, open_step}}});
}

// ---- A TAB of bash completion over the titles -----------------------------
//
// bash with kess's completion script sourced completes `kess show VAULT `
// (every live title), as one TAB of a person at a prompt does: with
// KESS_PASSWORD_FILE set, or through_agent with none, from a kess agent
// that holds the vault (started for the row, locked after it). Target:
// within 100 ms at 1,000 entries; the baseline of both is kess
// complete-titles alone with the password file and no agent, the listing
// the script runs without one, so that the ratio shows what the script
// adds on top of it, or what the agent saves.

void pair_bash_completion(benchmark::State& state, bool through_agent) {
  size_t n = static_cast<size_t>(state.range(0));
  const Files& made = kess_files(n);
  if (made.vault.empty()) {
    state.SkipWithError("no vault file");
    return;
  }
  // Fails unless the TAB offered titles. Through the agent, a password
  // file of the environment the bench runs in is not used.
  std::string script =
      std::string(through_agent ? "unset KESS_PASSWORD_FILE\n" : "") +
      "source '" + KESS_BASH_COMPLETION_PATH + "'\nCOMP_WORDS=('" +
      KESS_BINARY_PATH + "' show '" + made.vault +
      "' '')\nCOMP_CWORD=3\n_kess\n"
      "((${#COMPREPLY[@]} > 0))\n";
  std::string socket = folder().file("completion-agent.sock");
  std::vector<std::string> env = {"KESS_AGENT_SOCK=" + socket};
  if (through_agent) {
    (void)folder().file("agent.log");
    (void)folder().file(made.vault.substr(made.vault.rfind('/') + 1) + ".lock");
    Outcome unlocked =
        run_child({KESS_BINARY_PATH, "unlock", made.vault, "--password-file",
                   made.password, "--timeout", "1h"},
                  env);
    if (!exited_with(unlocked, 0)) {
      state.SkipWithError("no agent could be started");
      return;
    }
  } else {
    env.push_back("KESS_PASSWORD_FILE=" + made.password);
  }
  Run tab_run = [&](Side&) {
    Outcome outcome = run_child({"/bin/bash", "-c", script}, env);
    return exited_with(outcome, 0) ? outcome.seconds : -1.0;
  };
  std::vector<std::string> list = {KESS_BINARY_PATH,  "complete-titles",
                                   made.vault,        "--no-agent",
                                   "--password-file", made.password};
  Step list_step{"complete_titles", "kess complete-titles VAULT", [&](Side&) {
                   Outcome outcome = run_child(list);
                   return exited_with(outcome, 0) ? outcome.seconds : -1.0;
                 }};
  paired(state,
         through_agent
             ? "one TAB of bash completion of kess show VAULT through the agent"
             : "one TAB of bash completion of kess show VAULT",
         tab_run, {{"list", {list_step}}},
         n == 1000 ? "target: within 0.1 s at 1,000 entries" : "");
  if (through_agent) {
    (void)run_child({KESS_BINARY_PATH, "lock"}, env);
  }
}

}  // namespace

void register_kess_commands(const Registry& registry) {
  // Forked now, while this process is small (kess_child.h).
  start_launcher();
  for (const Command& command : kCommands) {
    registry.add(
        "pair/kess_" + std::string(command.family), kess_vault_sizes({1000}),
        Clock::kManual,
        [&command](benchmark::State& s) { pair_kess(s, command); }, "");
  }
  registry.add(
      "pair/kess_bash_completion", kess_vault_sizes({1000}), Clock::kManual,
      [](benchmark::State& s) { pair_bash_completion(s, false); }, "");
  registry.add(
      "pair/kess_bash_completion_agent", kess_vault_sizes({1000}),
      Clock::kManual,
      [](benchmark::State& s) { pair_bash_completion(s, true); }, "");
  // Sizes in MiB.
  registry.add(
      "pair/kess_import_rows", {10, 100}, Clock::kManual,
      [](benchmark::State& s) { pair_import(s, CsvShape::kRows); }, "", 1);
  registry.add(
      "pair/kess_import_many_fields", {10, 100}, Clock::kManual,
      [](benchmark::State& s) { pair_import(s, CsvShape::kManyFields); }, "",
      1);
  registry.add(
      "pair/kess_import_one_field", {10, 100}, Clock::kManual,
      [](benchmark::State& s) { pair_import(s, CsvShape::kOneField); }, "", 1);
}

}  // namespace kess_bench
