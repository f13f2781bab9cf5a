// The agent's Unix socket: connecting to it, listening on it, and who is on
// the other end of a connection.
#ifndef KESS_PROGRAMS_KESS_AGENT_AGENT_SOCKET_H_
#define KESS_PROGRAMS_KESS_AGENT_AGENT_SOCKET_H_

#include <sys/types.h>

#include <string>

#include "sys/file_util.h"

namespace kess_cli {

// Room for this many clients at once in the queue while the agent serves
// one; a client past them sees its connect refused for a moment.
constexpr int kAgentBacklog = 64;

enum class Reach {
  kConnected,
  kNoAgent,  // no socket there
  kGone,     // a socket that no agent answers: a killed agent left it
};

struct Connection {
  Reach reach = Reach::kNoAgent;
  Descriptor socket{-1};
};

// Connects to the agent at |path| (non-blocking, close-on-exec) after
// checking its folder. A folder that is missing means no agent.
Connection connect_agent(const std::string& path);

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};
// The process at the other end of |socket|, as the kernel saw it connect.
bool peer_of(int socket, Peer& peer);

// Listens at |path|, its folder made or checked first. A socket left by an
// agent that is gone is replaced; one that an agent answers is refused,
// naming that agent's process.
Descriptor listen_agent(const std::string& path);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_AGENT_AGENT_SOCKET_H_
