// kess through its agent on a big vault: kess unlock once per size, then
// show, ls and add with no master password, each as a child process
// (kess_child.h), and the same commands with --no-agent (a prompt's
// password from a file, the whole open) beside them. Each is paired with
// what it is held to, measured in the same iteration:
//   show, ls: git --version, the start-up of a small program, which is
//     what a command that answers at once costs;
//   add: the library's durable save of the same vault in this process, its
//     fsync calls included, as kess's save through the agent is durable;
//     beside it the same save without its fsync calls, which shows how much
//     of either is the fsync of the whole file.
// The targets at 10,000 entries: through the agent, show (by id and by
// title) <= 3 x and ls <= 10 x git --version, add <= 1.2 x the durable
// save. Every row also has the
// agent's RSS over its vault's size once the command is done
// (agent_rss_ratio; target <= 1.2) and its peak so far (agent_peak_ratio).
//
// The agent runs on a vault of its own per size, which add grows by one
// entry each run: a fresh copy would make the agent read the file again at
// every run. The commands without the agent run on another vault, add on a
// fresh copy of it each time. Each agent is stopped when the run ends.
#include "kessarin.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "families.h"
#include "fixtures.h"
#include "kess_child.h"

namespace kess_bench {
namespace {

constexpr char kGit[] = "/usr/bin/git";

// The agent that holds the vault of one size, and how to reach it.
struct Agent {
  std::string vault;
  std::string password;
  std::string socket_env;  // KESS_AGENT_SOCK=...
  pid_t pid = 0;
};

std::vector<pid_t>& started_agents() {
  static std::vector<pid_t> pids;
  return pids;
}

void stop_agents() {
  for (pid_t pid : started_agents()) {
    kill(pid, SIGTERM);
  }
}

// The process listening at |socket|, as the kernel tells a client; 0 when
// none answers.
pid_t agent_process(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ucred peer{};
  socklen_t size = sizeof peer;
  bool known =
      fd >= 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return known ? peer.pid : 0;
}

// The resident size of |pid| in bytes: now (VmRSS) or its peak (VmHWM);
// 0 when unknown.
double resident(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stod(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// The agent holding the vault of |n| entries, started on first use.
const Agent& agent_for(size_t n) {
  static std::map<size_t, Agent> agents;
  auto found = agents.find(n);
  if (found != agents.end()) {
    return found->second;
  }
  Agent& agent = agents[n];
  const Files& made = kess_files(n, "agent");
  if (made.vault.empty()) {
    return agent;
  }
  // The run's folder is its owner's alone, as the agent wants its folder.
  std::string socket = folder().file("agent-" + std::to_string(n) + ".sock");
  (void)folder().file("agent.log");
  (void)folder().file(made.vault.substr(made.vault.rfind('/') + 1) + ".lock");
  std::vector<std::string> env = {"KESS_AGENT_SOCK=" + socket};
  Outcome unlocked =
      run_child({KESS_BINARY_PATH, "unlock", made.vault, "--password-file",
                 made.password, "--timeout", "1h"},
                env);
  pid_t pid = exited_with(unlocked, 0) ? agent_process(socket) : 0;
  if (pid == 0) {
    return agent;
  }
  if (started_agents().empty()) {
    atexit(stop_agents);
  }
  started_agents().push_back(pid);
  agent = {made.vault, made.password, env[0], pid};
  return agent;
}

struct Command {
  const char* family;
  const char* what;
  // After the program: the command, the vault, its arguments.
  std::vector<std::string> (*args)(const std::string& vault, size_t n);
  bool through_agent;
  bool add;       // paired with the save, not with git --version
  double target;  // at 10,000 entries; 0: none
};

std::vector<std::string> show_args(const std::string& vault, size_t n) {
  return {"show", vault, slot_id(live_slot(n)), "--reveal"};
}
// The fixture's title of the entry that show by id finds.
std::vector<std::string> show_title_args(const std::string& vault, size_t n) {
  size_t k = live_slot(n);
  std::string title = "site " + std::to_string(k);
  if (k % 1000 == 7) {
    title += " bank";
  }
  return {"show", vault, title, "--reveal"};
}
std::vector<std::string> ls_args(const std::string& vault, size_t) {
  return {"ls", vault};
}
std::vector<std::string> add_args(const std::string& vault, size_t) {
  // The agent's vault keeps every add, and kess refuses a title that a live
  // entry holds: each run adds a title of its own, so that the title check
  // runs as it does for a new entry.
  static size_t runs = 0;
  return {"add", vault, "--title", "new site " + std::to_string(++runs),
          "--generate"};
}

const Command kCommands[] = {
    {"show", "kess show --reveal through the agent", show_args, true, false, 3},
    {"show_title", "kess show TITLE --reveal through the agent",
     show_title_args, true, false, 3},
    {"ls", "kess ls through the agent", ls_args, true, false, 10},
    {"add", "kess add --generate through the agent", add_args, true, true, 1.2},
    {"show_no_agent", "kess show --reveal --no-agent", show_args, false, false,
     0},
    {"ls_no_agent", "kess ls --no-agent", ls_args, false, false, 0},
    {"add_no_agent", "kess add --generate --no-agent", add_args, false, true,
     0},
};

// The library's save of the agent's vault of |n| entries, opened once;
// without its fsync calls unless |durable|.
Step save_step(const Agent& agent, size_t n, bool durable) {
  static std::map<size_t, kess_vault*> opened;
  std::string scratch = folder().file("agent-save-" + std::to_string(n));
  return {durable ? "vault_save_durable" : "vault_save",
          durable ? "kess_vault_save, its fsync calls included"
                  : "kess_vault_save without its fsync calls",
          [&agent, n, scratch, durable](Side&) {
            kess_vault*& vault = opened[n];
            if (vault == nullptr &&
                kess_vault_open(kPassword, agent.vault.c_str(), &vault) !=
                    KESS_OK) {
              return -1.0;
            }
            double fsync_before = seconds_in_fsync();
            double start = now_seconds();
            kess_status status = kess_vault_save(vault, scratch.c_str());
            double seconds = now_seconds() - start;
            if (!durable) {
              seconds -= seconds_in_fsync() - fsync_before;
            }
            (void)unlink(scratch.c_str());
            return status == KESS_OK ? seconds : -1.0;
          }};
}

Step git_step() {
  return {"git_version", "git --version, as a child process", [](Side&) {
            Outcome outcome = run_child({kGit, "--version"});
            return exited_with(outcome, 0) ? outcome.seconds : -1.0;
          }};
}

void pair_agent(benchmark::State& state, const Command& command) {
  size_t n = static_cast<size_t>(state.range(0));
  const Agent& agent = agent_for(n);
  if (agent.pid == 0 || access(kGit, X_OK) != 0) {
    state.SkipWithError("no agent could be started, or no git");
    return;
  }
  std::string source = agent.vault;
  std::string vault = agent.vault;
  if (!command.through_agent) {
    source = kess_files(n).vault;
    vault = command.add
                ? folder().file("agent-none-" + std::to_string(n) + ".kess")
                : source;
    (void)folder().file("agent-none-" + std::to_string(n) + ".kess.lock");
  }
  std::vector<std::string> argv = {KESS_BINARY_PATH};
  for (std::string& arg : command.args(vault, n)) {
    argv.push_back(std::move(arg));
  }
  if (!command.through_agent) {
    argv.insert(argv.end(), {"--no-agent", "--password-file", agent.password});
  }
  double vault_size = file_size(source);
  Run kess_run = [&](Side& side) {
    if (vault != source && !copy_file(source, vault)) {
      return -1.0;
    }
    Outcome outcome = run_child(argv, {agent.socket_env});
    if (!exited_with(outcome, 0) || vault_size == 0) {
      return -1.0;
    }
    side["rss_ratio"] +=
        static_cast<double>(outcome.max_rss_kib) * 1024 / vault_size;
    double agent_file = file_size(agent.vault);
    side["agent_rss_ratio"] += resident(agent.pid, "VmRSS") / agent_file;
    side["agent_peak_ratio"] += resident(agent.pid, "VmHWM") / agent_file;
    return outcome.seconds;
  };
  double target = n == 10000 ? command.target : 0;
  std::vector<Baseline> baselines;
  if (command.add) {
    baselines = {{"save_durable", {save_step(agent, n, true)}, target},
                 {"save", {save_step(agent, n, false)}, 0}};
  } else {
    baselines = {{"git", {git_step()}, target}};
  }
  paired(state, command.what, kess_run, baselines,
         "rss = the command's peak RSS over the file's size; agent_rss = the "
         "agent's RSS over its vault's size after the command (<= 1.2 at "
         "10,000 entries), agent_peak = its peak");
}

}  // namespace

void register_kess_agent(const Registry& registry) {
  for (const Command& command : kCommands) {
    registry.add(
        "pair/kess_agent_" + std::string(command.family),
        kess_vault_sizes({10}), Clock::kManual,
        [&command](benchmark::State& s) { pair_agent(s, command); }, "", 1);
  }
}

}  // namespace kess_bench
