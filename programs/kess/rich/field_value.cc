/*
 * Looks a name up in an entry, first among the fixed names and then among the custom fields of its
 * rich data, and hands the text back as a Secret.
 */
#include "rich/field_value.h"

#include <string>

#include "entries/entry_fields.h"
#include "rich/rich_entry.h"

namespace kess_cli {
namespace {

Secret text_value(std::string_view text) {
  Secret value;
  value.append(text);
  return value;
}

}  // namespace

std::optional<Secret> field_value(const kess_entry& entry,
                                  std::string_view name) {
  if (name == "password") {
    return text_value(text_of(entry.password));
  }
  if (name == "username") {
    return text_value(text_of(entry.username));
  }
  if (name == "url") {
    return text_value(text_of(entry.url));
  }
  if (name == "notes") {
    return text_value(text_of(entry.notes));
  }
  if (name == "title") {
    return text_value(text_of(entry.title));
  }
  if (name == "id") {
    return text_value(text_of(entry.id));
  }
  if (name == "totp") {
    // The code arrives in a plain string, so its characters are wiped by hand, after the Secret is
    // made from them.
    std::string code = current_totp_code(entry);
    Secret value = text_value(code);
    wipe_secret(code.data(), code.size());
    return value;
  }
  RichBox rich = read_rich(entry);
  // |field| points into |rich|, which must live until the value is taken.
  const CustomField* field = rich->field(name);
  if (field == nullptr) {
    return std::nullopt;
  }
  return text_value(field->value);
}

}  // namespace kess_cli
