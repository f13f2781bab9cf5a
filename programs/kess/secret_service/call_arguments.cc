/*
 * Checks and translates what a Secret Service call carries before it reaches an entry.
 * item_path_of and entry_id_of_path convert between entry ids and object paths, and are strict
 * enough that each id has one spelling under a given parent. The check functions throw CallRefused
 * with the D-Bus error name to answer with, and return quietly otherwise. decode_item_properties
 * runs the label and attribute checks on the properties it recognises. check_attributes also sorts
 * its argument, the order that attributes_match depends on.
 */
#include "secret_service/call_arguments.h"

#include "kessarin.h"

#include <string.h>

#include <algorithm>

#include "rich/rich_data.h"

namespace kess_cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// Uppercase is refused, unlike in many hex readers, because item_path_of writes lowercase and a
// second spelling of the same path must not be accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// 8-4-4-4-12 lowercase hex digits.
bool canonical_uuid(std::string_view id) {
  if (id.size() != 36) {
    return false;
  }
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !lower_hex(id[i])) {
      return false;
    }
  }
  return true;
}

// The item's element of a path under |parent|, or nothing.
std::optional<std::string_view> element_under(std::string_view path,
                                              std::string_view parent) {
  // The length test asks for at least one character after the slash, so an element that is
  // returned is not empty.
  if (path.size() <= parent.size() + 1 ||
      path.substr(0, parent.size()) != parent || path[parent.size()] != '/') {
    return std::nullopt;
  }
  std::string_view element = path.substr(parent.size() + 1);
  if (element.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return element;
}

std::string refused_bytes(std::string_view what, size_t size, size_t limit) {
  return std::string(what) + " is " + std::to_string(size) +
         " bytes; the limit is " + std::to_string(limit);
}

}  // namespace

// The id "a-b" becomes "xa_2db". As 'x' is no hex digit, such an element cannot be mistaken for
// the 32 digits of a canonical id, and '_' is itself escaped, as "_5f", so an escape cannot be
// confused with plain text.
std::string item_path_of(std::string_view id) {
  std::string path = std::string(kCollectionPath) + "/";
  if (canonical_uuid(id)) {
    for (char c : id) {
      if (c != '-') {
        path += c;
      }
    }
    return path;
  }
  path += 'x';
  for (char c : id) {
    if (alphanumeric(c)) {
      path += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      path += '_';
      path += kHex[byte >> 4];
      path += kHex[byte & 0xf];
    }
  }
  return path;
}

// Reverses item_path_of, for paths under the collection or its alias, and refuses any element that
// item_path_of would have written differently. Without that, two paths under one parent could name
// the same entry.
std::optional<std::string> entry_id_of_path(std::string_view path) {
  std::optional<std::string_view> element =
      element_under(path, kCollectionPath);
  if (!element) {
    element = element_under(path, kAliasPath);
  }
  if (!element) {
    return std::nullopt;
  }
  std::string_view name = *element;
  std::string id;
  if (name.size() == 32 && std::all_of(name.begin(), name.end(), lower_hex)) {
    for (size_t i = 0; i < name.size(); ++i) {
      // These positions count digits without dashes; in the finished id the dashes stand at 8, 13,
      // 18 and 23, where canonical_uuid expects them.
      if (i == 8 || i == 12 || i == 16 || i == 20) {
        id += '-';
      }
      id += name[i];
    }
    return id;
  }
  if (name.empty() || name[0] != 'x') {
    return std::nullopt;
  }
  for (size_t i = 1; i < name.size(); ++i) {
    if (alphanumeric(name[i])) {
      id += name[i];
      continue;
    }
    // Two characters must follow the '_', so "x_2" is refused and "x_2d" gives '-'.
    if (name[i] != '_' || i + 2 >= name.size() || hex_value(name[i + 1]) < 0 ||
        hex_value(name[i + 2]) < 0) {
      return std::nullopt;
    }
    char byte =
        static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
    if (alphanumeric(byte)) {
      return std::nullopt;  // item_path_of never escapes these
    }
    id += byte;
    i += 2;
  }
  // An id that the record cannot hold names no entry; one that is canonical
  // has the short form.
  if (id.empty() || id.size() >= KESS_ID_SIZE || canonical_uuid(id)) {
    return std::nullopt;
  }
  return id;
}

std::optional<uint64_t> object_number(std::string_view path,
                                      std::string_view prefix) {
  std::optional<std::string_view> element = element_under(path, prefix);
  // Nineteen digits stay below 2^64, so the sum below cannot overflow. "0" is accepted, but "07"
  // is not, which leaves each number one spelling. Reading element[0] is fine because
  // element_under returns no empty element.
  if (!element || element->size() > 19 ||
      ((*element)[0] == '0' && element->size() > 1)) {
    return std::nullopt;
  }
  uint64_t number = 0;
  for (char c : *element) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  return number;
}

// An empty label passes. The longest one is a byte shorter than the title field.
void check_label(std::string_view label) {
  if (label.size() >= KESS_TITLE_SIZE) {
    throw CallRefused(
        kErrorInvalidArgs,
        refused_bytes("the label", label.size(), KESS_TITLE_SIZE - 1));
  }
  if (label.find('\0') != std::string_view::npos) {
    throw CallRefused(kErrorInvalidArgs, "the label holds a NUL byte");
  }
}

// Builds a scratch rich record with the attributes as custom fields, so that check_rich_limits
// applies the same rules to them as to an entry's own fields. The scratch record is dropped on
// return; the sorted list is what the caller keeps.
void check_attributes(Attributes& attributes) {
  // The count here and each value's size below are checked before copying, which bounds the memory
  // that a large call can take in the scratch record.
  if (attributes.size() > kMaxAttributes) {
    throw CallRefused(kErrorInvalidArgs, std::to_string(attributes.size()) +
                                             " attributes; the limit is " +
                                             std::to_string(kMaxAttributes));
  }
  constexpr size_t kMostValue = rich_capacity(KESS_EXTENSION_B_SIZE);
  RichBox rich = new_rich();
  for (const auto& [name, value] : attributes) {
    if (value.size() > kMostValue) {
      throw CallRefused(
          kErrorInvalidArgs,
          refused_bytes("the value of an attribute", value.size(), kMostValue));
    }
    CustomField field;
    field.name = WipedString(name);
    field.value = WipedString(value);
    rich->fields.push_back(std::move(field));
  }
  if (std::optional<LimitBreach> breach = check_rich_limits(*rich)) {
    throw CallRefused(kErrorInvalidArgs, "attribute: " + breach->what);
  }
  // Pairs sort by name and then value, as std::includes needs in attributes_match.
  std::sort(attributes.begin(), attributes.end());
}

void check_secret_text(std::string_view secret) {
  if (secret.size() >= KESS_PASSWORD_SIZE) {
    throw CallRefused(
        kErrorInvalidArgs,
        refused_bytes("the secret", secret.size(), KESS_PASSWORD_SIZE - 1));
  }
  if (secret.find('\0') != std::string_view::npos) {
    throw CallRefused(kErrorInvalidArgs,
                      "the secret holds a NUL byte, which an entry's password "
                      "cannot");
  }
}

// Case and spaces are ignored: "Text/Plain; charset=UTF-8" is reduced to
// "text/plain;charset=utf-8" and accepted. Other parameters, or a quoted charset, are refused as
// not supported rather than as invalid.
void check_content_type(std::string_view content_type) {
  std::string type(content_type);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
  if (type.empty() || type == "text/plain" ||
      type == "text/plain;charset=utf8" || type == "text/plain;charset=utf-8") {
    return;
  }
  throw CallRefused(kErrorNotSupported,
                    "kess stores secrets of the content type text/plain only");
}

// A pair matches when both name and value are equal. Both lists must be sorted as check_attributes
// and attributes_of leave them, or matches can be missed. An empty |wanted| matches every item.
bool attributes_match(const Attributes& wanted, const Attributes& have) {
  return std::includes(have.begin(), have.end(), wanted.begin(), wanted.end());
}

// Takes the list by value so that text and attributes can be moved out of it. A property that was
// not given leaves its optional empty, which differs from one given as an empty string or map.
ItemProperties decode_item_properties(std::vector<ItemProperty> properties) {
  ItemProperties decoded;
  for (ItemProperty& property : properties) {
    if (property.name == "org.freedesktop.Secret.Item.Label") {
      // A label already stored in decoded marks the second one as a repeat, even when both are
      // equal.
      if (property.type != "s" || decoded.label) {
        throw CallRefused(kErrorInvalidArgs,
                          "the Label property is a string, given once");
      }
      check_label(property.text);
      decoded.label = std::move(property.text);
    } else if (property.name == "org.freedesktop.Secret.Item.Attributes") {
      if (property.type != "a{ss}" || decoded.attributes) {
        throw CallRefused(kErrorInvalidArgs,
                          "the Attributes property is a map of strings, given "
                          "once");
      }
      // The check has to come before the move, since it also sorts the attributes that are stored.
      check_attributes(property.attributes);
      decoded.attributes = std::move(property.attributes);
    }
  }
  return decoded;
}

}  // namespace kess_cli
