/*
 * Carries a command's requests to the agent over one socket, and starts an agent when told to.
 * connect yields a client only when the socket was reached; call then sends a request, waits for
 * the reply and either returns a reader over it or throws. A deadline set at the start of a call
 * bounds both directions. start_agent forks and runs this same program as the agent, with a pipe
 * between the two: one byte means it is ready, a closed pipe means it is not.
 */
#include "agent/agent_client.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "agent/protocol.h"
#include "agent/socket_path.h"
#include "cli/errors.h"
#include "output/render.h"
#include "sys/file_util.h"
#include "sys/io.h"

namespace kess_cli {

std::optional<AgentClient> AgentClient::connect(const std::string& socket_path,
                                                Reach& reach) {
  Connection connection = connect_agent(socket_path);
  reach = connection.reach;
  if (reach != Reach::kConnected) {
    return std::nullopt;
  }
  return AgentClient(socket_path, std::move(connection.socket));
}

void AgentClient::broken(const std::string& why) const {
  throw Failure(kExitIo, "the agent at " + for_terminal(path_) + " " + why +
                             "; kess --no-agent works without it");
}

void AgentClient::malformed(const WireError& error) const {
  broken(std::string("sent a malformed reply (") + error.what() + ")");
}

// The caller owns the payload because the returned reader is built over its bytes: keep the
// payload alive and unchanged while reading.
MessageReader AgentClient::call(MessageWriter& request, Secret& payload) {
  // Sending and receiving share this one deadline, so a slow send leaves less time for the reply.
  // It stays in the member for replies that go on in further messages.
  deadline_ = IoClock::now() + std::chrono::seconds(kClientReplySeconds);
  // A closed connection must not end this process with SIGPIPE.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // The disposition belongs to the whole process, so it is put back straight after the send; the
  // command's own output keeps whatever SIGPIPE behaviour it had.
  sigaction(SIGPIPE, &ignore, &before);
  bool sent = send_message(socket_.get(), request, deadline_);
  sigaction(SIGPIPE, &before, nullptr);
  if (!sent) {
    broken("stopped taking requests");
  }
  Received received =
      receive_message(socket_.get(), payload, kMaxReplyBytes, deadline_);
  if (received == Received::kTimedOut) {
    broken("did not answer within " + std::to_string(kClientReplySeconds) +
           " seconds");
  }
  if (received != Received::kMessage) {
    broken("closed the connection");
  }
  MessageReader reply(payload.view());
  try {
    uint8_t kind = reply.u8();
    if (kind == static_cast<uint8_t>(ReplyKind::kFailure)) {
      uint32_t code = reply.u32();
      std::string message(reply.bytes(kMaxReplyBytes));
      reply.finish();
      throw Failure(static_cast<int>(code), message);
    }
    if (kind != static_cast<uint8_t>(ReplyKind::kOk)) {
      throw WireError("a reply of an unknown kind");
    }
  } catch (const WireError& error) {
    malformed(error);
  }
  return reply;
}

std::string held_path_of(const std::string& vault) {
  // With a null buffer realpath allocates the result, hence the free below. It fails for a file
  // that does not exist, so a vault must be on disk to have a held name.
  char* real = realpath(vault.c_str(), nullptr);
  if (real == nullptr) {
    throw Failure(kExitIo, for_terminal(vault) + ": " + file_error_text(errno));
  }
  std::string path(real);
  free(real);
  return path;
}

void AgentClient::call_plain(MessageWriter& request) {
  Secret payload;
  MessageReader reply = call(request, payload);
  if (!reply.at_end()) {
    broken("sent a malformed reply (bytes after its end)");
  }
}

void start_agent(const std::string& socket_path) {
  // Its log goes beside its socket, in the folder it is about to check.
  check_socket_folder(socket_path, true);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw Failure(kExitIo, "cannot start the agent: " + file_error_text(errno));
  }
  Descriptor ready(ends[0]);
  Descriptor notify(ends[1]);
  std::string log = folder_of(socket_path) + "/agent.log";
  pid_t child = fork();
  if (child < 0) {
    throw Failure(kExitIo, "cannot start the agent: " + file_error_text(errno));
  }
  if (child == 0) {
    // The agent keeps none of this command's descriptors: the terminal and
    // the pipes of whoever ran kess unlock would stay open as long as it.
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Should the log not open, standard error goes to /dev/null and the agent starts all the same.
    int log_fd =
        open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 ||
        dup2(null, STDOUT_FILENO) < 0 ||
        dup2(log_fd >= 0 ? log_fd : null, STDERR_FILENO) < 0 ||
        dup2(notify.get(), 3) < 0) {
      _exit(127);
    }
    // Runs after the dup2 calls, since their sources may lie in the range being closed. Descriptor
    // 3, the pipe's write end, survives for --ready-fd.
    close_range(4, ~0U, 0);
    char* const argv[] = {const_cast<char*>("kess"), const_cast<char*>("agent"),
                          const_cast<char*>("--ready-fd"),
                          const_cast<char*>("3"), nullptr};
    execv("/proc/self/exe", argv);
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and closes the pipe, which ends the parent's wait.
    _exit(127);
  }
  // While the parent held a write end of its own, a child that died would never show as end of
  // file, and the read below would last its full time.
  notify.close_now();
  char byte = 0;
  IoResult read =
      read_exact(ready.get(), &byte, 1,
                 IoClock::now() + std::chrono::seconds(kAgentIdleSeconds));
  if (!read.done()) {
    // It refused (another agent was quicker) or failed; either way its log
    // says why, and a running agent is found by the next connect.
    int status = 0;
    // Zero means the child is still running without having reported, so it is told to stop; one
    // that has already ended is reaped by this call.
    if (waitpid(child, &status, WNOHANG) == 0) {
      kill(child, SIGTERM);
    }
    Reach reach = Reach::kNoAgent;
    if (AgentClient::connect(socket_path, reach)) {
      return;
    }
    throw Failure(kExitIo,
                  "the agent did not start; its log is " + for_terminal(log));
  }
}

}  // namespace kess_cli
