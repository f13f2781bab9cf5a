/*
 * Turns the rich data in an entry's extension_b into a RichData, changes that copy and encodes it
 * back. Reading goes through read_rich, whose AreaRead tells callers whether the area may be used;
 * an area of another program, a newer version or a damaged one decodes as empty, so the state must
 * be checked before anything is stored. Writing goes through store_rich, which checks the limits
 * and the size. An edit runs check_rich_options, read_rich_secrets and update_rich in that order,
 * and keep_earlier_version then compares the entry with its copy from before. History gives way
 * when space runs out; the entry's own data does not.
 */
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
  // The limit counts bytes, not characters: 128 two-byte letters make 256 bytes and are refused,
  // though 255 bytes pass.
  if (name.size() > kRichLimits.max_name_bytes) {
    throw Failure(kExitTooLong, std::string(what) + " " + for_terminal(name) +
                                    " is " + std::to_string(name.size()) +
                                    " bytes; the limit is " +
                                    std::to_string(kRichLimits.max_name_bytes));
  }
  // NUL is valid UTF-8, so is_utf8 does not rule it out and it needs a test of its own.
  if (!is_utf8(name) || name.find('\0') != std::string_view::npos) {
    throw Failure(kExitUsage, std::string(what) + " " + for_terminal(name) +
                                  " is not UTF-8 text");
  }
}

// --set cuts its argument at the first '=', so a name from there cannot hold one; the test matters
// for --set-secret and --unset, which take the whole argument as the name.
void check_field_name(std::string_view name) {
  check_name(name, "the field name");
  if (name.find('=') != std::string_view::npos) {
    throw Failure(kExitUsage,
                  "the field name " + for_terminal(name) + " holds '='");
  }
}

// An existing field is overwritten where it stands, so the order of fields is kept and no name
// appears twice. The secret flag is replaced too: --set on a secret field makes it a plain one.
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
  // encode_area writes whenever the data fits, so measuring needs an area apart from the entry's.
  // Data that breaks a limit gives kRichRefused, which is past every capacity, so callers that
  // compare with rich_capacity see it as not fitting.
  EntryBox scratch = new_entry();
  return encode_area(rich, scratch->extension_b, kAreaSize);
}

std::string area_owner_message(const kess_entry& entry, const AreaRead& read,
                               const std::string& change) {
  std::string base = "entry " + entry_name(entry) + ": ";
  // A foreign area has its own wording because |problem| is filled only for kDamaged and kNewer.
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

// A descriptor of 0 or more counts as given. options.secret is left out on purpose: it only says
// where --set-secret values come from and changes nothing by itself.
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
    // The first '=' ends the name, so "url=a=b" sets the field "url" to "a=b", and "url=" sets an
    // empty value.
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
  // Without a title the name is the first eight characters of the id alone.
  if (!text_of(entry.title).empty()) {
    name += " (" + for_terminal(text_of(entry.title)) + ")";
  }
  return name;
}

// Does not throw for an area that is not kess's: the result is then empty, just as for an entry
// without rich data. A caller that goes on to write must pass |read| and look at the state.
RichBox read_rich(const kess_entry& entry, AreaRead* read) {
  RichBox rich = new_rich();
  AreaRead result = decode_area(entry.extension_b, kAreaSize, *rich);
  if (read != nullptr) {
    *read = result;
  }
  return rich;
}

// An area that kess cannot read decodes with a trash time of 0, so such an entry counts as not in
// the trash.
bool in_trash(const kess_entry& entry) {
  return read_rich(entry)->trashed != 0;
}

RichBox rich_for_change(const kess_entry& entry, const std::string& change) {
  AreaRead read;
  RichBox rich = read_rich(entry, &read);
  // The decoded data is empty in the refused states, so storing it after a change would replace
  // the bytes already in the area.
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

// The limits are checked first so that kRichRefused cannot reach the message below, which prints
// the size as a number of bytes. encode_area leaves the area as it was when the data is too big,
// so |entry| is unchanged after either refusal.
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
  // The comparison comes before the subtraction because |used| may be past the capacity, or
  // kRichRefused, and an unsigned difference would wrap to a huge number.
  return used < rich_capacity(kAreaSize) ? rich_capacity(kAreaSize) - used : 0;
}

size_t attachment_room(const RichData& rich, std::string_view name) {
  RichBox trial = new_rich();
  *trial = rich;
  // An attachment with empty data makes the encoder itself count the name and the framing,
  // including any growth of the list around it.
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
    // The test is "at most", not "equal", because some sizes leave a byte over. With 24 spare, 24
    // bytes of data would need 25; an extra of 1 leaves 23, which needs no extra, and 23 is the
    // answer. With 300 spare, extras 0 and 1 fail, 2 gives 298 and 4 gives 296, so the answer is
    // 298.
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
  // update_rich matches values to names by position, so one value must be pushed for each name, in
  // the order of options.set_secret.
  for (const std::string& name : options.set_secret) {
    secrets.values.push_back(read_secret(
        options.secret, "Value of " + name + ": ",
        "Repeat the value of " + name + ": ", rich_capacity(kAreaSize)));
  }
  return secrets;
}

// All changes are made to a decoded copy, and store_rich at the end is the only write to |entry|,
// so a throw on the way leaves the entry as it was. The same |options| must have passed
// check_rich_options and produced |secrets|.
void update_rich(const RichOptions& options, const RichSecrets& secrets,
                 kess_entry& entry) {
  // Returning before the area is looked at lets the other fields of an entry be edited even when
  // its area is not kess's.
  if (!rich_change_requested(options)) {
    return;
  }
  AreaRead read;
  RichBox rich = read_rich(entry, &read);
  if (read.state != AreaState::kEmpty && read.state != AreaState::kOurs) {
    throw Failure(kExitForeign,
                  area_owner_message(entry, read, "the rich data change"));
  }
  for (const std::string& tag : options.tags) {
    // Also covers a tag given twice in one command: the second finds the first already there.
    if (!rich->has_tag(tag)) {
      rich->tags.emplace_back(tag);
    }
  }
  // Removals follow additions, so a tag named in both lists ends up absent. Naming one tag twice
  // here fails, since the second search no longer finds it.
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
  // Clearing comes before the new secret is set, so when both are asked for the new secret stays.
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
  // Runs after --set, so a name given to both ends with the secret value and the secret flag.
  for (size_t i = 0; i < options.set_secret.size(); ++i) {
    set_field_value(*rich, options.set_secret[i], secrets.values[i].view(),
                    true);
  }
  // Runs last, so a field set in the same command is removed again, and a name that neither the
  // entry nor this command has set is an error.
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
  // What was asked must fit on its own: earlier versions make room for a
  // newer one, never for other data.
  store_rich(entry, *rich);
}

// |rich| must be the data decoded from |entry|. Its history, attachments, trash time and unknown
// keys are not copied, so a version never holds other versions and bringing one back leaves those
// parts alone.
EarlierVersion version_of(const kess_entry& entry, const RichData& rich,
                          int64_t changed) {
  EarlierVersion version;
  version.whole = true;
  version.changed = changed;
  version.modified = entry.modified;
  version.title = WipedString(text_of(entry.title));
  version.username = WipedString(text_of(entry.username));
  version.password = WipedString(text_of(entry.password));
  version.url = WipedString(text_of(entry.url));
  version.notes = WipedString(text_of(entry.notes));
  version.tags = rich.tags;
  version.totp = rich.totp;
  version.fields = rich.fields;
  return version;
}

// The order of tags and fields counts, so the same tags in another order are a difference. A
// password-only version never equals a whole one. Neither |changed| nor |modified| is compared, so
// a new modification time alone does not make a version.
bool same_fields(const EarlierVersion& a, const EarlierVersion& b) {
  auto same_totp = [](const std::optional<Totp>& x,
                      const std::optional<Totp>& y) {
    return x.has_value() == y.has_value() &&
           (!x || (x->key == y->key && x->algorithm == y->algorithm &&
                   x->digits == y->digits && x->period == y->period));
  };
  auto same_field = [](const CustomField& x, const CustomField& y) {
    return x.name == y.name && x.value == y.value && x.secret == y.secret;
  };
  return a.whole == b.whole && a.password == b.password && a.title == b.title &&
         a.username == b.username && a.url == b.url && a.notes == b.notes &&
         a.tags == b.tags && same_totp(a.totp, b.totp) &&
         std::equal(a.fields.begin(), a.fields.end(), b.fields.begin(),
                    b.fields.end(), same_field);
}

// Works on |rich| only; the caller stores the result. The version is first tried as the sole
// history entry and cut down to its password if even that is too big, then inserted by time, and
// the list is trimmed from its old end.
size_t keep_version(RichData& rich, EarlierVersion version) {
  if (version.whole) {
    // A whole version that does not fit beside the entry's own data even
    // alone would push out every other version and then itself: its
    // password is kept instead, as an earlier password.
    RichBox alone = new_rich();
    alone->tags = rich.tags;
    alone->totp = rich.totp;
    alone->fields = rich.fields;
    alone->extra = rich.extra;
    alone->attachments = rich.attachments;
    alone->trashed = rich.trashed;
    alone->history.push_back(version);
    if (encoded_size(*alone) > rich_capacity(kAreaSize)) {
      // With no password there is nothing left to keep. The version counts as the one dropped and
      // the history stays untouched.
      if (version.password.empty()) {
        return 1;
      }
      version = EarlierVersion(std::move(version.password), version.changed);
    }
  }
  // Finds the first version that is not newer. With times 300, 200, 100, a version of 200 goes
  // before the old 200, so of two with equal times the one added later counts as newer.
  auto at = std::find_if(rich.history.begin(), rich.history.end(),
                         [&](const EarlierVersion& old) {
                           return old.changed <= version.changed;
                         });
  rich.history.insert(at, std::move(version));
  size_t dropped = 0;
  // The new version is itself dropped if it is the oldest and space is still short. An empty
  // history ends the loop even when the data does not fit, which leaves the refusal to store_rich.
  while (!rich.history.empty() &&
         encoded_size(rich) > rich_capacity(kAreaSize)) {
    rich.history.pop_back();
    ++dropped;
  }
  return dropped;
}

void note_dropped(const kess_entry& entry, const RichData& rich,
                  size_t dropped) {
  if (dropped > 0) {
    std::cerr << "note: the history of " << entry_name(entry)
              << " is full: it keeps " << rich.history.size()
              << " earlier versions; the oldest " << dropped
              << (dropped == 1 ? " was" : " were") << " dropped\n";
  }
}

// |before| must be a copy taken before the edit, its area included, since the old tags, secret and
// fields are decoded from there. The history that grows is the one in |entry|.
void keep_earlier_version(kess_entry& entry, const kess_entry& before,
                          int64_t now) {
  AreaRead read;
  RichBox was = read_rich(before, &read);
  if (read.state != AreaState::kEmpty && read.state != AreaState::kOurs) {
    std::cerr << "note: entry " << entry_name(entry)
              << " keeps no history: its extension area is not kess's\n";
    return;
  }
  RichBox rich = read_rich(entry);
  EarlierVersion old = version_of(before, *was, now);
  // Returning here leaves the area unwritten when the edit changed no field.
  if (same_fields(old, version_of(entry, *rich, now))) {
    return;
  }
  size_t dropped = keep_version(*rich, std::move(old));
  store_rich(entry, *rich);
  // Comes after store_rich, which may throw, so the note is printed only once the shorter history
  // is in the entry.
  note_dropped(entry, *rich, dropped);
}

// The version brought back also stays in the history. With C current and history B, A, number 2
// makes A current and the history C, B, A, as long as the area holds them. |entry| is changed in
// place before store_rich can refuse, so a caller must not save it after a throw.
void bring_back_version(kess_entry& entry, size_t number, int64_t now) {
  RichBox rich = rich_for_change(entry, "bringing back a version");
  if (number == 0 || number > rich->history.size()) {
    throw Failure(kExitNotFound,
                  "entry " + entry_name(entry) + " has " +
                      std::to_string(rich->history.size()) +
                      (rich->history.size() == 1 ? " earlier version"
                                                 : " earlier versions") +
                      " (show --history lists them); no version " +
                      std::to_string(number) + ", nothing saved");
  }
  // A copy, because keep_version inserts into this list and may drop the chosen version from it.
  EarlierVersion chosen = rich->history[number - 1];
  // Must be taken before the fields are overwritten below, as it is the only record of what they
  // held.
  EarlierVersion current = version_of(entry, *rich, now);
  set_text(entry.password, chosen.password, "password");
  if (chosen.whole) {
    set_text(entry.title, chosen.title, "title");
    set_text(entry.username, chosen.username, "username");
    set_text(entry.url, chosen.url, "url");
    set_text(entry.notes, chosen.notes, "notes");
    rich->tags = chosen.tags;
    rich->totp = chosen.totp;
    rich->fields = chosen.fields;
  }
  // The time is that of the restore, not the version's own |modified|, since the record changes
  // now.
  entry.modified = now;
  // The version replaced is kept in its turn, so that bringing one back
  // loses nothing and can itself be undone.
  size_t dropped = 0;
  // False when the chosen version holds just what the entry already had; nothing was replaced, so
  // no version is added.
  if (!same_fields(current, version_of(entry, *rich, now))) {
    dropped = keep_version(*rich, std::move(current));
  }
  store_rich(entry, *rich);
  note_dropped(entry, *rich, dropped);
}

RichBox rich_to_read(const kess_entry& entry, const std::string& what) {
  AreaRead read;
  RichBox rich = read_rich(entry, &read);
  // An entry with no rich data passes and gives an empty result, so callers must still test for
  // the part they want, as rich_with_totp does.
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
  // The box from rich_with_totp lives until the end of this full expression, so the reference into
  // it holds while totp_code runs. rich_with_totp throws when there is no secret, so the optional
  // is set here.
  return totp_code(*rich_with_totp(entry)->totp, kess_current_timestamp());
}

}  // namespace kess_cli
