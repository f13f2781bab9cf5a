// A command's connection to the agent: one request at a time, each reply
// bounded in size and in time, a failure the agent reports thrown here as
// the same Failure.
#ifndef KESS_PROGRAMS_KESS_AGENT_AGENT_CLIENT_H_
#define KESS_PROGRAMS_KESS_AGENT_AGENT_CLIENT_H_

#include <optional>
#include <string>

#include "agent/agent_socket.h"
#include "agent/wire.h"
#include "secrets/secret.h"

namespace kess_cli {

class AgentClient {
 public:
  // Connected, or empty with |reach| saying why not.
  static std::optional<AgentClient> connect(const std::string& socket_path,
                                            Reach& reach);
  AgentClient(AgentClient&&) = default;
  AgentClient& operator=(AgentClient&&) = default;

  // Sends |request| and receives the first message of its reply into
  // |payload|; the reader it returns is past the reply's kind. Throws the
  // agent's Failure, or kExitIo when the agent does not answer in time or
  // breaks the rules.
  MessageReader call(MessageWriter& request, Secret& payload);
  // call() for a request whose reply carries nothing.
  void call_plain(MessageWriter& request);
  // For a reply in several messages, the time by which all must be in.
  IoClock::time_point deadline() const { return deadline_; }
  int fd() const { return socket_.get(); }
  [[noreturn]] void broken(const std::string& why) const;
  [[noreturn]] void malformed(const WireError& error) const;

 private:
  AgentClient(std::string path, Descriptor socket)
      : path_(std::move(path)), socket_(std::move(socket)) {}
  std::string path_;
  Descriptor socket_;
  IoClock::time_point deadline_{};
};

// The name under which the agent holds |vault|: its real path, every link
// resolved, so that each file has one name whatever path reaches it.
std::string held_path_of(const std::string& vault);

// Starts a detached agent on |socket_path| and waits until it listens.
void start_agent(const std::string& socket_path);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_AGENT_AGENT_CLIENT_H_
