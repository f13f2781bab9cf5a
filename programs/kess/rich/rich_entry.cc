#include "rich/rich_entry.h"

#include <algorithm>
#include <iostream>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "output/render.h"
#include "rich/totp.h"
#include "secrets/secret.h"

namespace kess_cli {
namespace {

constexpr size_t kMaxTotpInput = 4096;
constexpr size_t kAreaSize = KESS_EXTENSION_B_SIZE;

void check_name(std::string_view name, const char* what) {
  if (name.empty()) {
    throw Failure(kExitUsage, std::string(what) + " is empty");
  }
  if (name.size() > kRichLimits.max_name_bytes) {
    throw Failure(kExitTooLong, std::string(what) + " " + for_terminal(name) +
                                    " is " + std::to_string(name.size()) +
                                    " bytes; the limit is " +
                                    std::to_string(kRichLimits.max_name_bytes));
  }
  if (!is_utf8(name) || name.find('\0') != std::string_view::npos) {
    throw Failure(kExitUsage, std::string(what) + " " + for_terminal(name) +
                                  " is not UTF-8 text");
  }
}

void check_field_name(std::string_view name) {
  check_name(name, "the field name");
  if (name.find('=') != std::string_view::npos) {
    throw Failure(kExitUsage,
                  "the field name " + for_terminal(name) + " holds '='");
  }
}

void set_field_value(RichData& rich, std::string_view name,
                     std::string_view value, bool secret) {
  for (CustomField& field : rich.fields) {
    if (std::string_view(field.name) == name) {
      field.value.assign(value.begin(), value.end());
      field.secret = secret;
      return;
    }
  }
  CustomField field;
  field.name.assign(name.begin(), name.end());
  field.value.assign(value.begin(), value.end());
  field.secret = secret;
  rich.fields.push_back(std::move(field));
}

// Encodes |rich| into a scratch area: its size, whether it fits or not.
size_t encoded_size(const RichData& rich) {
  EntryBox scratch = new_entry();
  return encode_area(rich, scratch->extension_b, kAreaSize);
}

std::string area_owner_message(const kess_entry& entry, const AreaRead& read,
                               const std::string& change) {
  std::string base = "entry " + entry_name(entry) + ": ";
  if (read.state == AreaState::kForeign) {
    return base +
           "its extension area holds another program's data, which kess "
           "does not change; " +
           change + " refused, nothing saved (the other fields can be edited)";
  }
  return base + read.problem + "; " + change +
         " refused, nothing saved (the other fields can be edited)";
}

}  // namespace

bool rich_change_requested(const RichOptions& options) {
  return !options.tags.empty() || !options.untags.empty() ||
         options.totp_prompt || !options.totp.file.empty() ||
         options.totp.fd >= 0 || options.clear_totp || !options.set.empty() ||
         !options.set_secret.empty() || !options.unset.empty();
}

void check_rich_options(const RichOptions& options) {
  for (const std::string& tag : options.tags) {
    check_name(tag, "the tag");
  }
  for (const std::string& tag : options.untags) {
    check_name(tag, "the tag");
  }
  for (const std::string& pair : options.set) {
    size_t equals = pair.find('=');
    if (equals == std::string::npos) {
      throw Failure(kExitUsage,
                    "--set takes NAME=VALUE, not " + for_terminal(pair));
    }
    check_field_name(std::string_view(pair).substr(0, equals));
  }
  for (const std::string& name : options.set_secret) {
    check_field_name(name);
  }
  for (const std::string& name : options.unset) {
    check_field_name(name);
  }
}

std::string entry_name(const kess_entry& entry) {
  std::string name = for_terminal(text_of(entry.id).substr(0, 8));
  if (!text_of(entry.title).empty()) {
    name += " (" + for_terminal(text_of(entry.title)) + ")";
  }
  return name;
}

RichBox read_rich(const kess_entry& entry, AreaRead* read) {
  RichBox rich = new_rich();
  AreaRead result = decode_area(entry.extension_b, kAreaSize, *rich);
  if (read != nullptr) {
    *read = result;
  }
  return rich;
}

bool in_trash(const kess_entry& entry) {
  return read_rich(entry)->trashed != 0;
}

RichBox rich_for_change(const kess_entry& entry, const std::string& change) {
  AreaRead read;
  RichBox rich = read_rich(entry, &read);
  if (read.state != AreaState::kEmpty && read.state != AreaState::kOurs) {
    throw Failure(kExitForeign, area_owner_message(entry, read, change));
  }
  return rich;
}

void refuse_past_limits(const RichData& rich, const std::string& where,
                        const char* outcome) {
  if (std::optional<LimitBreach> breach = check_rich_limits(rich)) {
    throw Failure(breach->too_long ? kExitTooLong : kExitUsage,
                  where + breach->what + outcome);
  }
}

void store_rich(kess_entry& entry, const RichData& rich) {
  refuse_past_limits(rich, "entry " + entry_name(entry) + ": ");
  size_t size = encode_area(rich, entry.extension_b, kAreaSize);
  if (size > rich_capacity(kAreaSize)) {
    throw Failure(kExitTooLong, "the rich data of entry " + entry_name(entry) +
                                    " would be " + std::to_string(size) +
                                    " bytes; the limit is " +
                                    std::to_string(rich_capacity(kAreaSize)) +
                                    "; nothing saved");
  }
}

size_t rich_room_left(const RichData& rich) {
  size_t used = encoded_size(rich);
  return used < rich_capacity(kAreaSize) ? rich_capacity(kAreaSize) - used : 0;
}

size_t attachment_room(const RichData& rich, std::string_view name) {
  RichBox trial = new_rich();
  *trial = rich;
  trial->attachments.push_back({WipedString(name), WipedString()});
  size_t spare = rich_room_left(*trial);
  if (encoded_size(*trial) > rich_capacity(kAreaSize)) {
    return 0;
  }
  // Data of n bytes costs n and the bytes its CBOR length takes past the
  // one that the empty data has: 0 under 24 bytes, 1 under 256, 2 under
  // 65536, 4 beyond. The most that fits is |spare| less one of these.
  auto length_bytes = [](size_t n) -> size_t {
    return n < 24 ? 0 : n < 256 ? 1 : n < 65536 ? 2 : 4;
  };
  size_t most = 0;
  for (size_t extra : {size_t{0}, size_t{1}, size_t{2}, size_t{4}}) {
    if (spare >= extra && length_bytes(spare - extra) <= extra) {
      most = std::max(most, spare - extra);
    }
  }
  return most;
}

RichSecrets read_rich_secrets(const RichOptions& options) {
  RichSecrets secrets;
  if (options.totp_prompt || !options.totp.file.empty() ||
      options.totp.fd >= 0) {
    secrets.totp = read_secret(options.totp,
                               "TOTP secret (base32 or otpauth:// URI): ", "",
                               kMaxTotpInput);
  }
  for (const std::string& name : options.set_secret) {
    secrets.values.push_back(read_secret(
        options.secret, "Value of " + name + ": ",
        "Repeat the value of " + name + ": ", rich_capacity(kAreaSize)));
  }
  return secrets;
}

void update_rich(const RichOptions& options, const RichSecrets& secrets,
                 kess_entry& entry,
                 std::optional<std::string_view> old_password, int64_t now) {
  bool changes = rich_change_requested(options);
  bool keep_old = old_password && !old_password->empty() &&
                  *old_password != text_of(entry.password);
  if (!changes && !keep_old) {
    return;
  }
  AreaRead read;
  RichBox rich = read_rich(entry, &read);
  if (read.state != AreaState::kEmpty && read.state != AreaState::kOurs) {
    if (changes) {
      throw Failure(kExitForeign,
                    area_owner_message(entry, read, "the rich data change"));
    }
    std::cerr << "kess: note: entry " << entry_name(entry)
              << " keeps no password history: its extension area is not "
                 "kess's\n";
    return;
  }
  for (const std::string& tag : options.tags) {
    if (!rich->has_tag(tag)) {
      rich->tags.emplace_back(tag);
    }
  }
  for (const std::string& tag : options.untags) {
    auto found = std::find_if(
        rich->tags.begin(), rich->tags.end(),
        [&](const WipedString& t) { return std::string_view(t) == tag; });
    if (found == rich->tags.end()) {
      throw Failure(kExitNotFound, "entry " + entry_name(entry) +
                                       " has no tag " + for_terminal(tag) +
                                       "; nothing saved");
    }
    rich->tags.erase(found);
  }
  if (options.clear_totp) {
    rich->totp.reset();
  }
  if (secrets.totp) {
    rich->totp = parse_totp(secrets.totp->view());
  }
  for (const std::string& pair : options.set) {
    size_t equals = pair.find('=');
    set_field_value(*rich, std::string_view(pair).substr(0, equals),
                    std::string_view(pair).substr(equals + 1), false);
  }
  for (size_t i = 0; i < options.set_secret.size(); ++i) {
    set_field_value(*rich, options.set_secret[i], secrets.values[i].view(),
                    true);
  }
  for (const std::string& name : options.unset) {
    auto found = std::find_if(rich->fields.begin(), rich->fields.end(),
                              [&](const CustomField& field) {
                                return std::string_view(field.name) == name;
                              });
    if (found == rich->fields.end()) {
      throw Failure(kExitNotFound, "entry " + entry_name(entry) +
                                       " has no field " + for_terminal(name) +
                                       "; nothing saved");
    }
    rich->fields.erase(found);
  }
  // What was asked must fit on its own: earlier passwords make room for a
  // newer one, never for other data.
  store_rich(entry, *rich);
  if (!keep_old) {
    return;
  }
  OldPassword old;
  old.password.assign(old_password->begin(), old_password->end());
  old.changed = now;
  rich->history.insert(rich->history.begin(), std::move(old));
  size_t dropped = 0;
  while (!rich->history.empty() &&
         encoded_size(*rich) > rich_capacity(kAreaSize)) {
    rich->history.pop_back();
    ++dropped;
  }
  store_rich(entry, *rich);
  if (dropped > 0) {
    std::cerr << "kess: note: the password history of " << entry_name(entry)
              << " is full: it keeps " << rich->history.size()
              << " earlier passwords; the oldest " << dropped
              << (dropped == 1 ? " was" : " were") << " dropped\n";
  }
}

RichBox rich_to_read(const kess_entry& entry, const std::string& what) {
  AreaRead read;
  RichBox rich = read_rich(entry, &read);
  if (read.state != AreaState::kEmpty && read.state != AreaState::kOurs) {
    throw Failure(kExitForeign,
                  "entry " + entry_name(entry) + ": " +
                      (read.state == AreaState::kForeign
                           ? "its extension area is another program's; kess "
                             "reads no " +
                                 what + " from it"
                           : read.problem));
  }
  return rich;
}

RichBox rich_with_totp(const kess_entry& entry) {
  RichBox rich = rich_to_read(entry, "TOTP secret");
  if (!rich->totp) {
    throw Failure(kExitNotFound, "entry " + entry_name(entry) +
                                     " has no TOTP secret (edit --totp adds "
                                     "one)");
  }
  return rich;
}

std::string current_totp_code(const kess_entry& entry) {
  return totp_code(*rich_with_totp(entry)->totp, kess_current_timestamp());
}

}  // namespace kess_cli
