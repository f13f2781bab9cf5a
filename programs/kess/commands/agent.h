// kess unlock, lock, agent and status: the agent that holds vaults open so
// that commands need no master password while it does.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_AGENT_H_
#define KESS_PROGRAMS_KESS_COMMANDS_AGENT_H_

#include <stdint.h>

#include <string>

#include "cli/options.h"

namespace kess_cli {

struct UnlockOptions {
  VaultOptions vault;
  std::string timeout = "15m";  // locked again after this long unused
  std::string max = "8h";       // and after this long whatever happens
};

struct LockOptions {
  std::string vault;  // empty: every vault
};

struct AgentOptions {
  bool status = false;
  int ready_fd = -1;
  std::string secret_service;  // --secret-service VAULT
};

CommandRun add_unlock(CommandSetup& command);
CommandRun add_lock(CommandSetup& command);
CommandRun add_agent(CommandSetup& command);
CommandRun add_status(CommandSetup& command);

// "90s", "15m", "8h" in seconds; refused (kExitUsage) otherwise.
int64_t parse_duration(const std::string& text);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_AGENT_H_
