// Where kess's agent listens, and the checks on its folder that come before
// every use of the socket: the folder is the only thing that keeps other
// users from the socket, so it must be this user's own real folder, closed
// to everyone else.
#ifndef KESS_PROGRAMS_KESS_AGENT_SOCKET_PATH_H_
#define KESS_PROGRAMS_KESS_AGENT_SOCKET_PATH_H_

#include <string>

namespace kess_cli {

// KESS_AGENT_SOCK when set, else $XDG_RUNTIME_DIR/kess/agent.sock, else
// /tmp/kess-UID/agent.sock.
std::string agent_socket_path();

// Refuses (kExitIo, saying what is wrong) a socket folder that is not a
// folder, is a symbolic link, belongs to another user or lets a group or
// others in. With |create|, a missing folder is made, mode 0700; without,
// a missing folder returns false (no agent can be there).
bool check_socket_folder(const std::string& socket_path, bool create);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_AGENT_SOCKET_PATH_H_
