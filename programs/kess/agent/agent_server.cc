/*
 * Holds unlocked vaults in memory and answers requests about them over a local socket. run_agent
 * prepares memory, signals, the optional Secret Service and the listener, then loops: lock what
 * has expired, wait, accept one client and serve it until it leaves. Because clients are served
 * one after another on a single thread, the map of vaults needs no mutex and a session may keep a
 * plain pointer into it. A client attaches to a vault, works on the copy in memory and commits;
 * changes left uncommitted when it goes are dropped by reading the file again.
 */
#include "agent/agent_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/agent_socket.h"
#include "agent/held_vault.h"
#include "agent/messages.h"
#include "agent/protocol.h"
#include "agent/requests.h"
#include "agent/wire.h"
#include "cli/errors.h"
#include "output/render.h"
#include "secret_service/provider.h"
#include "sys/io.h"

namespace kess_cli {
namespace {

// Zero means keep running. The handler does nothing but store the signal's number here, in the
// type C lets a handler write; the main loop does the logging and locking.
volatile sig_atomic_t g_stop_signal = 0;

// A vault that the Secret Service's prompt unlocks is held as long as kess
// unlock holds one by default (15m unused, 8h at most).
constexpr int64_t kUnlockIdleSeconds = 15 * 60;
constexpr int64_t kUnlockMostSeconds = 8 * 3600;

void note_signal(int signal_number) { g_stop_signal = signal_number; }

// One line on standard error, the supervisor's journal or the log beside
// the socket. Never a secret: paths, peers and what went wrong.
void log_line(const std::string& line) {
  std::string text = "kess agent: " + message_for_terminal(line) + "\n";
  (void)write_all(STDERR_FILENO, text);
}

// All of the agent's memory locked where the limit allows it. Sanitizers
// map terabytes of shadow memory, which no limit allows.
std::string lock_all_memory() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESS_AGENT_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(KESS_AGENT_SANITIZED)
  return "secret pages locked (mlockall is not used under a sanitizer)";
#else
  struct rlimit limit {};
  bool unlimited =
      getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
  // Past a finite limit, MCL_FUTURE would make the allocation that opens a
  // large vault fail; root's limit does not bind it.
  // MCL_ONFAULT: a page is locked once it is used, so that room the library
  // reserves for entries yet to come is not made resident in advance.
  if ((unlimited || geteuid() == 0) &&
      mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) {
    return "all memory locked (mlockall)";
  }
  // Reached both when mlockall was not tried and when it failed. An ordinary user with a limit of
  // 8388608 skips the call and gets that number in the note, which goes to the log and to status
  // replies.
  return "secret pages locked (mlockall refused: RLIMIT_MEMLOCK is " +
         (unlimited ? std::string("unlimited")
                    : std::to_string(limit.rlim_cur) + " bytes") +
         ")";
#endif
}

// The listening socket a supervisor handed over (LISTEN_FDS), or -1.
int inherited_listener() {
  const char* pid = getenv("LISTEN_PID");
  const char* fds = getenv("LISTEN_FDS");
  // The variables pass on to child processes, so LISTEN_PID must name this very process; otherwise
  // descriptor 3 may be something unrelated.
  if (pid == nullptr || fds == nullptr ||
      strtol(pid, nullptr, 10) != static_cast<long>(getpid()) ||
      strtol(fds, nullptr, 10) < 1) {
    return -1;
  }
  // Removed so that no program started from here takes the socket for its own.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  constexpr int kFirstListenFd = 3;
  // Non-blocking, because a client can vanish between ppoll and accept4, and a blocking accept
  // would then stall the expiry of vaults.
  int flags = fcntl(kFirstListenFd, F_GETFL);
  if (flags < 0 || fcntl(kFirstListenFd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(kFirstListenFd, F_SETFD, FD_CLOEXEC) != 0) {
    return -1;
  }
  return kFirstListenFd;
}

// Owns the held vaults, keyed by path, for both socket clients and the Secret Service. Erasing a
// map entry destroys its HeldVault, so no pointer obtained from use or stored in a Session may be
// followed after that.
class Agent : public VaultKeeper {
 public:
  explicit Agent(std::string memory_note)
      : memory_note_(std::move(memory_note)) {}

  void serve(int fd);
  // Locks what has expired; the soonest time anything will.
  AgentClock::time_point expire(AgentClock::time_point now);
  void lock_all() { vaults_.clear(); }
  bool holds_any() const { return !vaults_.empty(); }
  // Tells an agent still waiting for its first vault from one whose vaults have all been locked
  // again; the main loop ends the second kind.
  bool ever_held() const { return ever_held_; }

  // What the Secret Service reaches of the vaults.
  HeldVault* use(const std::string& path) override;
  bool holds(const std::string& path) const override {
    return vaults_.count(path) > 0;
  }
  void unlock(const std::string& path, Secret password) override;
  void lock(const std::string& path, const std::string& why) override;

 private:
  // What one connection has done so far. The attached vault belongs to the map; changed is set by
  // a successful add, update or delete and cleared by a commit to the vault's own path.
  struct Session {
    HeldVault* attached = nullptr;
    bool changed = false;
  };
  // Answers one request; false drops the connection.
  bool answer(int fd, Request& request, Session& session,
              IoClock::time_point deadline);
  bool vault_operation(int fd, Request& request, Session& session,
                       IoClock::time_point deadline);
  void end_session(Session& session);

  std::string memory_note_;
  std::map<std::string, std::unique_ptr<HeldVault>> vaults_;
  bool ever_held_ = false;
};

// Closes |file| on a thread of its own, so that the next client does not
// wait while the kernel frees the pages of a replaced vault; here, should no
// thread start.
void close_aside(Descriptor file) {
  try {
    // The lambda owns the descriptor. If the thread cannot start, destroying the lambda releases
    // it on this thread, so the exception needs no handling.
    std::thread([held = std::move(file)]() mutable {
      (void)held.close_now();
    }).detach();
  } catch (const std::system_error&) {
  }
}

// Every successful reply begins with this kind byte, which AgentClient::call reads first to tell a
// result from a failure.
MessageWriter ok_reply() {
  MessageWriter reply;
  reply.u8(static_cast<uint8_t>(ReplyKind::kOk));
  return reply;
}

// The path is logged after the erase, so it must not refer to the map's key or to a string inside
// the vault being destroyed; callers holding only such a reference copy it first.
void Agent::lock(const std::string& path, const std::string& why) {
  if (vaults_.erase(path) > 0) {
    log_line("locked " + path + " (" + why + ")");
  }
}

// Compares the held vault with its file before handing it out. Null means it is not held, or that
// it was locked just now because the file could not be read or no longer opens. Only a successful
// use restarts the idle time.
HeldVault* Agent::use(const std::string& path) {
  auto found = vaults_.find(path);
  if (found == vaults_.end()) {
    return nullptr;
  }
  HeldVault& held = *found->second;
  try {
    HeldVault::Fresh fresh = held.refresh();
    if (fresh == HeldVault::Fresh::kReadAgain) {
      log_line("read " + path + " again: another program saved it");
    } else if (fresh == HeldVault::Fresh::kLocked) {
      lock(path, "its master password no longer opens it");
      return nullptr;
    }
  } catch (const Failure& failure) {
    lock(path, failure.what());
    return nullptr;
  }
  held.touch(AgentClock::now());
  return &held;
}

void Agent::unlock(const std::string& path, Secret password) {
  // The old vault goes first, so a failed attempt leaves the path locked even if it was held
  // before.
  vaults_.erase(path);
  // The slot stays null until the vault has opened. expire and the status reply follow every
  // pointer in the map, so the handler below must remove the slot before passing the exception on.
  vaults_[path] = nullptr;
  try {
    vaults_[path] = std::make_unique<HeldVault>(
        path, std::move(password), std::chrono::seconds(kUnlockIdleSeconds),
        std::chrono::seconds(kUnlockMostSeconds));
  } catch (...) {
    vaults_.erase(path);
    throw;
  }
  ever_held_ = true;
  log_line("unlocked " + path + " (the Secret Service's prompt)");
}

// An expiry equal to now counts as past. With now at 100 and expiries at 90, 100 and 130, the
// first two are locked and 130 is returned; with nothing left the result is time_point::max().
// Each line is logged before its erase, which destroys the key.
AgentClock::time_point Agent::expire(AgentClock::time_point now) {
  AgentClock::time_point soonest = AgentClock::time_point::max();
  for (auto it = vaults_.begin(); it != vaults_.end();) {
    AgentClock::time_point end = it->second->expiry();
    if (end <= now) {
      log_line("locked " + it->first + " (its time is up)");
      it = vaults_.erase(it);
    } else {
      soonest = std::min(soonest, end);
      ++it;
    }
  }
  return soonest;
}

void Agent::end_session(Session& session) {
  if (session.attached == nullptr || !session.changed) {
    return;
  }
  // The client went without a commit: what it changed is dropped.
  HeldVault* held = session.attached;
  // A copy, because lock destroys the vault that owns the original.
  std::string path = held->path();
  try {
    if (held->reread()) {
      return;
    }
    lock(path, "its master password no longer opens it");
  } catch (const Failure& failure) {
    lock(path, failure.what());
  }
}

// Serves one connection to its end. Each request gets a fresh deadline, which also covers its
// reply, so a silent client cannot keep the single thread from the others for good. Each break
// from the loop leads to end_session, where uncommitted changes are dropped.
void Agent::serve(int fd) {
  Peer peer;
  // Only processes of the agent's own user are served, whatever the permissions on the socket
  // would let through.
  if (!peer_of(fd, peer) || peer.uid != getuid()) {
    log_line("refused a connection from user " + std::to_string(peer.uid) +
             " (process " + std::to_string(peer.pid) + ")");
    return;
  }
  Session session;
  for (;;) {
    auto deadline = IoClock::now() + std::chrono::seconds(kAgentIdleSeconds);
    Secret payload;
    Received received =
        receive_message(fd, payload, kMaxRequestBytes, deadline);
    if (received != Received::kMessage) {
      if (received == Received::kTimedOut) {
        log_line("dropped process " + std::to_string(peer.pid) +
                 ": no whole request within " +
                 std::to_string(kAgentIdleSeconds) + " seconds");
      } else if (received == Received::kBroken) {
        log_line("dropped process " + std::to_string(peer.pid) +
                 ": a broken or oversized message");
      }
      break;
    }
    bool go_on = false;
    try {
      Request request = parse_request(payload.view());
      // Nothing in the request may point into the payload, which is gone from here on.
      payload = Secret();  // a password or a record, no longer needed
      go_on = answer(fd, request, session, deadline);
    } catch (const WireError& error) {
      log_line("dropped process " + std::to_string(peer.pid) +
               ": a malformed message (" + error.what() + ")");
    }
    if (!go_on) {
      break;
    }
  }
  end_session(session);
}

bool Agent::answer(int fd, Request& request, Session& session,
                   IoClock::time_point deadline) {
  MessageWriter reply = ok_reply();
  bool managing = request.op == Op::kStatus || request.op == Op::kUnlock ||
                  request.op == Op::kLock || request.op == Op::kAttach;
  // These requests can destroy vaults or change which one is attached. Refusing them on an
  // attached connection keeps the session's pointer valid.
  if (managing && session.attached != nullptr) {
    throw WireError("a request that does not belong on a vault's connection");
  }
  switch (request.op) {
    // The client reads these fields in the same order: process id, memory note, number of vaults,
    // then path, idle time left and absolute time left for each vault.
    case Op::kStatus: {
      auto now = AgentClock::now();
      reply.u32(static_cast<uint32_t>(getpid()));
      reply.text(memory_note_);
      reply.u32(static_cast<uint32_t>(vaults_.size()));
      for (const auto& [path, held] : vaults_) {
        reply.text(path);
        reply.i64(held->idle_left(now).count());
        reply.i64(held->absolute_left(now).count());
      }
      break;
    }
    case Op::kUnlock: {
      const std::string& path = request.path;
      vaults_.erase(path);  // a second unlock starts afresh
      try {
        vaults_[path] = std::make_unique<HeldVault>(
            path, std::move(request.password),
            std::chrono::seconds(request.idle_seconds),
            std::chrono::seconds(request.absolute_seconds));
        ever_held_ = true;
        log_line("unlocked " + path);
      } catch (const Failure& failure) {
        vaults_.erase(path);
        // Starts again with an empty message: the old one already begins with the ok byte, and a
        // failure needs its own kind in that place.
        reply = MessageWriter();
        put_failure(reply, failure);
      }
      break;
    }
    // An empty path locks every vault. The reply is the number locked, so naming a vault that is
    // not held gives 0 and is no failure.
    case Op::kLock: {
      uint32_t locked = 0;
      if (request.path.empty()) {
        locked = static_cast<uint32_t>(vaults_.size());
        lock_all();
        log_line("locked every vault (kess lock)");
      } else if (vaults_.count(request.path) > 0) {
        lock(request.path, "kess lock");
        locked = 1;
      }
      reply.u32(locked);
      break;
    }
    case Op::kAttach: {
      const std::string& path = request.path;
      auto found = vaults_.find(path);
      // Not being held is an ordinary answer, sent as a state inside an ok reply. The session gets
      // its pointer only in the kHeld case, after the vault has been brought up to date with its
      // file.
      AttachState state = AttachState::kNotHeld;
      if (found != vaults_.end()) {
        HeldVault& held = *found->second;
        try {
          HeldVault::Fresh fresh = held.refresh();
          if (fresh == HeldVault::Fresh::kReadAgain) {
            log_line("read " + path + " again: another program saved it");
          }
          if (fresh != HeldVault::Fresh::kLocked) {
            state = AttachState::kHeld;
            held.touch(AgentClock::now());
            session.attached = &held;
          } else {
            lock(path, "its master password no longer opens it");
            state = AttachState::kLockedNow;
          }
        } catch (const Failure& failure) {
          lock(path, failure.what());
          reply = MessageWriter();
          put_failure(reply, failure);
          // Sent from here, since the code after this block would append a state byte to the
          // failure.
          return send_message(fd, reply, deadline);
        }
      }
      reply.u8(static_cast<uint8_t>(state));
      break;
    }
    default:
      if (session.attached == nullptr) {
        throw WireError("a vault operation before attach");
      }
      // Working on a vault counts as use, so its idle time restarts with each operation and not
      // just at attach.
      session.attached->touch(AgentClock::now());
      try {
        // A Failure or a lack of memory becomes a reply and the connection goes on; a WireError
        // passes through to serve, which drops the client.
        return vault_operation(fd, request, session, deadline);
      } catch (const Failure& failure) {
        reply = MessageWriter();
        put_failure(reply, failure);
      } catch (const std::bad_alloc&) {
        reply = MessageWriter();
        put_failure(reply,
                    Failure(kExitNoMemory, "the agent is out of memory"));
      }
      break;
  }
  return send_message(fd, reply, deadline);
}

template <typename Record>
bool send_records(int fd, IoClock::time_point deadline, kess_status status,
                  const LibraryArray<Record>& records) {
  MessageWriter first = ok_reply();
  // The status travels as its unsigned 32-bit pattern: KESS_ERR_NOMEM, -7, is sent as 4294967289
  // and must be cast back to a signed value.
  first.u32(static_cast<uint32_t>(status));
  // A failed basic listing may have stored a count without an array, so the count is taken from
  // the records only on success.
  first.u32(static_cast<uint32_t>(status == KESS_OK ? records.size() : 0));
  ItemSender sender(fd, deadline, std::move(first));
  if (status == KESS_OK) {
    for (const Record& record : records) {
      // Records go out as raw bytes, 6712 for a basic one and 43608 for a full one, so both ends
      // must agree on the library's layout.
      sender.next_item().fixed(&record, sizeof record);
    }
  }
  return sender.finish();
}

// Needs an attached session. A library status is part of an ok reply for the client to interpret,
// while a thrown Failure is turned into a failure reply by answer.
bool Agent::vault_operation(int fd, Request& request, Session& session,
                            IoClock::time_point deadline) {
  HeldVault& held = *session.attached;
  Vault& vault = held.vault();
  MessageWriter reply = ok_reply();
  switch (request.op) {
    case Op::kGetEntriesBasic: {
      BasicEntryList records;
      kess_status status =
          vault.get_entries_basic(records.out_entries(), records.out_count());
      return send_records(fd, deadline, status, records);
    }
    case Op::kGetEntries: {
      EntryList records;
      kess_status status =
          vault.get_entries(records.out_entries(), records.out_count());
      return send_records(fd, deadline, status, records);
    }
    case Op::kGetEntry: {
      EntryBox entry = new_entry();
      kess_status status = vault.get_entry(request.id.data(), entry.get());
      reply.u32(static_cast<uint32_t>(status));
      // The record follows only on success; the client must read the status before expecting one.
      if (status == KESS_OK) {
        reply.fixed(entry.get(), sizeof(kess_entry));
      }
      break;
    }
    case Op::kAddEntry:
    case Op::kUpdateEntry:
    case Op::kDeleteEntry: {
      kess_status status = request.op == Op::kAddEntry
                               ? vault.add_entry(*request.entry)
                           : request.op == Op::kUpdateEntry
                               ? vault.update_entry(*request.entry)
                               : vault.delete_entry(request.id.data());
      if (status == KESS_OK) {
        // Set before the held vault is told, so that if one of the calls below throws, the end of
        // the session still reads the file again.
        session.changed = true;
        if (request.op == Op::kAddEntry) {
          held.added(*request.entry);
        } else if (request.op == Op::kUpdateEntry) {
          held.updated(*request.entry);
        } else {
          held.deleted(request.id.data());
        }
      }
      reply.u32(static_cast<uint32_t>(status));
      break;
    }
    case Op::kFind: {
      EntryBox entry = held.find(request.given, request.trash,
                                 request.to_change ? &request.path : nullptr);
      reply.fixed(entry.get(), sizeof(kess_entry));
      break;
    }
    case Op::kListing: {
      // Declared outside the condition because the view below may point into it until the write
      // has finished. Without a search the held vault supplies the reply; both forms are framed
      // already and so are written as they are.
      std::optional<Secret> searched;
      if (request.query.search) {
        searched = framed_listing_reply(build_listing(vault, request.query));
      }
      std::string_view framed =
          searched ? searched->view() : held.listing_reply().view();
      return write_all(fd, framed, deadline).done();
    }
    case Op::kTitleHolders: {
      std::vector<TitleHolder> holders =
          held.title_holders(request.title, request.except);
      // The count goes into the first message, ahead of the id and name pairs, so the client knows
      // how many to read.
      reply.u32(static_cast<uint32_t>(holders.size()));
      ItemSender sender(fd, deadline, std::move(reply));
      for (const TitleHolder& holder : holders) {
        MessageWriter& item = sender.next_item();
        item.text(holder.id);
        item.text(holder.name);
      }
      return sender.finish();
    }
    case Op::kEntryCount:
      reply.u32(static_cast<uint32_t>(held.entry_count()));
      break;
    case Op::kCommit:
      if (request.path == held.path()) {
        Descriptor replaced = held.commit();
        // Reached only when the commit succeeded. After a failed one the flag stays set, and the
        // changes are dropped when the client leaves.
        session.changed = false;
        log_line("saved " + request.path);
        // The client gets its answer before the replaced file is released, which can take a while
        // for a large vault.
        bool sent = send_message(fd, reply, deadline);
        close_aside(std::move(replaced));
        return sent;
      } else {
        // A copy elsewhere (git's merge driver's file): saved as asked,
        // while the vault held stays as it is on disk.
        save_vault(vault, request.path);
      }
      break;
    case Op::kNewPassword: {
      bool taken = false;
      try {
        taken = held.take_password(std::move(request.password));
      } catch (const Failure&) {
      }
      if (!taken) {
        // Order matters: the path is copied and the session detached before lock destroys the
        // vault. Otherwise end_session would follow a dangling pointer, and the message below
        // would have no path to name.
        std::string path = held.path();
        session.attached = nullptr;
        lock(path, "the new master password does not open it");
        throw Failure(kExitCrypto, "the agent could not read " +
                                       for_terminal(path) +
                                       " with its new master password and "
                                       "locked it; kess unlock unlocks it");
      }
      log_line("took the new master password of " + held.path());
      break;
    }
    default:
      throw WireError("a request that does not belong on a vault's connection");
  }
  return send_message(fd, reply, deadline);
}

}  // namespace

int run_agent(const AgentSettings& settings) {
  // Nothing is read from a terminal or written to one: what the agent has
  // to say goes to its log, standard error.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    (void)dup2(null, STDIN_FILENO);
    (void)dup2(null, STDOUT_FILENO);
    // If one of the standard descriptors was closed at the start, open may have returned that very
    // number; closing it would undo the redirection.
    if (null > STDERR_FILENO) {
      close(null);
    }
  }
  std::string memory_note = lock_all_memory();
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    sigaddset(&stop_signals, signal_number);
  }
  sigset_t waiting_mask;
  // The stop signals stay blocked except inside ppoll, which swaps in the earlier mask. One that
  // arrives after the loop's test stays pending and interrupts the wait, and one that arrives
  // during serve takes effect once that client is done.
  sigprocmask(SIG_BLOCK, &stop_signals, &waiting_mask);
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    sigaction(signal_number, &action, nullptr);
  }
  // A client that closes early then shows up as a failed write and does not end the agent.
  signal(SIGPIPE, SIG_IGN);

  // The bus name is taken before the socket: a refusal leaves nothing
  // behind.
  Agent agent(memory_note);
  // Declared after the agent it refers to, and so destroyed before it.
  std::optional<SecretService> secret_service;
  if (!settings.secret_service_vault.empty()) {
    secret_service.emplace(settings.secret_service_vault, agent);
  }

  int inherited = inherited_listener();
  // Only a socket made here is watched and unlinked at the end; an inherited one belongs to the
  // supervisor.
  bool own_socket = inherited < 0;
  Descriptor listener(inherited);
  if (own_socket) {
    listener = listen_agent(settings.socket_path);
  }
  // Written only once the socket listens: start_agent returns on this byte, and its caller may
  // connect at once.
  if (settings.ready_fd >= 0) {
    (void)write_all(settings.ready_fd, "1");
    close(settings.ready_fd);
  }
  log_line("listening on " + settings.socket_path + "; " + memory_note);
  if (secret_service) {
    log_line("serving " + settings.secret_service_vault +
             " as the Secret Service (org.freedesktop.secrets)");
  }

  bool detached = settings.ready_fd >= 0;
  bool served = false;
  struct stat bound {};
  // Remembers which file the socket is. Inode 0 marks that it could not be read and switches off
  // the check in the loop.
  if (own_socket && lstat(settings.socket_path.c_str(), &bound) != 0) {
    bound.st_ino = 0;
  }
  while (g_stop_signal == 0) {
    // With its socket removed or replaced, no client can reach this agent
    // any more: it locks everything and ends.
    struct stat now_bound {};
    if (own_socket && bound.st_ino != 0 &&
        (lstat(settings.socket_path.c_str(), &now_bound) != 0 ||
         now_bound.st_ino != bound.st_ino ||
         now_bound.st_dev != bound.st_dev)) {
      log_line("its socket " + settings.socket_path + " is gone");
      // Keeps the clean-up below from unlinking a socket that another agent has since put at the
      // same path.
      own_socket = false;  // another agent's now, or nobody's
      break;
    }
    auto now = AgentClock::now();
    AgentClock::time_point next = agent.expire(now);
    // With nothing held, the agent ends if it held a vault before, or if a command started it and
    // a client has come and gone. One started by other means waits for its first unlock, and one
    // offering the Secret Service stays so that it can prompt.
    if (!secret_service && !agent.holds_any() &&
        (agent.ever_held() || (detached && served))) {
      break;
    }
    // Slot 0 is the listener; the Secret Service fills the slots after it, at most kMostWaits of
    // them.
    pollfd wait[1 + SecretService::kMostWaits] = {{listener.get(), POLLIN, 0}};
    nfds_t waits = 1;
    timespec timeout{1, 0};
    if (next != AgentClock::time_point::max()) {
      // Rounded up so that the wait does not end just short of the expiry and spin. With 250.3 ms
      // left it becomes 251 ms, or 251000000 ns. From one second upwards the default of one second
      // stands, so that the socket check above comes round regularly.
      auto until = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      if (until < std::chrono::seconds(1)) {
        timeout = {0, static_cast<long>(until.count()) * 1000000L};
      }
    }
    if (secret_service) {
      waits += secret_service->wait_for(&wait[1]);
      timeout = secret_service->timeout(timeout);
    }
    int ready = ppoll(wait, waits, &timeout, &waiting_mask);
    // Called whatever ppoll returned, so the bus side gets its turn after timeouts and signals
    // too.
    if (secret_service && !secret_service->serve()) {
      log_line("the session bus connection ended");
      break;
    }
    if (ready <= 0 || (wait[0].revents & POLLIN) == 0) {
      continue;  // a timer, a signal, EINTR, or the bus
    }
    // On Linux an accepted socket does not take over the listener's flags, so both are asked for
    // again; non-blocking mode lets the deadlines in serve hold against a stalled client.
    Descriptor client(accept4(listener.get(), nullptr, nullptr,
                              SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.get() < 0) {
      continue;
    }
    agent.serve(client.get());
    served = true;
  }
  if (g_stop_signal != 0) {
    log_line("locking every vault on signal " + std::to_string(g_stop_signal));
  }
  agent.lock_all();
  if (own_socket) {
    unlink(settings.socket_path.c_str());
  }
  log_line("stopped");
  return kExitOk;
}

}  // namespace kess_cli
