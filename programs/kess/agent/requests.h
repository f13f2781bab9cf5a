// A request to the agent, read whole and checked before the agent acts on
// any of it: the one decoder of what clients send.
#ifndef KESS_PROGRAMS_KESS_AGENT_REQUESTS_H_
#define KESS_PROGRAMS_KESS_AGENT_REQUESTS_H_

#include <stdint.h>

#include <string>
#include <string_view>

#include "agent/messages.h"
#include "agent/protocol.h"
#include "secrets/secret.h"
#include "vault/listed_entry.h"

namespace kess_cli {

struct Request {
  Op op{};
  std::string path;  // absolute; for kLock, empty means every vault
  Secret password;   // kUnlock, kNewPassword
  int64_t idle_seconds = 0;
  int64_t absolute_seconds = 0;
  IdBuffer id{};       // kGetEntry, kDeleteEntry
  EntryBox entry;      // kAddEntry, kUpdateEntry
  std::string given;   // kFind: the ENTRY as the command line gave it
  bool trash = false;  // kFind
  bool to_change = false;
  ListingQuery query;  // kListing
  std::string title;   // kTitleHolders, and the id it leaves out
  std::string except;
};

// Throws WireError for anything but a well-formed request: an unknown
// operation, a field cut short or too long, a flag other than 0 or 1, a
// path that is not absolute or holds a NUL, a time out of range, bytes
// after the end.
Request parse_request(std::string_view payload);

// The longest either time of kess unlock may be.
constexpr int64_t kMaxUnlockSeconds = int64_t{366} * 86400;

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_AGENT_REQUESTS_H_
