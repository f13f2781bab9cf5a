// What kess asks its agent and how the agent answers: one request per
// message, each answered by one reply, or by several parts and a reply for
// a listing too long for one message.
//
// A connection either manages the agent (status, unlock, lock) or works on
// one vault: kAttach names the vault first, and every vault operation after
// it applies to that vault's open handle. Changes a connection makes are
// kept only by its kCommit; a connection that closes without one has them
// dropped (the agent reads the file again).
#ifndef KESS_PROGRAMS_KESS_AGENT_PROTOCOL_H_
#define KESS_PROGRAMS_KESS_AGENT_PROTOCOL_H_

#include <stddef.h>
#include <stdint.h>

namespace kess_cli {

enum class Op : uint8_t {
  kStatus = 1,  // -> pid, memory note, count, then per vault: path, idle
                //    seconds left, absolute seconds left
  kUnlock = 2,  // path, password, idle seconds, absolute seconds
  kLock = 3,    // path ("" for every vault) -> how many were locked
  kAttach = 4,  // path -> held (u8); then 0: not held, 1: held, 2: locked
                //    now because its password no longer opens the file
  kGetEntriesBasic = 10,  // -> count, records (in parts)
  kGetEntry = 11,         // id -> record
  kGetEntries = 12,       // -> count, records (in parts)
  kAddEntry = 13,         // record
  kUpdateEntry = 14,      // record
  kDeleteEntry = 15,      // id
  kFind = 16,             // given, trash, to change -> record
  kListing = 17,          // query -> entries (in parts)
  kCommit = 18,           // path -> saved durably, if the file is unchanged
  kNewPassword = 19,      // password: the file was saved under it (passwd)
  kTitleHolders = 20,     // title, except id -> count, per holder: id, name
                          //    (in parts)
  kEntryCount = 21,       // -> how many records (u32)
};

enum class ReplyKind : uint8_t {
  kOk = 0,       // the answer's fields follow
  kFailure = 1,  // exit code, message: the client fails as the agent did
  kPart = 2,     // a part of the answer; more follow, then kOk
};

enum class AttachState : uint8_t {
  kNotHeld = 0,
  kHeld = 1,
  kLockedNow = 2,
};

// How long a text of a request or reply may be: an entry's field at most,
// and a path at most PATH_MAX.
constexpr size_t kMaxWireText = 4096;

// How long either side waits for the rest of a message, and the agent for
// the next request on a connection, before it drops the connection. The
// client waits longer for a reply: a save of a large vault takes seconds.
constexpr int kAgentIdleSeconds = 10;
constexpr int kClientReplySeconds = 120;

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_AGENT_PROTOCOL_H_
