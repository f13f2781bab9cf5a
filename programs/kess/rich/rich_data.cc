/*
 * Converts between the fixed-size rich data area of an entry and a RichData. An area is a magic, a
 * version and a length, then that many bytes of CBOR, then zeros. decode_area takes it through
 * scan_cbor, the JSON library's reader, read_map and check_rich_limits, and fills its output only
 * when all of them pass. The readers under read_map report a fault by throwing Bad, which
 * decode_area turns into a message. encode_area makes the same limit check before it builds the
 * tree and writes the area.
 */
#include "rich/rich_data.h"

#include <algorithm>
#include <utility>

namespace kess_cli {
namespace {

constexpr const RichLimits& kLimits = kRichLimits;
// The top-level keys that kess reads; carried keys are any others.
constexpr const char* kKnownKeys[] = {
    "tags", "totp", "fields", "history", "versions", "attachments", "trashed"};

// Low byte first, whatever the machine's own order: 2c 01 00 00 is 300. Each byte is widened
// before its shift, since a byte of 0x80 or more shifted by 24 does not fit an int. The caller
// must have checked that four bytes are there.
uint32_t read_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Most areas are all zero, and ls reads every one: memcmp of the area
// against itself shifted by a byte is the fast form of that check.
bool all_zero(const unsigned char* p, size_t size) {
  // If the first byte is zero and every byte equals the one after it, all are zero. The length is
  // size - 1, so that the shifted side ends with the area.
  return size == 0 || (p[0] == 0 && memcmp(p, p + 1, size - 1) == 0);
}

// Walks the CBOR items of |data| without recursion: checks that they are
// well-formed, use definite lengths, carry no tags, nest at most kMaxDepth
// deep and fill |data| exactly. Counts the key-value pairs of every map in
// |pairs|, so that duplicate keys, which the reader merges, show.
bool scan_cbor(const unsigned char* data, size_t size, size_t& pairs,
               std::string& problem) {
  // |at| never passes |size|, so size - at cannot wrap. The bounds below are written with that
  // difference, not with at + value, which could overflow.
  size_t at = 0;
  std::vector<uint64_t> open;  // items still due in each open array or map
  // The encoding as a whole is one item; anything after it is caught by the last check.
  open.push_back(1);
  pairs = 0;
  while (!open.empty()) {
    // A finished array or map is closed only here, on the next round. A parent with nothing more
    // due therefore stays under its open child, and open.size() is the true depth.
    if (open.back() == 0) {
      open.pop_back();
      continue;
    }
    --open.back();
    if (at >= size) {
      problem = "the encoding ends inside an item";
      return false;
    }
    // The top three bits are the kind of item, the low five its value or the width of the value:
    // 0xa2 is kind 5 with 2, a map of two pairs.
    unsigned major = data[at] >> 5;
    unsigned info = data[at] & 0x1f;
    ++at;
    uint64_t value = info;
    // 24 to 27 mean that 1, 2, 4 or 8 bytes follow, high byte first: 19 01 2c has info 25, so
    // width 2 and the value 300.
    if (info >= 24 && info <= 27) {
      size_t width = size_t{1} << (info - 24);
      if (size - at < width) {
        problem = "the encoding ends inside an item";
        return false;
      }
      value = 0;
      for (size_t i = 0; i < width; ++i) {
        value = value << 8 | data[at + i];
      }
      at += width;
    } else if (info > 27) {
      problem = "the encoding has an indefinite or reserved length";
      return false;
    }
    switch (major) {
      case 0:
      case 1:
        break;
      case 2:
      case 3:
        // Compared in 64 bits before the cast, so that a huge length cannot be cut down to a small
        // one.
        if (value > size - at) {
          problem = "a string is longer than the encoding";
          return false;
        }
        at += static_cast<size_t>(value);
        break;
      case 4:
      case 5: {
        // Every item takes at least one byte: a count beyond what is left
        // is damage, and the bound keeps the doubling below from wrapping.
        if (value > size - at) {
          problem = "an array or map is longer than the encoding";
          return false;
        }
        // The outermost array or map is met with open.size() at 1, so one at depth d sees d, and
        // exactly max_depth levels pass.
        if (open.size() > kLimits.max_depth) {
          problem = "the encoding nests too deep";
          return false;
        }
        if (major == 5) {
          pairs += static_cast<size_t>(value);
        }
        // A pair is two items, its key and its value: a map of 3 pairs owes 6.
        open.push_back(major == 5 ? value * 2 : value);
        break;
      }
      case 6:
        problem = "the encoding carries a tag";
        return false;
      default:  // 7: false, true, null and floats
        // The bytes of a float were already passed over with the head above. 23 (undefined) and 24
        // (a simple value in its own byte) are refused.
        if (!(info >= 20 && info <= 22) && !(info >= 25 && info <= 27)) {
          problem = "the encoding holds an unknown simple value";
          return false;
        }
        break;
    }
  }
  if (at != size) {
    problem = "bytes follow the encoding within its length";
    return false;
  }
  return true;
}

// The counterpart of |pairs| in scan_cbor, taken from the tree, where a key can stand only once.
// It recurses, so it must run on a tree whose depth scan_cbor has already bounded.
size_t count_pairs(const RichJson& json) {
  size_t pairs = json.is_object() ? json.size() : 0;
  if (json.is_structured()) {
    for (const RichJson& child : json) {
      pairs += count_pairs(child);
    }
  }
  return pairs;
}

// A check of the decoded map failed: |why| goes into the report.
struct Bad {
  // Shown to the user after a fixed opening that decode_area puts before it, so it is worded as
  // the rest of a sentence.
  std::string why;
};

// A size equal to the limit passes. The flag is true for these breaches of a byte limit and false
// for every other breach made in this file.
std::optional<LimitBreach> too_long(const std::string& what, size_t size,
                                    size_t limit) {
  if (size <= limit) {
    return std::nullopt;
  }
  return LimitBreach{what + " is " + std::to_string(size) +
                         " bytes; the limit is " + std::to_string(limit),
                     true};
}

// Both ends of the range are allowed. It takes 64 bits so that read_totp can pass the number as it
// was decoded, while parts_breach passes the stored one.
std::optional<LimitBreach> digits_breach(uint64_t digits) {
  if (digits >= kLimits.min_totp_digits && digits <= kLimits.max_totp_digits) {
    return std::nullopt;
  }
  return LimitBreach{"the TOTP digits are " + std::to_string(digits) +
                         "; they must be " +
                         std::to_string(kLimits.min_totp_digits) + " to " +
                         std::to_string(kLimits.max_totp_digits),
                     false};
}

std::optional<LimitBreach> period_breach(uint64_t period) {
  if (period >= kLimits.min_totp_period && period <= kLimits.max_totp_period) {
    return std::nullopt;
  }
  return LimitBreach{"the TOTP period is " + std::to_string(period) +
                         " seconds; it must be " +
                         std::to_string(kLimits.min_totp_period) + " to " +
                         std::to_string(kLimits.max_totp_period),
                     false};
}

// A tag or a field name: 1 to max_name_bytes of UTF-8 without NUL.
std::optional<LimitBreach> name_breach(std::string_view name,
                                       const char* what) {
  if (name.empty()) {
    return LimitBreach{std::string(what) + " is empty", false};
  }
  // Length comes before content, so a name that is both too long and not UTF-8 is reported as too
  // long.
  if (auto breach = too_long(what, name.size(), kLimits.max_name_bytes)) {
    return breach;
  }
  if (name.find('\0') != std::string_view::npos) {
    return LimitBreach{std::string(what) + " holds a NUL byte", false};
  }
  if (!is_utf8(name)) {
    return LimitBreach{std::string(what) + " is not UTF-8 text", false};
  }
  return std::nullopt;
}

// Whether two of |items| have the same name(item). Sorted, not compared
// pair by pair: an entry may have thousands of fields, and every read of
// an area makes this check.
template <class Items, class Name>
bool has_twice(const Items& items, Name name) {
  if (items.size() < 2) {
    return false;
  }
  // The views point into |items|, so name(item) must return a view of the item's own text, not of
  // a temporary. After the sort equal names are neighbours: b, a, b becomes a, b, b.
  std::vector<std::string_view> names;
  names.reserve(items.size());
  for (const auto& item : items) {
    names.emplace_back(name(item));
  }
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// Arrays and maps inside |json|, itself counted.
size_t nesting(const RichJson& json) {
  // This is the number of levels on the deepest path, not of all the arrays and maps: a plain
  // value gives 0, an empty array 1, and [[1],[2]] gives 2.
  size_t deepest = 0;
  if (json.is_structured()) {
    for (const RichJson& child : json) {
      deepest = std::max(deepest, nesting(child));
    }
    return deepest + 1;
  }
  return 0;
}

// A byte string with a subtype, which the CBOR writer would give a tag that
// the reader refuses.
bool has_subtype(const RichJson& json) {
  if (json.is_binary()) {
    return json.get_binary().has_subtype();
  }
  if (json.is_structured()) {
    for (const RichJson& child : json) {
      if (has_subtype(child)) {
        return true;
      }
    }
  }
  return false;
}

// An unsigned number above INT64_MAX would turn negative when read as int64_t, so it is refused; a
// signed one already fits.
bool is_int64(const RichJson& json) {
  return json.is_number_integer() &&
         (!json.is_number_unsigned() ||
          json.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
}

// The reference points into |object| and is good only as long as that tree is. A missing key
// throws, so callers need no check of their own.
const RichJson& member(const RichJson& object, const char* key,
                       const char* where) {
  auto found = object.find(key);
  if (found == object.end()) {
    throw Bad{std::string(where) + " lacks \"" + key + "\""};
  }
  return *found;
}

// Unknown keys inside a part are refused, not skipped: only those of the top map are carried in
// |extra|, so a skipped one would be lost at the next write.
void only_keys(const RichJson& object, std::initializer_list<const char*> keys,
               const char* where) {
  for (auto item = object.begin(); item != object.end(); ++item) {
    if (std::none_of(keys.begin(), keys.end(),
                     [&](const char* key) { return item.key() == key; })) {
      throw Bad{std::string(where) + " has an unknown key"};
    }
  }
}

// The type is checked first because get_ref throws the library's own exception on a mismatch, and
// decode_area catches only Bad.
WipedString text_of(const RichJson& json, const char* what) {
  if (!json.is_string()) {
    throw Bad{std::string(what) + " is not a text string"};
  }
  return json.get_ref<const WipedString&>();
}

// Lengths and contents are checked on the whole by check_rich_limits, the
// check every writer makes too.
WipedString bytes_of(const RichJson& json, const char* what) {
  // Passwords, field values and the like are byte strings because they need not be UTF-8, and no
  // later check asks it of them.
  if (!json.is_binary()) {
    throw Bad{std::string(what) + " is not a byte string"};
  }
  const WipedBytes& bytes = json.get_binary();
  return WipedString(bytes.begin(), bytes.end());
}

void read_tags(const RichJson& json, WipedVector<WipedString>& out) {
  if (!json.is_array()) {
    throw Bad{"\"tags\" is not an array"};
  }
  for (const RichJson& item : json) {
    out.push_back(text_of(item, "a tag"));
  }
}

void read_totp(const RichJson& json, std::optional<Totp>& out) {
  if (!json.is_object()) {
    throw Bad{"\"totp\" is not a map"};
  }
  only_keys(json, {"key", "alg", "digits", "period"}, "\"totp\"");
  // Filled here and moved to |out| as the last step, so a throw on the way leaves |out| as it was.
  Totp totp;
  totp.key = bytes_of(member(json, "key", "\"totp\""), "the TOTP key");
  const RichJson& alg = member(json, "alg", "\"totp\"");
  // A value that is not a string equals none of these names and ends in the refusal below, so it
  // needs no type check.
  if (alg == "SHA1") {
    totp.algorithm = TotpAlgorithm::kSha1;
  } else if (alg == "SHA256") {
    totp.algorithm = TotpAlgorithm::kSha256;
  } else if (alg == "SHA512") {
    totp.algorithm = TotpAlgorithm::kSha512;
  } else {
    throw Bad{"the TOTP algorithm is not SHA1, SHA256 or SHA512"};
  }
  const RichJson& digits = member(json, "digits", "\"totp\"");
  const RichJson& period = member(json, "period", "\"totp\"");
  // This refuses negative numbers and floats, even a float with a whole value such as 6.0.
  if (!digits.is_number_unsigned() || !period.is_number_unsigned()) {
    throw Bad{"the TOTP digits or period are not whole numbers"};
  }
  // Checked before they are narrowed to unsigned.
  if (auto breach = digits_breach(digits.get<uint64_t>())) {
    throw Bad{breach->what};
  }
  if (auto breach = period_breach(period.get<uint64_t>())) {
    throw Bad{breach->what};
  }
  totp.digits = static_cast<unsigned>(digits.get<uint64_t>());
  totp.period = static_cast<unsigned>(period.get<uint64_t>());
  out = std::move(totp);
}

void read_fields(const RichJson& json, WipedVector<CustomField>& out) {
  if (!json.is_array()) {
    throw Bad{"\"fields\" is not an array"};
  }
  for (const RichJson& item : json) {
    if (!item.is_object()) {
      throw Bad{"a field is not a map"};
    }
    only_keys(item, {"name", "value", "secret"}, "a field");
    CustomField field;
    field.name = text_of(member(item, "name", "a field"), "a field name");
    field.value = bytes_of(member(item, "value", "a field"), "a field value");
    // The key may be missing: put_parts writes it only when it is true.
    auto secret = item.find("secret");
    if (secret != item.end()) {
      if (!secret->is_boolean()) {
        throw Bad{"a field's \"secret\" is not true or false"};
      }
      field.secret = secret->get<bool>();
    }
    out.push_back(std::move(field));
  }
}

// Times before 1970 pass here; only "trashed" must be positive, which read_map checks itself.
int64_t time_of(const RichJson& json, const char* what) {
  if (!is_int64(json)) {
    throw Bad{std::string(what) + " is not a 64-bit integer"};
  }
  return json.get<int64_t>();
}

// The older, smaller form of a version: just a password and its time. encode_area writes a version
// back here when |whole| is not set.
void read_history(const RichJson& json, WipedVector<EarlierVersion>& out) {
  if (!json.is_array()) {
    throw Bad{"\"history\" is not an array"};
  }
  for (const RichJson& item : json) {
    if (!item.is_object()) {
      throw Bad{"a history item is not a map"};
    }
    only_keys(item, {"password", "changed"}, "a history item");
    EarlierVersion old;
    old.password = bytes_of(member(item, "password", "a history item"),
                            "an earlier password");
    old.changed =
        time_of(member(item, "changed", "a history item"), "a history time");
    out.push_back(std::move(old));
  }
}

void read_versions(const RichJson& json, WipedVector<EarlierVersion>& out) {
  if (!json.is_array()) {
    throw Bad{"\"versions\" is not an array"};
  }
  constexpr const char* kWhere = "an earlier version";
  for (const RichJson& item : json) {
    if (!item.is_object()) {
      throw Bad{"an earlier version is not a map"};
    }
    only_keys(item,
              {"changed", "modified", "title", "username", "password", "url",
               "notes", "tags", "totp", "fields"},
              kWhere);
    EarlierVersion version;
    // Decides which list encode_area writes this version to, and whether version_breach looks past
    // the password.
    version.whole = true;
    version.changed =
        time_of(member(item, "changed", kWhere), "a version's time");
    version.modified =
        time_of(member(item, "modified", kWhere), "a version's time");
    version.title = bytes_of(member(item, "title", kWhere), "a title");
    version.username =
        bytes_of(member(item, "username", kWhere), "a user name");
    version.password =
        bytes_of(member(item, "password", kWhere), "an earlier password");
    version.url = bytes_of(member(item, "url", kWhere), "a URL");
    version.notes = bytes_of(member(item, "notes", kWhere), "notes");
    // Tags, TOTP and fields may be missing, since put_parts leaves out what is empty. The texts
    // above must be there, because encode_area writes them even when they are empty.
    if (auto tags = item.find("tags"); tags != item.end()) {
      read_tags(*tags, version.tags);
    }
    if (auto totp = item.find("totp"); totp != item.end()) {
      read_totp(*totp, version.totp);
    }
    if (auto fields = item.find("fields"); fields != item.end()) {
      read_fields(*fields, version.fields);
    }
    out.push_back(std::move(version));
  }
}

// The two lists as one, newest first. Each keeps its own order, so that an
// area read and written again is the same bytes; at equal times the whole
// version comes first.
WipedVector<EarlierVersion> interleave(WipedVector<EarlierVersion> whole,
                                       WipedVector<EarlierVersion> passwords) {
  WipedVector<EarlierVersion> out;
  out.reserve(whole.size() + passwords.size());
  // Whole versions at 9 and 3 with passwords at 9 and 5 come out as whole 9, password 9, password
  // 5, whole 3.
  size_t w = 0;
  size_t p = 0;
  while (w < whole.size() || p < passwords.size()) {
    // The order of the tests keeps both indexes in range: once either list is used up, the times
    // are not compared. Only the index of the list that was chosen moves on.
    bool take_whole =
        p == passwords.size() ||
        (w < whole.size() && whole[w].changed >= passwords[p].changed);
    out.push_back(std::move(take_whole ? whole[w++] : passwords[p++]));
  }
  return out;
}

void read_attachments(const RichJson& json, RichData& out) {
  if (!json.is_array()) {
    throw Bad{"\"attachments\" is not an array"};
  }
  for (const RichJson& item : json) {
    if (!item.is_object()) {
      throw Bad{"an attachment is not a map"};
    }
    only_keys(item, {"name", "data"}, "an attachment");
    Attachment attachment;
    attachment.name =
        text_of(member(item, "name", "an attachment"), "an attachment name");
    attachment.data =
        bytes_of(member(item, "data", "an attachment"), "an attachment's data");
    out.attachments.push_back(std::move(attachment));
  }
}

void read_map(const RichJson& json, RichData& out) {
  if (!json.is_object()) {
    throw Bad{"the encoding is not a map"};
  }
  // The two kinds are gathered apart and merged after the loop, so that the order of the keys in
  // the map does not matter.
  WipedVector<EarlierVersion> passwords;
  WipedVector<EarlierVersion> whole;
  for (auto item = json.begin(); item != json.end(); ++item) {
    const WipedString& key = item.key();
    if (key == "tags") {
      read_tags(*item, out.tags);
    } else if (key == "totp") {
      read_totp(*item, out.totp);
    } else if (key == "fields") {
      read_fields(*item, out.fields);
    } else if (key == "history") {
      read_history(*item, passwords);
    } else if (key == "versions") {
      read_versions(*item, whole);
    } else if (key == "attachments") {
      read_attachments(*item, out);
    } else if (key == "trashed") {
      // Zero is refused because in RichData it means not in the trash, and encode_area never
      // writes it. The is_int64 test must come first, so that get cannot wrap a large value.
      if (!is_int64(*item) || item->get<int64_t>() <= 0) {
        throw Bad{"\"trashed\" is not a positive time"};
      }
      out.trashed = item->get<int64_t>();
    } else {
      // Kept as it came: encode_area starts its tree from |extra|, so keys this kess does not know
      // survive a read and a write.
      out.extra[key] = *item;
    }
  }
  out.history = interleave(std::move(whole), std::move(passwords));
}

// Made without a subtype, since the writer would put a tag before one and scan_cbor refuses tags.
RichJson binary_of(std::string_view bytes) {
  return RichJson::binary(WipedBytes(bytes.begin(), bytes.end()));
}

RichJson text_json(const WipedString& text) { return RichJson(text); }

// The tags, TOTP and fields into |json|, each only when there is one.
void put_parts(RichJson& json, const WipedVector<WipedString>& tags,
               const std::optional<Totp>& totp,
               const WipedVector<CustomField>& fields) {
  // No key is written for a part that is empty, and the readers take a missing key as none. The
  // same form serves the top map and each whole earlier version.
  if (!tags.empty()) {
    RichJson& out = json["tags"] = RichJson::array();
    for (const WipedString& tag : tags) {
      out.push_back(text_json(tag));
    }
  }
  if (totp) {
    RichJson& out = json["totp"] = RichJson::object();
    out["key"] = binary_of(totp->key);
    // These names must stay the ones that read_totp compares with.
    out["alg"] = algorithm_name(totp->algorithm);
    out["digits"] = static_cast<uint64_t>(totp->digits);
    out["period"] = static_cast<uint64_t>(totp->period);
  }
  if (!fields.empty()) {
    RichJson& out = json["fields"] = RichJson::array();
    for (const CustomField& field : fields) {
      RichJson item = RichJson::object();
      item["name"] = text_json(field.name);
      item["value"] = binary_of(field.value);
      if (field.secret) {
        item["secret"] = true;
      }
      out.push_back(std::move(item));
    }
  }
}

}  // namespace

namespace {

// The rules for the tags, TOTP and fields of the entry or of an earlier
// version.
std::optional<LimitBreach> parts_breach(
    const WipedVector<WipedString>& tags, const std::optional<Totp>& totp_part,
    const WipedVector<CustomField>& fields) {
  // The first breach found is returned and the rest goes unchecked, so a caller that mends one
  // must ask again.
  for (const WipedString& tag : tags) {
    if (auto breach = name_breach(tag, "a tag")) {
      return breach;
    }
  }
  if (has_twice(tags,
                [](const WipedString& tag) { return std::string_view(tag); })) {
    return LimitBreach{"a tag is there twice", false};
  }
  if (totp_part) {
    const Totp& totp = *totp_part;
    if (totp.key.empty()) {
      return LimitBreach{"the TOTP key is empty", false};
    }
    if (auto breach = too_long("the TOTP key", totp.key.size(),
                               kLimits.max_totp_key_bytes)) {
      return breach;
    }
    if (auto breach = digits_breach(totp.digits)) {
      return breach;
    }
    if (auto breach = period_breach(totp.period)) {
      return breach;
    }
  }
  for (const CustomField& field : fields) {
    std::string_view name(field.name);
    if (auto breach = name_breach(name, "a field name")) {
      return breach;
    }
    // A rule for field names alone; tags and attachment names may hold '='.
    if (name.find('=') != std::string_view::npos) {
      return LimitBreach{"a field name holds '='", false};
    }
  }
  if (has_twice(fields, [](const CustomField& field) {
        return std::string_view(field.name);
      })) {
    return LimitBreach{"a field name is there twice", false};
  }
  return std::nullopt;
}

// A text field of an earlier version, which goes back into the record's
// field: at most |limit| bytes and no NUL, which would end it early.
std::optional<LimitBreach> version_text_breach(const WipedString& text,
                                               const char* what, size_t limit) {
  // An empty text passes, and so does one that is not UTF-8.
  if (auto breach = too_long(what, text.size(), limit)) {
    return breach;
  }
  if (text.find('\0') != WipedString::npos) {
    return LimitBreach{std::string(what) + " holds a NUL byte", false};
  }
  return std::nullopt;
}

std::optional<LimitBreach> version_breach(const EarlierVersion& version) {
  if (auto breach = version_text_breach(version.password, "an earlier password",
                                        kLimits.max_password_bytes)) {
    return breach;
  }
  // A password-only version has no other parts; its password has been checked above like that of a
  // whole one.
  if (!version.whole) {
    return std::nullopt;
  }
  // The rows hold references, so the check makes no further copies of these texts.
  const struct {
    const WipedString& text;
    const char* what;
    size_t limit;
  } texts[] = {
      {version.title, "an earlier title", kLimits.max_title_bytes},
      {version.username, "an earlier user name", kLimits.max_username_bytes},
      {version.url, "an earlier URL", kLimits.max_url_bytes},
      {version.notes, "earlier notes", kLimits.max_notes_bytes},
  };
  for (const auto& text : texts) {
    if (auto breach = version_text_breach(text.text, text.what, text.limit)) {
      return breach;
    }
  }
  return parts_breach(version.tags, version.totp, version.fields);
}

}  // namespace

// decode_area calls this after reading and encode_area before writing, so a rule changed here
// changes both what can be saved and which existing areas still open. A tightened rule makes areas
// that broke no rule before read as damaged.
std::optional<LimitBreach> check_rich_limits(const RichData& rich) {
  if (auto breach = parts_breach(rich.tags, rich.totp, rich.fields)) {
    return breach;
  }
  for (const EarlierVersion& version : rich.history) {
    if (auto breach = version_breach(version)) {
      return breach;
    }
  }
  for (const Attachment& attachment : rich.attachments) {
    std::string_view name(attachment.name);
    if (auto breach = too_long("an attachment name", name.size(),
                               kLimits.max_attachment_name_bytes)) {
      return breach;
    }
    if (auto breach = name_breach(name, "an attachment name")) {
      return breach;
    }
  }
  if (has_twice(rich.attachments, [](const Attachment& attachment) {
        return std::string_view(attachment.name);
      })) {
    return LimitBreach{"an attachment name is there twice", false};
  }
  // Zero passes: it stands for an entry that is not in the trash.
  if (rich.trashed < 0) {
    return LimitBreach{"the trash time is not after 1970", false};
  }
  // encode_area adds its keys straight to a copy of |extra|, which works only on a map.
  if (!rich.extra.is_object()) {
    return LimitBreach{"the carried keys are not a map", false};
  }
  for (auto item = rich.extra.begin(); item != rich.extra.end(); ++item) {
    const WipedString& key = item.key();
    // A carried key with one of these names would collide in encode_area: "tags" would be
    // overwritten by the entry's own, and "history" would have the earlier passwords appended to
    // it.
    if (std::any_of(std::begin(kKnownKeys), std::end(kKnownKeys),
                    [&](const char* known) { return key == known; })) {
      return LimitBreach{"a carried key is one kess reads: " + std::string(key),
                         false};
    }
    // The top map is the first level.
    if (nesting(*item) + 1 > kLimits.max_depth) {
      return LimitBreach{"a carried value nests deeper than " +
                             std::to_string(kLimits.max_depth),
                         false};
    }
    // Caught before writing, because the area would be written without complaint and then read as
    // damaged.
    if (has_subtype(*item)) {
      return LimitBreach{"a carried byte string has a subtype", false};
    }
  }
  return std::nullopt;
}

// Compares exact bytes, so case counts. The pointer is into |fields| and is good only until that
// list changes or is released.
const CustomField* RichData::field(std::string_view name) const {
  for (const CustomField& field : fields) {
    if (std::string_view(field.name) == name) {
      return &field;
    }
  }
  return nullptr;
}

const Attachment* RichData::attachment(std::string_view name) const {
  for (const Attachment& attachment : attachments) {
    if (std::string_view(attachment.name) == name) {
      return &attachment;
    }
  }
  return nullptr;
}

bool RichData::has_tag(std::string_view tag) const {
  return std::any_of(tags.begin(), tags.end(), [&](const WipedString& t) {
    return std::string_view(t) == tag;
  });
}

// The order matters: the destructor still needs the members' pointers, so the block is wiped only
// after it has run, and freed last. The plain operator delete matches the plain operator new in
// new_rich.
void RichRelease::operator()(RichData* rich) const {
  rich->~RichData();
  wipe_secret(static_cast<void*>(rich), sizeof(RichData));
  ::operator delete(static_cast<void*>(rich));
}

RichBox new_rich() {
  // Storage and construction are separate steps here because RichRelease takes them apart again,
  // to wipe the block in between.
  void* block = ::operator new(sizeof(RichData));
  return RichBox(new (block) RichData());
}

bool is_utf8(std::string_view text) {
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    unsigned char lead = byte(i);
    size_t length = 0;
    // |low| and |high| bound the second byte only; any later byte may be 0x80 to 0xbf. The leads
    // 0xc0 and 0xc1 could only begin overlong forms, and those from 0xf5 lie past U+10FFFF, so
    // neither has a branch.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      // After 0xe0 a second byte under 0xa0 would be an overlong form. After 0xed one over 0x9f
      // would be a surrogate, U+D800 to U+DFFF.
      low = lead == 0xe0 ? 0xa0 : 0x80;
      high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      // The same for four bytes: under 0x90 after 0xf0 is overlong, and over 0x8f after 0xf4 is
      // past U+10FFFF.
      low = lead == 0xf0 ? 0x90 : 0x80;
      high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
      return false;
    }
    // The length is tested first, so that a text cut off inside a character is refused before
    // byte(i + 1) could read past its end.
    if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) {
      return false;
    }
    for (size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// SHA1 leaves the switch and shares the last return, so a value outside the enumerators gets that
// name too.
const char* algorithm_name(TotpAlgorithm algorithm) {
  switch (algorithm) {
    case TotpAlgorithm::kSha256:
      return "SHA256";
    case TotpAlgorithm::kSha512:
      return "SHA512";
    case TotpAlgorithm::kSha1:
      break;
  }
  return "SHA1";
}

// |out| is written only when the state becomes kOurs; on any other outcome the caller still has
// what it passed in. An area of zeros returns at once with the state AreaRead starts with.
AreaRead decode_area(const unsigned char* area, size_t size, RichData& out) {
  AreaRead read;
  if (all_zero(area, size)) {
    return read;
  }
  if (size < kRichHeaderSize || memcmp(area, kRichMagic, 4) != 0) {
    read.state = AreaState::kForeign;
    return read;
  }
  // With the magic matched, damage is the assumed state, so each early return below needs only its
  // message. Only another version and full success set a different one.
  read.state = AreaState::kDamaged;
  uint16_t version = static_cast<uint16_t>(area[4] | area[5] << 8);
  if (version != kRichVersion) {
    read.state = AreaState::kNewer;
    read.problem = "its rich data has version " + std::to_string(version) +
                   "; this kess reads version " + std::to_string(kRichVersion);
    return read;
  }
  uint32_t length = read_le32(area + 6);
  // |size| is at least the header by now, so the difference cannot wrap; without this check the
  // reads below could run past the area.
  if (length > size - kRichHeaderSize) {
    read.problem = "its rich data claims " + std::to_string(length) +
                   " bytes; the area holds " +
                   std::to_string(size - kRichHeaderSize);
    return read;
  }
  const unsigned char* body = area + kRichHeaderSize;
  // encode_area clears whatever its encoding does not fill, so anything found here was not written
  // by it.
  if (!all_zero(body + length, size - kRichHeaderSize - length)) {
    read.problem = "its rich data area is not zero after the encoding";
    return read;
  }
  size_t pairs = 0;
  std::string problem;
  // This goes before the library's reader, so that the reader and the recursive count_pairs see
  // only input of bounded depth.
  if (!scan_cbor(body, length, pairs, problem)) {
    read.problem = "its rich data is damaged: " + problem;
    return read;
  }
  // The first flag asks that all the input be used, the second that a failure come back as a
  // discarded value and not as an exception. A map key that is not text passes scan_cbor and fails
  // here.
  RichJson json = RichJson::from_cbor(body, body + length, true, false);
  if (json.is_discarded()) {
    read.problem = "its rich data is damaged: not a CBOR map kess can read";
    return read;
  }
  // With the key "a" twice in a map, scan_cbor counts 2 pairs and the tree holds 1.
  if (count_pairs(json) != pairs) {
    read.problem = "its rich data is damaged: a map has a key twice";
    return read;
  }
  // Decoded into a block of its own, which is wiped when released, so a failure halfway leaves
  // nothing in |out|.
  RichBox decoded = new_rich();
  try {
    read_map(json, *decoded);
  } catch (const Bad& bad) {
    read.problem = "its rich data is damaged: " + bad.why;
    return read;
  }
  if (std::optional<LimitBreach> breach = check_rich_limits(*decoded)) {
    read.problem = "its rich data is damaged: " + breach->what;
    return read;
  }
  out = std::move(*decoded);
  read.state = AreaState::kOurs;
  return read;
}

// A quick test for callers that need only the time. A text key stands in the encoding byte for
// byte, so if the word is not there, neither is the key, and the full decoding is saved.
int64_t trashed_time(const unsigned char* area, size_t size) {
  if (size < kRichHeaderSize || memcmp(area, kRichMagic, 4) != 0) {
    return 0;
  }
  constexpr std::string_view kKey = "trashed";
  uint32_t length = read_le32(area + 6);
  // The length has not been checked yet, so the search is capped at what the area holds.
  size_t searched = std::min<size_t>(length, size - kRichHeaderSize);
  std::string_view body(reinterpret_cast<const char*>(area + kRichHeaderSize),
                        searched);
  if (body.find(kKey) == std::string_view::npos) {
    return 0;
  }
  // The word may also come from a note or a tag, so only the decoded map decides. If decoding
  // fails, |rich| is untouched and its initial time is returned.
  RichBox rich = new_rich();
  (void)decode_area(area, size, *rich);
  return rich->trashed;
}

// The number of leading bytes that matter: header and encoding when only zeros follow, otherwise
// the whole area, so that nothing unexplained is cut off. The magic is not looked at, and an area
// of zeros gives kRichHeaderSize, not 0.
size_t area_extent(const unsigned char* area, size_t size) {
  if (size < kRichHeaderSize) {
    return size;
  }
  uint32_t length = read_le32(area + 6);
  if (length > size - kRichHeaderSize) {
    return size;
  }
  size_t used = kRichHeaderSize + length;
  return all_zero(area + used, size - used) ? used : size;
}

// The caller must compare the result with rich_capacity(size): a larger one is the size that would
// be needed, and the area is then untouched, as it is for kRichRefused. 0 means that there was
// nothing to store and the area was cleared.
size_t encode_area(const RichData& rich, unsigned char* area, size_t size) {
  if (check_rich_limits(rich)) {
    return kRichRefused;
  }
  if (rich.empty()) {
    memset(area, 0, size);
    return 0;
  }
  // The check above has made sure that no carried key has the name of one added below.
  RichJson json = rich.extra;
  put_parts(json, rich.tags, rich.totp, rich.fields);
  for (const EarlierVersion& version : rich.history) {
    RichJson item = RichJson::object();
    // The single history is split over two keys again, each list in its own order; interleave
    // joins them on reading.
    if (!version.whole) {
      item["password"] = binary_of(version.password);
      item["changed"] = version.changed;
      // The first use of the key creates a null, which becomes an array here, so an entry without
      // such versions gets no key.
      RichJson& history = json["history"];
      if (history.is_null()) {
        history = RichJson::array();
      }
      history.push_back(std::move(item));
      continue;
    }
    item["changed"] = version.changed;
    item["modified"] = version.modified;
    item["title"] = binary_of(version.title);
    item["username"] = binary_of(version.username);
    item["password"] = binary_of(version.password);
    item["url"] = binary_of(version.url);
    item["notes"] = binary_of(version.notes);
    put_parts(item, version.tags, version.totp, version.fields);
    RichJson& versions = json["versions"];
    if (versions.is_null()) {
      versions = RichJson::array();
    }
    versions.push_back(std::move(item));
  }
  if (!rich.attachments.empty()) {
    RichJson& attachments = json["attachments"] = RichJson::array();
    for (const Attachment& attachment : rich.attachments) {
      RichJson item = RichJson::object();
      item["name"] = text_json(attachment.name);
      item["data"] = binary_of(attachment.data);
      attachments.push_back(std::move(item));
    }
  }
  if (rich.trashed != 0) {
    json["trashed"] = rich.trashed;
  }
  WipedBytes encoded;
  RichJson::to_cbor(json, encoded);
  // Tested before the first write, so data that does not fit leaves the old area whole.
  if (encoded.size() > rich_capacity(size)) {
    return encoded.size();
  }
  // Clears what a longer encoding may have left behind; decode_area would take any byte of it
  // after the new end for damage.
  memset(area, 0, size);
  memcpy(area, kRichMagic, 4);
  area[4] = static_cast<unsigned char>(kRichVersion & 0xff);
  area[5] = static_cast<unsigned char>(kRichVersion >> 8);
  uint32_t length = static_cast<uint32_t>(encoded.size());
  // Low byte first, as read_le32 reads it: 300 is written as 2c 01 00 00.
  for (int i = 0; i < 4; ++i) {
    area[6 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  memcpy(area + kRichHeaderSize, encoded.data(), encoded.size());
  return encoded.size();
}

}  // namespace kess_cli
