// An entry's fields by name, as run, inject and pick read them: the texts
// of the record, its id, the current one-time code and the custom fields.
#ifndef KESS_PROGRAMS_KESS_FIELD_VALUE_H_
#define KESS_PROGRAMS_KESS_FIELD_VALUE_H_

#include "kessarin.h"

#include <optional>
#include <string_view>

#include "secrets/secret.h"

namespace kess_cli {

// The names every entry answers to, for help and messages.
inline constexpr const char* kNamedFields =
    "password, username, url, notes, title, id, totp or a custom field";

// The text of the field |name| of |entry|, in wiped memory; nullopt when
// the entry has no such field. The record's own fields come before custom
// fields of the same name; "totp" is the code now, refused (kExitNotFound)
// for an entry without a TOTP secret.
std::optional<Secret> field_value(const kess_entry& entry,
                                  std::string_view name);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_FIELD_VALUE_H_
