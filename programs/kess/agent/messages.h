// The fields of the agent's requests and replies that both sides read and
// write alike: ids, listings and their queries, failures, and the replies
// that carry many items across several messages.
#ifndef KESS_PROGRAMS_KESS_AGENT_MESSAGES_H_
#define KESS_PROGRAMS_KESS_AGENT_MESSAGES_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>

#include "agent/protocol.h"
#include "agent/wire.h"
#include "cli/errors.h"
#include "vault/listed_entry.h"

namespace kess_cli {

// An id as the library reads one: at most KESS_ID_SIZE bytes, up to a NUL.
// The buffer read has a NUL after them in any case.
using IdBuffer = std::array<char, KESS_ID_SIZE + 1>;
void put_id(MessageWriter& message, const char* id);
IdBuffer get_id(MessageReader& message);

void put_listed(MessageWriter& message, const ListedEntry& entry);
// The next row of |rows|.
void get_listed(MessageReader& message, Listing& rows);

void put_query(MessageWriter& message, const ListingQuery& query);
ListingQuery get_query(MessageReader& message);

// The reply to a request that failed: the client fails with the same exit
// code and message.
void put_failure(MessageWriter& message, const Failure& failure);

// How many items one reply may carry: more than a vault file holds.
constexpr uint32_t kMaxWireItems = 1u << 20;

// The items of a reply, sent in as many messages as they need: the first
// holds the reply's own fields (begun by the caller) and the first items,
// each further one begins with ReplyKind::kPart.
class ItemSender {
 public:
  ItemSender(int fd, IoClock::time_point deadline, MessageWriter first);
  // The messages appended to |framed| instead, as they go on the wire: for
  // a reply that is kept to be sent again.
  ItemSender(Secret& framed, MessageWriter first);
  // Room for the next item; the message before is sent when it is full.
  MessageWriter& next_item();
  // Sends what is left; false when the client did not take it in time.
  bool finish();
  bool failed() const { return failed_; }

 private:
  bool send_current();

  int fd_ = -1;
  IoClock::time_point deadline_;
  Secret* framed_ = nullptr;
  MessageWriter current_;
  bool failed_ = false;
};

// The whole reply to a listing, every part framed: what the client reads
// as one reply to Op::kListing.
Secret framed_listing_reply(const Listing& rows);

// The client's side: |total| items, the first from what is left of |first|,
// the rest from the messages that follow on |fd|. Throws WireError on a
// reply that breaks the rules.
void receive_items(int fd, IoClock::time_point deadline, MessageReader& first,
                   Secret& first_payload, uint32_t total,
                   const std::function<void(MessageReader&)>& read_item);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_AGENT_MESSAGES_H_
