// The messages between kess and its agent. A message is a 4-byte
// little-endian length and that many bytes of payload; the payload is a
// sequence of fields, each of a fixed width or, for bytes and text, a
// 4-byte length and the bytes. A reader takes exactly the fields it expects
// and refuses anything else: a length over the bound, a field cut short,
// bytes left over. Payloads may hold passwords and whole records, so they
// live in Secret's guarded, wiped pages on both sides.
#ifndef KESS_PROGRAMS_KESS_AGENT_WIRE_H_
#define KESS_PROGRAMS_KESS_AGENT_WIRE_H_

#include <stddef.h>
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "secrets/secret.h"
#include "sys/io.h"

namespace kess_cli {

// A request carries at most one full record, a master password and a path;
// a reply at most this much of a listing, the rest following in further
// parts.
constexpr size_t kMaxRequestBytes = 1 << 20;
constexpr size_t kMaxReplyBytes = 16 << 20;

// A message that breaks the rules: the connection it came on is dropped.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds one payload.
class MessageWriter {
 public:
  MessageWriter();
  void u8(uint8_t value);
  void u32(uint32_t value);
  void i64(int64_t value);
  void bytes(const void* data, size_t size);
  void text(std::string_view value) { bytes(value.data(), value.size()); }
  // A record, or any field of a fixed size both sides know.
  void fixed(const void* data, size_t size);

  size_t size() const { return buffer_.size() - kPrefix; }
  // The message as it goes on the wire, its length in front.
  std::string_view framed();

 private:
  static constexpr size_t kPrefix = 4;
  Secret buffer_;
};

// Reads one payload, strictly.
class MessageReader {
 public:
  explicit MessageReader(std::string_view payload) : rest_(payload) {}
  uint8_t u8();
  uint32_t u32();
  int64_t i64();
  // A view into the payload; at most |most| bytes long.
  std::string_view bytes(size_t most);
  // Exactly |size| bytes into |into|.
  void fixed(void* into, size_t size);
  bool at_end() const { return rest_.empty(); }
  size_t left() const { return rest_.size(); }
  // Refuses a payload with bytes after its last field.
  void finish() const;

 private:
  std::string_view take(size_t size);
  std::string_view rest_;
};

// Sends a whole message; false when it did not all go by |deadline|.
bool send_message(int fd, MessageWriter& message, IoClock::time_point deadline);

// How receiving one message ended.
enum class Received {
  kMessage,   // |into| holds the payload
  kClosed,    // the other side closed before a message began
  kTimedOut,  // nothing whole by the deadline
  kBroken,    // a read failed, or the message broke off or was too long
};
Received receive_message(int fd, Secret& into, size_t most,
                         IoClock::time_point deadline);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_AGENT_WIRE_H_
