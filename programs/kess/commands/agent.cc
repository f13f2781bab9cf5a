/*
 * Carries out the unlock, lock, agent and status commands by talking to an agent process over its
 * socket. The functions that register options bind them to a shared struct and return a closure
 * that runs the command once parsing is done. Requests start with an Op byte, followed by fields
 * in a fixed order, and replies are read back in a fixed order too. Unlocking starts an agent when
 * none answers, while locking and status take a missing agent as an ordinary result and just say
 * so. The agent command either prints that same status or becomes the agent itself.
 */
#include "commands/agent.h"

#include <stdio.h>

#include <iostream>
#include <memory>
#include <optional>

#include "agent/agent_client.h"
#include "agent/agent_server.h"
#include "agent/protocol.h"
#include "agent/socket_path.h"
#include "cli/errors.h"
#include "commands/common.h"
#include "output/render.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

// The most either limit may be: a year.
constexpr int64_t kMaxDurationSeconds = int64_t{366} * 86400;

// Zero units are left out at the ends but kept in the middle: 5400 gives "1h30m", 3600 gives "1h",
// and 3601 gives "1h0m1s", because the minutes are written whenever hours stand before them and
// seconds remain. Zero gives "0s", so the text is never empty.
std::string duration_text(int64_t seconds) {
  std::string text;
  if (seconds >= 3600) {
    text += std::to_string(seconds / 3600) + "h";
    seconds %= 3600;
  }
  if (seconds >= 60 || (!text.empty() && seconds > 0)) {
    text += std::to_string(seconds / 60) + "m";
    seconds %= 60;
  }
  if (seconds > 0 || text.empty()) {
    text += std::to_string(seconds) + "s";
  }
  return text;
}

// The reason that connect reports in |reach| is dropped: callers learn only whether they have a
// client.
std::optional<AgentClient> reach_agent(const std::string& socket) {
  Reach reach = Reach::kNoAgent;
  return AgentClient::connect(socket, reach);
}

void run_unlock(const UnlockOptions& options) {
  // Both durations are parsed before the password is read, so a mistyped one is refused before
  // anyone has to type.
  int64_t idle = parse_duration(options.timeout);
  int64_t absolute = parse_duration(options.max);
  // The password is read here, whatever the agent holds: unlock is how a
  // vault gets to the agent, or gets there afresh.
  check_vault_readable(options.vault.vault);
  Secret password = read_master(options.vault);
  // run_lock and the --secret-service option derive their path through the same function, so a
  // vault goes by one path in all of them.
  std::string path = held_path_of(options.vault.vault);
  std::string socket = agent_socket_path();
  std::optional<AgentClient> agent = reach_agent(socket);
  if (!agent) {
    start_agent(socket);
    // One more attempt follows the start; if that fails too, the command ends with an error before
    // the password is put into any request.
    agent = reach_agent(socket);
    if (!agent) {
      throw Failure(kExitIo, "the agent started but does not answer at " +
                                 for_terminal(socket));
    }
  }
  // The idle limit goes before the absolute one. Both are plain i64 values, so swapping them would
  // compile and quietly exchange the two limits.
  MessageWriter request;
  request.u8(static_cast<uint8_t>(Op::kUnlock));
  request.text(path);
  request.bytes(password.c_str(), password.size());
  request.i64(idle);
  request.i64(absolute);
  agent->call_plain(request);
  std::cout << for_terminal(options.vault.vault) << " unlocked: locked again "
            << "after " << duration_text(idle) << " unused, "
            << duration_text(absolute) << " at most (kess lock locks it now)\n";
}

// Having no agent counts as success, since nothing can be unlocked then. That test comes first, so
// a vault named on the command line is not even checked in this case.
void run_lock(const LockOptions& options) {
  std::string socket = agent_socket_path();
  std::optional<AgentClient> agent = reach_agent(socket);
  if (!agent) {
    std::cout << "no agent is running; nothing is unlocked\n";
    return;
  }
  // Stays empty when no vault was named, and the empty path is what asks the agent to lock every
  // vault. The count in the reply is then printed; for a named vault it only tells whether that
  // vault had been unlocked.
  std::string path;
  if (!options.vault.empty()) {
    check_vault_readable(options.vault);
    path = held_path_of(options.vault);
  }
  MessageWriter request;
  request.u8(static_cast<uint8_t>(Op::kLock));
  request.text(path);
  Secret payload;
  MessageReader reply = agent->call(request, payload);
  uint32_t locked = reply.u32();
  if (options.vault.empty()) {
    std::cout << "locked " << locked
              << (locked == 1 ? " vault\n" : " vaults\n");
  } else if (locked == 0) {
    std::cout << for_terminal(options.vault) << " was not unlocked\n";
  } else {
    std::cout << for_terminal(options.vault) << " locked\n";
  }
}

void print_status() {
  std::string socket = agent_socket_path();
  std::optional<AgentClient> agent = reach_agent(socket);
  if (!agent) {
    std::cout << "no agent is running at " << for_terminal(socket) << "\n";
    return;
  }
  MessageWriter request;
  request.u8(static_cast<uint8_t>(Op::kStatus));
  Secret payload;
  MessageReader reply = agent->call(request, payload);
  // Reading the reply may throw WireError at any field, so the whole walk sits in the try block
  // and the error goes to the client that received the reply. Lines printed before the bad field
  // are not taken back.
  try {
    uint32_t pid = reply.u32();
    std::string memory(reply.bytes(kMaxWireText));
    uint32_t count = reply.u32();
    std::cout << "agent: process " << pid << ", socket " << for_terminal(socket)
              << "\nmemory: " << for_terminal(memory) << "\n";
    if (count == 0) {
      std::cout << "no vault is unlocked\n";
    }
    // Whichever limit runs out first decides when the vault is locked: with 600 seconds idle and
    // 300 absolute left, the row reads "locked in 5m (10m unused, 5m at most)".
    for (uint32_t i = 0; i < count; ++i) {
      std::string path(reply.bytes(kMaxWireText));
      int64_t idle = reply.i64();
      int64_t absolute = reply.i64();
      std::cout << for_terminal(path) << ": locked in "
                << duration_text(std::min(idle, absolute)) << " ("
                << duration_text(idle) << " unused, " << duration_text(absolute)
                << " at most)\n";
    }
    reply.finish();
  } catch (const WireError& error) {
    agent->malformed(error);
  }
}

}  // namespace

// The last character picks the unit and everything before it must be digits: "15m" gives unit 60
// and count 15, hence 900. A bare "15" is refused, because its last character is no unit.
int64_t parse_duration(const std::string& text) {
  int64_t unit = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      default:
        break;
    }
  }
  // Empty text leaves both the digits empty and the unit 0, so it is refused below along with the
  // other bad forms.
  std::string digits = text.substr(0, text.empty() ? 0 : text.size() - 1);
  int64_t count = 0;
  bool valid = unit != 0 && !digits.empty() && digits.size() <= 9;
  for (char c : digits) {
    valid = valid && c >= '0' && c <= '9';
    count = count * 10 + (c - '0');
  }
  // Only valid input reaches the product, and nine digits of hours make about 3.6 * 10^12 seconds,
  // which int64_t holds. The limit itself is allowed: "8784h" is exactly 366 days and passes,
  // "8785h" does not.
  if (!valid || count == 0 || count * unit > kMaxDurationSeconds) {
    throw Failure(kExitUsage,
                  "the duration " + for_terminal(text) +
                      " is not a number of seconds, minutes or hours "
                      "(90s, 15m, 8h), from 1s to 366 days");
  }
  return count * unit;
}

CommandRun add_unlock(CommandSetup& command) {
  // The parser writes into these fields after this function has returned, so the closure shares
  // ownership to keep them alive until the command runs.
  auto options = std::make_shared<UnlockOptions>();
  CLI::App* unlock = command.app;
  add_vault(command, options->vault);
  unlock
      ->add_option("--timeout", options->timeout,
                   "lock it again after this long unused (90s, 15m, 8h; "
                   "default 15m)")
      ->type_name("DURATION");
  unlock
      ->add_option("--max", options->max,
                   "lock it again after this long whatever happens "
                   "(default 8h)")
      ->type_name("DURATION");
  add_master_password(command, options->vault);
  return [options] { run_unlock(*options); };
}

CommandRun add_lock(CommandSetup& command) {
  auto options = std::make_shared<LockOptions>();
  CLI::App* lock = command.app;
  lock->add_option("VAULT", options->vault, "the vault file")->type_name("");
  return [options] { run_lock(*options); };
}

CommandRun add_agent(CommandSetup& command) {
  auto options = std::make_shared<AgentOptions>();
  CLI::App* agent = command.app;
  agent->add_flag("--status", options->status,
                  "list the unlocked vaults and their time left");
  agent
      ->add_option("--secret-service", options->secret_service,
                   "also serve this vault as the desktop's Secret Service "
                   "(org.freedesktop.secrets on the session bus)")
      ->envname("KESS_SECRET_SERVICE")
      ->type_name("VAULT");
  // The empty group keeps this option out of the help text.
  agent->add_option("--ready-fd", options->ready_fd)->group("");
  return [options] {
    // --status wins over the other options: no agent is started, and the Secret Service vault is
    // not looked at.
    if (options->status) {
      print_status();
      return;
    }
    AgentSettings settings;
    settings.socket_path = agent_socket_path();
    settings.ready_fd = options->ready_fd;
    if (!options->secret_service.empty()) {
      check_vault_readable(options->secret_service);
      settings.secret_service_vault = held_path_of(options->secret_service);
    }
    // run_agent reports its end as an exit code; anything but kExitOk is turned into a Failure
    // here, the way the other commands report theirs.
    int code = run_agent(settings);
    if (code != kExitOk) {
      throw Failure(code, "the agent stopped");
    }
  };
}

CommandRun add_status(CommandSetup& /*command*/) {
  return [] { print_status(); };
}

}  // namespace kess_cli
