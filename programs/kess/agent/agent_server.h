// The agent: a process that holds vaults open after kess unlock and answers
// the vault operations of every kess command through its socket, one
// connection at a time.
#ifndef KESS_PROGRAMS_KESS_AGENT_AGENT_SERVER_H_
#define KESS_PROGRAMS_KESS_AGENT_AGENT_SERVER_H_

#include <string>

namespace kess_cli {

struct AgentSettings {
  std::string socket_path;
  // Started by kess unlock: it writes one byte to this descriptor once it
  // listens, and ends as soon as it holds no vault. -1: in the foreground.
  int ready_fd = -1;
  // A vault (a real path) that the agent also serves as the Secret Service
  // on the session bus; "" for none. The agent then runs until stopped,
  // whether it holds a vault or not.
  std::string secret_service_vault;
};

// Serves until a signal (SIGTERM, SIGHUP, SIGINT) or, once it has held a
// vault, until it holds none; then wipes everything and removes its socket
// (unless a supervisor handed the socket over). Returns the exit code.
int run_agent(const AgentSettings& settings);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_AGENT_AGENT_SERVER_H_
