/*
 * Frames, sends and receives messages, and converts their fields to and from bytes. A writer
 * gathers fields behind a space kept for the length, which framed() fills in just before sending.
 * On the other side receive_message checks that length, reads the payload into a Secret, and a
 * MessageReader then hands out views into it, so the Secret must outlive the reader and its views.
 */
#include "agent/wire.h"

#include <string.h>

namespace kess_cli {
namespace {

// Lowest byte first: 258 in four bytes becomes 2, 1, 0, 0. |width| may be at most 8, the size of
// the local array.
void put_le(Secret& buffer, uint64_t value, size_t width) {
  char bytes[8];
  for (size_t i = 0; i < width; ++i) {
    bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
  buffer.append(std::string_view(bytes, width));
}

uint64_t get_le(std::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i > 0; --i) {
    // Runs from the last byte, the highest, down to the first. The unsigned cast keeps a byte of
    // 0x80 or more from being sign-extended over the others.
    value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
  }
  return value;
}

}  // namespace

// Holds the length's place with zeros; size() leaves these four bytes out.
MessageWriter::MessageWriter() { put_le(buffer_, 0, kPrefix); }

void MessageWriter::u8(uint8_t value) { put_le(buffer_, value, 1); }
void MessageWriter::u32(uint32_t value) { put_le(buffer_, value, 4); }
void MessageWriter::i64(int64_t value) {
  put_le(buffer_, static_cast<uint64_t>(value), 8);
}

void MessageWriter::bytes(const void* data, size_t size) {
  if (size > UINT32_MAX) {
    throw WireError("a field too long for a message");
  }
  u32(static_cast<uint32_t>(size));
  fixed(data, size);
}

void MessageWriter::fixed(const void* data, size_t size) {
  buffer_.append(std::string_view(static_cast<const char*>(data), size));
}

std::string_view MessageWriter::framed() {
  size_t payload = size();
  if (payload > UINT32_MAX) {
    throw WireError("a message too long");
  }
  // The length is written over the placeholder in place, so calling this again, even after more
  // fields, gives a correct prefix.
  for (size_t i = 0; i < kPrefix; ++i) {
    buffer_.data()[i] = static_cast<char>((payload >> (8 * i)) & 0xff);
  }
  return buffer_.view();
}

// Every read comes through here, so this one test keeps all of them inside the payload.
std::string_view MessageReader::take(size_t size) {
  if (size > rest_.size()) {
    throw WireError("a message cut short");
  }
  std::string_view taken = rest_.substr(0, size);
  rest_.remove_prefix(size);
  return taken;
}

uint8_t MessageReader::u8() { return static_cast<uint8_t>(get_le(take(1))); }
uint32_t MessageReader::u32() { return static_cast<uint32_t>(get_le(take(4))); }
int64_t MessageReader::i64() { return static_cast<int64_t>(get_le(take(8))); }

std::string_view MessageReader::bytes(size_t most) {
  uint32_t size = u32();
  // |most| is the caller's bound on the field; take() then checks the same length against what is
  // left.
  if (size > most) {
    throw WireError("a field longer than it may be");
  }
  return take(size);
}

void MessageReader::fixed(void* into, size_t size) {
  std::string_view field = take(size);
  memcpy(into, field.data(), size);
}

void MessageReader::finish() const {
  if (!rest_.empty()) {
    throw WireError("bytes after the end of a message");
  }
}

bool send_message(int fd, MessageWriter& message,
                  IoClock::time_point deadline) {
  return write_all(fd, message.framed(), deadline).done();
}

Received receive_message(int fd, Secret& into, size_t most,
                         IoClock::time_point deadline) {
  unsigned char prefix[4];
  IoResult head = read_exact(fd, prefix, sizeof prefix, deadline);
  if (!head.done()) {
    // An end of file before the first byte is an orderly close; after one to three bytes of the
    // prefix it is a broken message.
    if (head.end == IoEnd::kEndOfFile && head.count == 0) {
      return Received::kClosed;
    }
    return head.end == IoEnd::kNotReady && head.error == 0 ? Received::kTimedOut
                                                           : Received::kBroken;
  }
  size_t size = get_le(std::string_view(reinterpret_cast<char*>(prefix), 4));
  // Checked before the reserve, so a prefix claiming up to 4 GiB cannot make this side allocate
  // it.
  if (size > most) {
    return Received::kBroken;
  }
  into = Secret();
  into.reserve(size);
  IoResult body = read_exact(fd, into.data(), size, deadline);
  if (!body.done()) {
    return body.end == IoEnd::kNotReady && body.error == 0 ? Received::kTimedOut
                                                           : Received::kBroken;
  }
  // The size is set only once the whole body has arrived, as the read above fills reserved memory
  // directly.
  into.set_size(size);
  return Received::kMessage;
}

}  // namespace kess_cli
