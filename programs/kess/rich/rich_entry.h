// An entry's rich data as the commands see it: read from the record's
// extension_b, changed by the options of add and edit, and written back
// only when it fits and the area is kess's own.
#ifndef KESS_PROGRAMS_KESS_RICH_ENTRY_H_
#define KESS_PROGRAMS_KESS_RICH_ENTRY_H_

#include "kessarin.h"

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rich/rich_data.h"
#include "secrets/secret_input.h"

namespace kess_cli {

// The options of add and edit that change rich data.
struct RichOptions {
  std::vector<std::string> tags;        // --tag
  std::vector<std::string> untags;      // --untag
  bool totp_prompt = false;             // --totp: asked on the terminal
  SecretSource totp;                    // --totp-file, --totp-fd
  bool clear_totp = false;              // --no-totp
  std::vector<std::string> set;         // --set NAME=VALUE
  std::vector<std::string> set_secret;  // --set-secret NAME
  SecretSource secret;                  // --secret-file, --secret-fd
  std::vector<std::string> unset;       // --unset NAME
};

bool rich_change_requested(const RichOptions& options);
// Checks what can be checked before any password is read: tag and field
// names, NAME=VALUE forms.
void check_rich_options(const RichOptions& options);

// "3f6c1a2e (mail)", for messages.
std::string entry_name(const kess_entry& entry);

// The rich data of |entry|, empty when it has none or its area is not
// kess's to read; |read| tells which.
RichBox read_rich(const kess_entry& entry, AreaRead* read = nullptr);
bool in_trash(const kess_entry& entry);

// The rich data of |entry| for a change: refused with kExitForeign when the
// area is another program's, a newer kess's or damaged.
RichBox rich_for_change(const kess_entry& entry, const std::string& change);
// Refuses |rich| when it breaks a limit of the encoding (kRichLimits):
// kExitTooLong for a length, kExitUsage for a value of the wrong kind; the
// message is |where|, the limit and |outcome|.
void refuse_past_limits(const RichData& rich, const std::string& where,
                        const char* outcome = "; nothing saved");
// Writes |rich| into |entry|'s area; refused with kExitTooLong, naming the
// limit, when it does not fit, and as refuse_past_limits when it breaks a
// limit.
void store_rich(kess_entry& entry, const RichData& rich);

// The bytes of the area that |rich| leaves free.
size_t rich_room_left(const RichData& rich);
// The most bytes that the data of an attachment named |name| may take when
// it is added to |rich|: what the area leaves once the attachment's name
// and framing are counted. 0 when not even an empty one fits.
size_t attachment_room(const RichData& rich, std::string_view name);

// The secrets of |options|, as read: the TOTP secret's text, then the
// --set-secret values in their order.
struct RichSecrets {
  std::optional<Secret> totp;
  std::vector<Secret> values;  // by --set-secret name
};
// Reads them, from their files, descriptors or the terminal. Commands read
// them before the vault is opened, so that no record is decrypted while
// kess waits for someone to type.
RichSecrets read_rich_secrets(const RichOptions& options);

// Applies |options|, with the |secrets| read for them, to |entry|. An area
// that is not kess's refuses them (kExitForeign).
void update_rich(const RichOptions& options, const RichSecrets& secrets,
                 kess_entry& entry);

// |entry| with its |rich| data, as a whole earlier version that stopped
// being the entry's at |changed|.
EarlierVersion version_of(const kess_entry& entry, const RichData& rich,
                          int64_t changed);
// Whether two versions hold the same fields, whatever their times.
bool same_fields(const EarlierVersion& a, const EarlierVersion& b);
// Puts |version| into |rich|'s history at its place by time, newest first,
// then drops the oldest versions until the area holds the rich data. A
// whole version too big for the area beside the entry's own data is kept as
// its password alone. Returns how many were dropped.
size_t keep_version(RichData& rich, EarlierVersion version);
// A note on standard error when keep_version dropped versions.
void note_dropped(const kess_entry& entry, const RichData& rich,
                  size_t dropped);
// After an edit: keeps |before| as the newest earlier version of |entry|
// when any field differs. An area that is not kess's keeps no history: it
// is carried as it was, with a note on standard error.
void keep_earlier_version(kess_entry& entry, const kess_entry& before,
                          int64_t now);
// restore --version: |entry| takes the fields of its earlier version
// |number| (1: the newest), and the fields it had are kept as a version in
// turn. A password-only version gives back the password alone. kExitNotFound
// when there is no such version.
void bring_back_version(kess_entry& entry, size_t number, int64_t now);

// The rich data of |entry| for reading |what| from it ("TOTP secret"):
// refused with kExitForeign when its area is not kess's to read.
RichBox rich_to_read(const kess_entry& entry, const std::string& what);
// The rich data of an entry that has a TOTP secret; refused with
// kExitNotFound when it has none, kExitForeign when its area is not kess's
// to read.
RichBox rich_with_totp(const kess_entry& entry);
// The code of |entry|'s TOTP secret now (show --field totp, and clip).
std::string current_totp_code(const kess_entry& entry);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_RICH_ENTRY_H_
