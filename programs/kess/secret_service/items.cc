/*
 * Reads and changes an entry's label, secret and attributes for the Secret Service. Attributes are
 * the custom fields not marked secret, converted to and from the entry's rich data. set_label,
 * set_secret and change_attributes go through edit, which stamps the entry and keeps its former
 * state; set_attributes alone does neither.
 */
#include "secret_service/items.h"

#include <string.h>

#include <algorithm>

#include "entries/entry_fields.h"
#include "rich/rich_entry.h"
#include "secrets/secret.h"

namespace kess_cli {
namespace {

// Runs |change| on |entry|, then keeps what it was as an earlier version.
template <typename Change>
void edit(kess_entry& entry, Change&& change) {
  // The copy is of the whole record, password included, so it lives in an EntryBox that wipes it.
  // If |change| throws, the timestamp and the earlier version are not written.
  EntryBox before = new_entry();
  memcpy(before.get(), &entry, sizeof entry);
  change();
  entry.modified = kess_current_timestamp();
  keep_earlier_version(entry, *before, entry.modified);
}

}  // namespace

Attributes attributes_of(const kess_entry& entry) {
  Attributes attributes;
  RichBox rich = read_rich(entry);
  for (const CustomField& field : rich->fields) {
    if (!field.secret) {
      attributes.emplace_back(std::string(field.name),
                              std::string(field.value));
    }
  }
  // Sorted so that attributes_match can take the result as |have|.
  std::sort(attributes.begin(), attributes.end());
  return attributes;
}

// Replaces the whole set: with fields "user" and a secret "pin", setting "url" leaves "pin" and
// "url". The entry is written by store_rich at the end, after every name has been accepted.
void set_attributes(kess_entry& entry, const Attributes& attributes) {
  RichBox rich = rich_for_change(entry, "setting its attributes");
  auto& fields = rich->fields;
  fields.erase(
      std::remove_if(fields.begin(), fields.end(),
                     [](const CustomField& field) { return !field.secret; }),
      fields.end());
  for (const auto& [name, value] : attributes) {
    // Only secret fields remain after the erase, so with each name given once, a hit here is a
    // clash with one of them.
    if (rich->field(name) != nullptr) {
      throw CallRefused(
          kErrorInvalidArgs,
          "the attribute " + name + " is a secret field of the entry");
    }
    CustomField field;
    field.name = WipedString(name);
    field.value = WipedString(value);
    fields.push_back(std::move(field));
  }
  store_rich(entry, *rich);
}

void set_label(kess_entry& entry, std::string_view label) {
  edit(entry, [&] { set_text(entry.title, label, "title"); });
}

void set_secret(kess_entry& entry, std::string_view secret) {
  edit(entry, [&] { set_text(entry.password, secret, "password"); });
}

void change_attributes(kess_entry& entry, const Attributes& attributes) {
  edit(entry, [&] { set_attributes(entry, attributes); });
}

}  // namespace kess_cli
