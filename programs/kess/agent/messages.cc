/*
 * Encodes and decodes the fields shared by the agent's requests and replies. Each put_ function
 * that has a get_ partner writes fields in the order the partner reads them, and since the payload
 * carries no field names, the two must change together. Replies with many items pass through
 * ItemSender, which starts a new message when the current one is full, and receive_items walks
 * those messages on the other side. Both rely on whole items: none is split between two messages.
 */
#include "agent/messages.h"

#include <string.h>

#include <utility>

namespace kess_cli {
namespace {

// A part is sent once it holds this much; a record never fills one alone.
constexpr size_t kPartBytes = 1 << 20;

bool get_flag(MessageReader& message) {
  uint8_t flag = message.u8();
  if (flag > 1) {
    throw WireError("a flag that is neither 0 nor 1");
  }
  return flag == 1;
}

}  // namespace

void put_id(MessageWriter& message, const char* id) {
  // strnlen stops at KESS_ID_SIZE, so an id that fills its array with no NUL is not read past its
  // end. The NUL itself is not sent.
  message.bytes(id, strnlen(id, KESS_ID_SIZE));
}

IdBuffer get_id(MessageReader& message) {
  IdBuffer id{};
  std::string_view given = message.bytes(KESS_ID_SIZE);
  // The buffer starts zeroed and is one byte longer than bytes() lets through, so the copy fits
  // and a NUL remains after it.
  memcpy(id.data(), given.data(), given.size());
  return id;
}

void put_listed(MessageWriter& message, const ListedEntry& entry) {
  message.text(entry.id);
  message.text(entry.title);
  message.text(entry.username);
  message.text(entry.url);
  message.i64(entry.created);
  message.i64(entry.modified);
  message.u32(static_cast<uint32_t>(entry.tags.size()));
  for (const WipedString& tag : entry.tags) {
    message.text(tag);
  }
  message.i64(entry.trashed);
  message.u8(entry.matched ? 1 : 0);
}

void get_listed(MessageReader& message, Listing& rows) {
  // Read into locals first, because C++ leaves the order in which function arguments are evaluated
  // open, and the wire order is fixed.
  std::string_view id = message.bytes(kMaxWireText);
  std::string_view title = message.bytes(kMaxWireText);
  std::string_view username = message.bytes(kMaxWireText);
  std::string_view url = message.bytes(kMaxWireText);
  ListedEntry& row = rows.emplace_back(id, title, username, url);
  row.created = message.i64();
  row.modified = message.i64();
  uint32_t tags = message.u32();
  // Each tag takes at least its length's four bytes.
  if (tags > message.left() / 4) {
    throw WireError("more tags than a message carries");
  }
  // The check above bounds this reserve by what really arrived: with 40 bytes left, a count of 11
  // is refused before memory is asked for.
  row.tags.reserve(tags);
  for (uint32_t i = 0; i < tags; ++i) {
    std::string_view tag = message.bytes(kMaxWireText);
    row.tags.emplace_back(tag.begin(), tag.end());
  }
  row.trashed = message.i64();
  row.matched = get_flag(message);
}

void put_query(MessageWriter& message, const ListingQuery& query) {
  // Without a search this zero byte is the whole query; get_query then leaves query.search unset.
  message.u8(query.search ? 1 : 0);
  if (query.search) {
    message.text(query.search->text);
    message.u8(query.search->ignore_case ? 1 : 0);
    message.text(query.search->field);
    message.u8(query.search->with_notes ? 1 : 0);
  }
}

ListingQuery get_query(MessageReader& message) {
  ListingQuery query;
  if (get_flag(message)) {
    SearchTerms terms;
    std::string_view text = message.bytes(kMaxWireText);
    terms.text.assign(text.begin(), text.end());
    terms.ignore_case = get_flag(message);
    std::string_view field = message.bytes(kMaxWireText);
    terms.field.assign(field.begin(), field.end());
    terms.with_notes = get_flag(message);
    query.search = std::move(terms);
  }
  return query;
}

void put_failure(MessageWriter& message, const Failure& failure) {
  message.u8(static_cast<uint8_t>(ReplyKind::kFailure));
  message.u32(static_cast<uint32_t>(failure.exit_code()));
  message.text(failure.what());
}

ItemSender::ItemSender(int fd, IoClock::time_point deadline,
                       MessageWriter first)
    : fd_(fd), deadline_(deadline), current_(std::move(first)) {}

// Only the pointer is kept, so |framed| must outlive the sender. A non-null framed_ is also what
// turns send_current() away from the socket.
ItemSender::ItemSender(Secret& framed, MessageWriter first)
    : framed_(&framed), current_(std::move(first)) {}

bool ItemSender::send_current() {
  if (framed_ != nullptr) {
    framed_->append(current_.framed());
    return true;
  }
  return send_message(fd_, current_, deadline_);
}

MessageWriter& ItemSender::next_item() {
  // Size is tested before an item is added, so a message may pass kPartBytes by the item that
  // filled it. Starting a part only when another item is due also keeps parts from being empty,
  // which receive_items refuses. Once a send fails, nothing more is sent.
  if (current_.size() >= kPartBytes && !failed_) {
    failed_ = !send_current();
    current_ = MessageWriter();
    current_.u8(static_cast<uint8_t>(ReplyKind::kPart));
  }
  return current_;
}

// Call it once, after the last item: current_ is not cleared, so a second call would send the same
// message again.
bool ItemSender::finish() {
  if (!failed_) {
    failed_ = !send_current();
  }
  return !failed_;
}

Secret framed_listing_reply(const Listing& rows) {
  MessageWriter first;
  first.u8(static_cast<uint8_t>(ReplyKind::kOk));
  // The count goes ahead of the rows because the receiver stops by it; no part is marked as the
  // last.
  first.u32(static_cast<uint32_t>(rows.size()));
  Secret framed;
  ItemSender sender(framed, std::move(first));
  for (const ListedEntry& row : rows) {
    put_listed(sender.next_item(), row);
  }
  sender.finish();
  return framed;
}

void receive_items(int fd, IoClock::time_point deadline, MessageReader& first,
                   Secret& first_payload, uint32_t total,
                   const std::function<void(MessageReader&)>& read_item) {
  if (total > kMaxWireItems) {
    throw WireError("more items than a reply carries");
  }
  MessageReader* reader = &first;
  Secret payload;
  MessageReader part{std::string_view()};
  for (uint32_t done = 0; done < total; ++done) {
    // Looked at only between items. With three items, two of them in the first message, the third
    // pass finds the reader at its end and fetches a part.
    if (reader->at_end()) {
      first_payload = Secret();  // read; its pages go back, wiped
      if (receive_message(fd, payload, kMaxReplyBytes, deadline) !=
          Received::kMessage) {
        throw WireError("the agent's reply broke off");
      }
      // The payload was just replaced, so the reader is built anew. Views that read_item took from
      // an earlier message are no longer valid.
      part = MessageReader(payload.view());
      if (part.u8() != static_cast<uint8_t>(ReplyKind::kPart) ||
          part.at_end()) {
        throw WireError("a part of a reply that is not one");
      }
      reader = &part;
    }
    read_item(*reader);
  }
  // Refuses bytes beyond the counted items, also when |total| is 0 and the loop never ran.
  reader->finish();
}

}  // namespace kess_cli
