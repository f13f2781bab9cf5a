/*
 * Both ends of the agent's Unix socket. connect_agent turns a path into a connected descriptor or
 * one of two ordinary answers, nobody there or a leftover socket, and throws Failure for other
 * errors. listen_agent binds the same path and, when the name is taken, uses connect_agent to tell
 * a running agent from a leftover before it removes the name and binds again.
 */
#include "agent/agent_socket.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "agent/socket_path.h"
#include "cli/errors.h"
#include "output/render.h"

namespace kess_cli {
namespace {

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero needs room too: with Linux's 108-byte sun_path, a path of 107 bytes
  // passes and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) {
    throw Failure(kExitUsage, "the agent's socket path " + for_terminal(path) +
                                  " is too long for a socket (" +
                                  std::to_string(sizeof address.sun_path - 1) +
                                  " bytes at most)");
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int new_socket() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    throw Failure(kExitIo, "cannot make a socket: " + file_error_text(errno));
  }
  return fd;
}

}  // namespace

Connection connect_agent(const std::string& path) {
  Connection connection;
  // The default Connection says kNoAgent and holds no descriptor.
  if (!check_socket_folder(path, false)) {
    return connection;
  }
  sockaddr_un address = address_of(path);
  connection.socket.reset(new_socket());
  // A Unix socket connects at once or not at all; EAGAIN is a full queue,
  // which a few tries outlast.
  for (int attempt = 0;; ++attempt) {
    if (connect(connection.socket.get(),
                reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == 0) {
      connection.reach = Reach::kConnected;
      return connection;
    }
    int error = errno;
    if (error == EINTR) {
      continue;
    }
    // 200 waits of 10 ms give a full queue about two seconds; after that EAGAIN ends in the
    // Failure below.
    if (error == EAGAIN && attempt < 200) {
      usleep(10000);
      continue;
    }
    // From here on no open descriptor goes back: only kConnected carries one.
    connection.socket.reset();
    if (error == ENOENT) {
      connection.reach = Reach::kNoAgent;
      return connection;
    }
    if (error == ECONNREFUSED) {
      connection.reach = Reach::kGone;
      return connection;
    }
    throw Failure(kExitIo, "cannot reach the agent at " + for_terminal(path) +
                               ": " + file_error_text(error));
  }
}

bool peer_of(int socket, Peer& peer) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // On false, peer keeps what it held before.
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return false;
  }
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  return true;
}

Descriptor listen_agent(const std::string& path) {
  check_socket_folder(path, true);
  sockaddr_un address = address_of(path);
  Descriptor listener(new_socket());
  // With a leftover socket, the first round fails with EADDRINUSE and unlinks the name, and the
  // second binds it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // bind creates the socket file under this mask, so group and others get no access. The mask
    // belongs to the whole process, so it is put back at once, after errno is saved.
    mode_t old_mask = umask(077);
    int bound =
        bind(listener.get(), reinterpret_cast<const sockaddr*>(&address),
             sizeof address);
    int error = errno;
    umask(old_mask);
    if (bound == 0) {
      if (listen(listener.get(), kAgentBacklog) != 0) {
        throw Failure(kExitIo, "cannot listen on " + for_terminal(path) + ": " +
                                   file_error_text(errno));
      }
      return listener;
    }
    if (error != EADDRINUSE) {
      throw Failure(kExitIo, "cannot listen on " + for_terminal(path) + ": " +
                                 file_error_text(error));
    }
    // A Failure from this probe passes through, so the name is removed only after kNoAgent or
    // kGone.
    Connection running = connect_agent(path);
    if (running.reach == Reach::kConnected) {
      Peer peer;
      std::string who = peer_of(running.socket.get(), peer)
                            ? "process " + std::to_string(peer.pid)
                            : "another process";
      throw Failure(kExitBusy, "an agent is already running at " +
                                   for_terminal(path) + " (" + who +
                                   "); kess agent --status shows it");
    }
    struct stat info {};
    // lstat does not follow a symbolic link, so a link at this path also counts as no socket and
    // stays.
    if (lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode)) {
      throw Failure(kExitIo, for_terminal(path) +
                                 " is not a socket; kess leaves it alone");
    }
    // The agent that made it is gone: its socket is only a name now.
    unlink(path.c_str());
  }
  throw Failure(kExitIo, "cannot listen on " + for_terminal(path) +
                             ": another agent keeps taking its place");
}

}  // namespace kess_cli
