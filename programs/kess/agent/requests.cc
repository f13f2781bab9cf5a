/*
 * Turns one payload into a Request. The first byte picks the operation, its case reads that
 * operation's fields in wire order, and leftover bytes are refused last. Every refusal is a throw,
 * so a caller gets a complete Request or none; fields the operation does not carry keep their
 * defaults.
 */
#include "agent/requests.h"

#include "agent/wire.h"

namespace kess_cli {
namespace {

std::string get_path(MessageReader& request, bool may_be_empty) {
  std::string_view path = request.bytes(kMaxWireText);
  if (may_be_empty && path.empty()) {
    return "";
  }
  // The empty test must come before path[0]. A NUL is refused because C file calls would stop at
  // it and use a shorter path than the one given.
  if (path.empty() || path[0] != '/' ||
      path.find('\0') != std::string_view::npos) {
    throw WireError("a path that is not absolute");
  }
  return std::string(path);
}

int64_t get_seconds(MessageReader& request) {
  int64_t seconds = request.i64();
  // Accepts 1 to 31,622,400 seconds, the limit included.
  if (seconds <= 0 || seconds > kMaxUnlockSeconds) {
    throw WireError("a time out of range");
  }
  return seconds;
}

bool get_flag(MessageReader& request) {
  uint8_t flag = request.u8();
  if (flag > 1) {
    throw WireError("a flag that is neither 0 nor 1");
  }
  return flag == 1;
}

Secret get_secret(MessageReader& request, size_t most) {
  std::string_view bytes = request.bytes(most);
  // Sized up front and filled straight from the payload, so the password passes through no
  // ordinary string on the way.
  Secret secret(bytes.size());
  secret.append(bytes);
  return secret;
}

}  // namespace

Request parse_request(std::string_view payload) {
  MessageReader message(payload);
  Request request;
  // The cast checks nothing: a byte such as 5, which names no operation, is caught by the default
  // case.
  request.op = static_cast<Op>(message.u8());
  switch (request.op) {
    case Op::kStatus:
    case Op::kGetEntriesBasic:
    case Op::kGetEntries:
    case Op::kEntryCount:
      break;
    case Op::kUnlock:
      request.path = get_path(message, false);
      request.password = get_secret(message, kMaxRequestBytes);
      request.idle_seconds = get_seconds(message);
      request.absolute_seconds = get_seconds(message);
      break;
    case Op::kNewPassword:
      request.password = get_secret(message, kMaxRequestBytes);
      break;
    case Op::kLock:
      request.path = get_path(message, true);
      break;
    case Op::kAttach:
    case Op::kCommit:
      request.path = get_path(message, false);
      break;
    case Op::kGetEntry:
    case Op::kDeleteEntry:
      request.id = get_id(message);
      break;
    case Op::kAddEntry:
    case Op::kUpdateEntry:
      request.entry = new_entry();
      // The record travels as the raw bytes of the struct, so both sides must be built with the
      // same kess_entry layout.
      message.fixed(request.entry.get(), sizeof(kess_entry));
      break;
    case Op::kFind:
      request.given = std::string(message.bytes(kMaxWireText));
      request.trash = get_flag(message);
      request.to_change = get_flag(message);
      // A find that is to change the entry must name its vault file; a plain find may leave the
      // path empty.
      request.path = get_path(message, !request.to_change);
      break;
    case Op::kListing:
      request.query = get_query(message);
      break;
    case Op::kTitleHolders:
      // Longer than the field, a title or id could match no record.
      request.title = std::string(message.bytes(KESS_TITLE_SIZE));
      request.except = std::string(message.bytes(KESS_ID_SIZE));
      break;
    default:
      throw WireError("an unknown request");
  }
  message.finish();
  return request;
}

}  // namespace kess_cli
