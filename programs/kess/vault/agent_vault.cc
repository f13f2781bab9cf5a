/*
 * Carries out vault operations by exchanging messages with an agent process over one connection.
 * attach opens it and asks about a vault; only the answer kHeld yields an AgentVault, which then
 * owns the client. The operations build a request that starts with an op byte, send it through
 * client_ and read the reply's fields in a fixed order. Replies that carry a list begin with its
 * count, which is checked against a bound before the items are received. A WireError raised while
 * a reply is read is handed to the client's malformed.
 */
#include "vault/agent_vault.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <utility>

#include "agent/messages.h"
#include "agent/protocol.h"
#include "agent/socket_path.h"
#include "cli/errors.h"
#include "output/render.h"
#include "sys/file_util.h"

namespace kess_cli {
namespace {

MessageWriter request_of(Op op) {
  MessageWriter request;
  request.u8(static_cast<uint8_t>(op));
  return request;
}

}  // namespace

// Puts the current folder in front and resolves nothing: in /home/a, "x/../b" becomes
// "/home/a/x/../b", and symbolic links stay as they are. With a null buffer getcwd allocates the
// result itself, hence the free below.
std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') {
    return path;
  }
  char* here = getcwd(nullptr, 0);
  if (here == nullptr) {
    throw Failure(kExitIo,
                  "cannot tell the current folder: " + file_error_text(errno));
  }
  std::string absolute = std::string(here) + "/" + path;
  free(here);
  return absolute;
}

std::unique_ptr<AgentVault> AgentVault::attach(const std::string& vault) {
  std::string socket = agent_socket_path();
  Reach reach = Reach::kNoAgent;
  std::optional<AgentClient> client = AgentClient::connect(socket, reach);
  if (!client) {
    if (reach == Reach::kGone) {
      std::cerr << "kess: the agent is gone (" << for_terminal(socket)
                << " answers no more); asking for the master password\n";
    }
    return nullptr;
  }
  MessageWriter request = request_of(Op::kAttach);
  request.text(held_path_of(vault));
  Secret payload;
  MessageReader reply = client->call(request, payload);
  AttachState state{};
  try {
    // The byte is cast unchecked, so a value outside the enum is possible; the switch's default
    // takes it, and the caller goes on as if the agent did not hold the vault.
    state = static_cast<AttachState>(reply.u8());
    reply.finish();
  } catch (const WireError& error) {
    client->malformed(error);
  }
  switch (state) {
    case AttachState::kHeld:
      // The connection moves into the vault, because later requests must use the one that was
      // attached.
      return std::make_unique<AgentVault>(std::move(*client));
    case AttachState::kLockedNow:
      std::cerr << "kess: the agent locked " << for_terminal(vault)
                << ": its master password was changed since kess unlock; "
                   "asking for the master password\n";
      return nullptr;
    default:
      return nullptr;
  }
}

// Serves the operations whose reply is a status and nothing more. The catch has no value to
// return, so malformed must leave by an exception; the other readers here count on that too.
kess_status AgentVault::status_of(MessageWriter& request) const {
  Secret payload;
  MessageReader reply = client_.call(request, payload);
  try {
    auto status = static_cast<kess_status>(reply.u32());
    reply.finish();
    return status;
  } catch (const WireError& error) {
    client_.malformed(error);
  }
}

// Fetches an array of fixed-size records: the reply holds a status, a count and then the items.
// The out parameters are set only once every item has arrived, so a failure leaves them as they
// were. A count of 0 succeeds with a null array.
template <typename Record>
kess_status AgentVault::get_records(Op op, Record** records,
                                    size_t* count) const {
  if (records == nullptr || count == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  MessageWriter request = request_of(op);
  Secret payload;
  MessageReader reply = client_.call(request, payload);
  try {
    auto status = static_cast<kess_status>(reply.u32());
    uint32_t total = reply.u32();
    if (status != KESS_OK) {
      reply.finish();
      return status;
    }
    // Checked before calloc, since the count comes off the wire and a 32-bit value could ask for
    // over four billion records.
    if (total > KESS_MAX_SAVED_ENTRIES * 2u) {
      throw WireError("more records than a vault holds");
    }
    // calloc, as the library's own arrays: the caller frees it with free().
    Record* array = nullptr;
    if (total > 0) {
      array = static_cast<Record*>(calloc(total, sizeof(Record)));
      if (array == nullptr) {
        return KESS_ERR_NOMEM;
      }
    }
    size_t filled = 0;
    try {
      receive_items(client_.fd(), client_.deadline(), reply, payload, total,
                    [&](MessageReader& item) {
                      item.fixed(&array[filled++], sizeof(Record));
                    });
    } catch (...) {
      release_library_array(array, total * sizeof(Record));
      throw;
    }
    *records = array;
    *count = total;
    return KESS_OK;
  } catch (const WireError& error) {
    client_.malformed(error);
  }
}

kess_status AgentVault::get_entries_basic(kess_entry_basic** entries,
                                          size_t* count) const {
  return get_records(Op::kGetEntriesBasic, entries, count);
}

kess_status AgentVault::get_entries(kess_entry** entries, size_t* count) const {
  return get_records(Op::kGetEntries, entries, count);
}

kess_status AgentVault::get_entry(const char* id, kess_entry* out) const {
  if (id == nullptr || out == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  MessageWriter request = request_of(Op::kGetEntry);
  put_id(request, id);
  Secret payload;
  MessageReader reply = client_.call(request, payload);
  try {
    auto status = static_cast<kess_status>(reply.u32());
    // A record follows the status only on success; otherwise out is left untouched.
    if (status == KESS_OK) {
      reply.fixed(out, sizeof(kess_entry));
    }
    reply.finish();
    return status;
  } catch (const WireError& error) {
    client_.malformed(error);
  }
}

kess_status AgentVault::add_entry(const kess_entry& entry) {
  MessageWriter request = request_of(Op::kAddEntry);
  // The struct travels as its raw bytes, so both ends must be built with the same kess_entry
  // layout.
  request.fixed(&entry, sizeof entry);
  return status_of(request);
}

kess_status AgentVault::update_entry(const kess_entry& entry) {
  MessageWriter request = request_of(Op::kUpdateEntry);
  request.fixed(&entry, sizeof entry);
  return status_of(request);
}

kess_status AgentVault::delete_entry(const char* id) {
  if (id == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  MessageWriter request = request_of(Op::kDeleteEntry);
  put_id(request, id);
  return status_of(request);
}

size_t AgentVault::entry_count() const {
  MessageWriter request = request_of(Op::kEntryCount);
  Secret payload;
  MessageReader reply = client_.call(request, payload);
  try {
    uint32_t count = reply.u32();
    reply.finish();
    // The count has no status beside it, so an impossible value is treated as a malformed reply
    // instead of being returned.
    if (count > KESS_MAX_SAVED_ENTRIES * 2u) {
      throw WireError("more records than a vault holds");
    }
    return count;
  } catch (const WireError& error) {
    client_.malformed(error);
  }
}

kess_status AgentVault::save(const std::string& path) const {
  MessageWriter request = request_of(Op::kCommit);
  // The agent knows its vault by the real path: a save of the vault itself
  // must name it so, whatever path the command was given.
  struct stat info {};
  // A path that stat cannot reach, such as a copy still to be created, is only made absolute: from
  // /home/a, "copy" is sent as "/home/a/copy".
  request.text(stat(path.c_str(), &info) == 0 ? held_path_of(path)
                                              : absolute_path(path));
  client_.call_plain(request);
  return KESS_OK;
}

EntryBox AgentVault::find_entry(const std::string& given, bool trash,
                                const std::string* path) const {
  MessageWriter request = request_of(Op::kFind);
  request.text(given);
  request.u8(trash ? 1 : 0);
  // The flag tells a missing path from an empty one. The text after it is sent in both cases, so
  // the request has the same fields each time.
  request.u8(path != nullptr ? 1 : 0);
  request.text(path != nullptr ? *path : std::string());
  Secret payload;
  MessageReader reply = client_.call(request, payload);
  EntryBox entry = new_entry();
  try {
    reply.fixed(entry.get(), sizeof(kess_entry));
    reply.finish();
  } catch (const WireError& error) {
    client_.malformed(error);
  }
  return entry;
}

EntryBox AgentVault::find(const std::string& given, bool trash) const {
  return find_entry(given, trash, nullptr);
}

EntryBox AgentVault::find_to_change(const std::string& given, bool trash,
                                    const std::string& path) const {
  return find_entry(given, trash, &path);
}

void AgentVault::master_password_changed(const Secret& password) {
  MessageWriter request = request_of(Op::kNewPassword);
  request.bytes(password.c_str(), password.size());
  client_.call_plain(request);
}

std::vector<TitleHolder> AgentVault::title_holders(
    std::string_view title, std::string_view except) const {
  // A record's title is at most its field: a longer one is nobody's.
  if (title.size() > KESS_TITLE_SIZE) {
    // A title of exactly KESS_TITLE_SIZE bytes is still asked about, as it can fill the field with
    // no NUL.
    return {};
  }
  MessageWriter request = request_of(Op::kTitleHolders);
  request.text(title);
  request.text(except);
  Secret payload;
  MessageReader reply = client_.call(request, payload);
  std::vector<TitleHolder> holders;
  try {
    uint32_t total = reply.u32();
    if (total > kMaxWireItems) {
      throw WireError("more entries than a vault holds");
    }
    receive_items(client_.fd(), client_.deadline(), reply, payload, total,
                  [&](MessageReader& item) {
                    TitleHolder holder;
                    holder.id = std::string(item.bytes(KESS_ID_SIZE));
                    holder.name = std::string(item.bytes(kMaxWireText));
                    holders.push_back(std::move(holder));
                  });
  } catch (const WireError& error) {
    client_.malformed(error);
  }
  return holders;
}

// The && allows the call only on a vault being given up, as in std::move(vault).listing(query).
Listing AgentVault::listing(const ListingQuery& query) && {
  MessageWriter request = request_of(Op::kListing);
  put_query(request, query);
  Secret payload;
  MessageReader reply = client_.call(request, payload);
  Listing rows;
  try {
    uint32_t total = reply.u32();
    if (total > kMaxWireItems) {
      throw WireError("more entries than a vault holds");
    }
    // Reserving waits for the check above, so a bad count cannot drive the allocation.
    rows.reserve(total);
    receive_items(client_.fd(), client_.deadline(), reply, payload, total,
                  [&](MessageReader& item) { get_listed(item, rows); });
  } catch (const WireError& error) {
    client_.malformed(error);
  }
  return rows;
}

}  // namespace kess_cli
