// What callers of the Secret Service send, checked before anything acts on
// it: object paths, item properties, attributes and secrets. The bus
// checks only the D-Bus types; every length, name and value is checked
// here, against what the entry's fields and rich data can hold. Nothing
// here needs a bus, so that a fuzz target drives it directly.
#ifndef KESS_PROGRAMS_KESS_SECRET_SERVICE_CALL_ARGUMENTS_H_
#define KESS_PROGRAMS_KESS_SECRET_SERVICE_CALL_ARGUMENTS_H_

#include <stdint.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secrets/secret.h"

namespace kess_cli {

inline constexpr char kServicePath[] = "/org/freedesktop/secrets";
inline constexpr char kCollectionPath[] =
    "/org/freedesktop/secrets/collection/default";
inline constexpr char kAliasPath[] = "/org/freedesktop/secrets/aliases/default";
inline constexpr char kSessionPrefix[] = "/org/freedesktop/secrets/session";
inline constexpr char kPromptPrefix[] = "/org/freedesktop/secrets/prompt";
inline constexpr char kNoObject[] = "/";

inline constexpr char kErrorInvalidArgs[] =
    "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char kErrorNotSupported[] =
    "org.freedesktop.DBus.Error.NotSupported";
inline constexpr char kErrorFailed[] = "org.freedesktop.DBus.Error.Failed";
inline constexpr char kErrorIsLocked[] =
    "org.freedesktop.Secret.Error.IsLocked";
inline constexpr char kErrorNoSession[] =
    "org.freedesktop.Secret.Error.NoSession";
inline constexpr char kErrorNoSuchObject[] =
    "org.freedesktop.Secret.Error.NoSuchObject";

// A call refused: the D-Bus error name it is answered with, and why.
class CallRefused : public std::runtime_error {
 public:
  CallRefused(const char* error_name, const std::string& why)
      : std::runtime_error(why), error_name_(error_name) {}
  const char* error_name() const { return error_name_; }

 private:
  const char* error_name_;
};

// An entry's attributes: its custom fields that are not secret, by name,
// each name once.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// The most attributes one call may give, and one item may have.
inline constexpr size_t kMaxAttributes = 256;

// The object path of the item for the entry |id|. A canonical id (a
// lowercase UUID) loses its dashes; any other is "x" and its bytes, those
// other than letters and digits as "_" and two hex digits, so that no two
// ids share a path and every path is a valid D-Bus object path element.
std::string item_path_of(std::string_view id);
// The entry id that an item path under the collection (or its alias)
// names, or nothing for a path that no item_path_of gives.
std::optional<std::string> entry_id_of_path(std::string_view path);
// The number N of a path "|prefix|/N", N decimal without leading zeros
// and at most 2^63; nothing otherwise.
std::optional<uint64_t> object_number(std::string_view path,
                                      std::string_view prefix);

// A label that can be an entry's title (kExitTooLong past the field, as
// kess refuses it), refused as CallRefused (InvalidArgs).
void check_label(std::string_view label);
// Attribute names as custom field names go (non-empty, UTF-8, no NUL or
// '=', within the name limit), each once; values within the entry's rich
// data area, and at most kMaxAttributes of them. Sorted by name on return.
void check_attributes(Attributes& attributes);
// A secret that the password field holds: no NUL, within the field.
void check_secret_text(std::string_view secret);
// The content types kess stores: text ("text/plain", with or without a
// charset of UTF-8) or none given.
void check_content_type(std::string_view content_type);
// Whether |have| holds every pair of |wanted| (both sorted by name).
bool attributes_match(const Attributes& wanted, const Attributes& have);

// A property of CreateItem's first argument as read off the bus: its
// name, and its value when it is a string or a string map; |type| is the
// variant's D-Bus signature.
struct ItemProperty {
  std::string name;
  std::string type;
  std::string text;       // type "s"
  Attributes attributes;  // type "a{ss}"
};
struct ItemProperties {
  std::optional<std::string> label;
  std::optional<Attributes> attributes;
};
// The label and attributes among |properties|, each checked as above;
// properties of other names are passed over, and one of kess's names with
// the wrong type, or given twice, is refused.
ItemProperties decode_item_properties(std::vector<ItemProperty> properties);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_SECRET_SERVICE_CALL_ARGUMENTS_H_
