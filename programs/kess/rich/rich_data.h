// kess's rich data: tags, a one-time-code secret, custom fields, earlier
// versions of the entry and a trash mark, kept in the record's extension_b
// area, which the library carries byte for byte and never reads. The layout,
// which other hosts may read and write (the README has it in full):
//
//   offset  size  content
//   0       4     magic "KSRD"
//   4       2     version, little-endian: 1
//   6       4     length N of the encoding, little-endian
//   10      N     one CBOR map (RFC 8949), definite lengths, no tags
//   10 + N  rest  zero
//
// An area of zeros holds no rich data (what the library's add gives). An
// area that is not zero and lacks the magic was written by another program:
// kess reads nothing from it and never rewrites it.
//
// This file needs nothing from the rest of kess but the wiped strings of
// secrets/wiped.h.
#ifndef KESS_PROGRAMS_KESS_RICH_DATA_H_
#define KESS_PROGRAMS_KESS_RICH_DATA_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secrets/wiped.h"

#include <nlohmann/json.hpp>

namespace kess_cli {

constexpr unsigned char kRichMagic[4] = {'K', 'S', 'R', 'D'};
constexpr uint16_t kRichVersion = 1;
constexpr size_t kRichHeaderSize = 10;

// JSON values whose every block, strings and binaries included, is wiped.
using RichJson =
    nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipedString, bool,
                         int64_t, uint64_t, double, WipingAllocator,
                         nlohmann::adl_serializer, WipedBytes>;

enum class TotpAlgorithm { kSha1, kSha256, kSha512 };

struct Totp {
  WipedString key;  // the raw key bytes, not their base32 text
  TotpAlgorithm algorithm = TotpAlgorithm::kSha1;
  unsigned digits = 6;
  unsigned period = 30;  // seconds
};

struct CustomField {
  WipedString name;
  WipedString value;
  bool secret = false;
};

// An earlier version of the entry. The "history" key holds earlier
// passwords alone, as kess wrote them before it kept whole versions, and
// they are read as versions with |whole| false; the "versions" key holds
// whole versions, every field of the entry as it was. A kess that knows
// only "history" carries "versions" untouched as a key it does not read.
struct EarlierVersion {
  EarlierVersion() = default;
  // A password-only version.
  EarlierVersion(WipedString old_password, int64_t when)
      : password(std::move(old_password)), changed(when) {}

  WipedString password;
  int64_t changed = 0;  // when it stopped being the entry's
  bool whole = false;   // false: the password is all that was kept
  // Whole versions only: the rest of the entry as it was.
  WipedString title;
  WipedString username;
  WipedString url;
  WipedString notes;
  int64_t modified = 0;
  WipedVector<WipedString> tags;
  std::optional<Totp> totp;
  WipedVector<CustomField> fields;
};

// A small file kept with the entry in its rich data, under a name of its
// own.
struct Attachment {
  WipedString name;
  WipedString data;
};

struct RichData {
  WipedVector<WipedString> tags;
  std::optional<Totp> totp;
  WipedVector<CustomField> fields;
  // Newest first: "versions" and "history" read into one list by time.
  WipedVector<EarlierVersion> history;
  int64_t trashed = 0;  // when it went to the trash; 0: not
  // Files kept with the entry, in the order attached.
  WipedVector<Attachment> attachments;
  // Top-level keys kess does not know, from another version or host:
  // kept as they were.
  RichJson extra = RichJson::object();

  bool empty() const {
    return tags.empty() && !totp && fields.empty() && history.empty() &&
           attachments.empty() && trashed == 0 && extra.empty();
  }
  const CustomField* field(std::string_view name) const;
  const Attachment* attachment(std::string_view name) const;
  bool has_tag(std::string_view tag) const;
};

// A RichData in a block that is wiped when it is released, inline strings
// included.
struct RichRelease {
  void operator()(RichData* rich) const;
};
using RichBox = std::unique_ptr<RichData, RichRelease>;
RichBox new_rich();

enum class AreaState {
  kEmpty,    // all zero: no rich data
  kOurs,     // kess's layout, read
  kForeign,  // not zero, no magic: another program's
  kNewer,    // kess's magic with a version this kess does not know
  kDamaged,  // kess's magic, but the rest does not hold together
};

struct AreaRead {
  AreaState state = AreaState::kEmpty;
  std::string problem;  // kDamaged, kNewer: what is wrong, for messages
};

// What the encoding allows, in one place: the decoder refuses an area that
// breaks any of these, and every writer checks them before it saves, so
// that kess never writes what it would itself call damaged. The encoding's
// total size is bounded by the area (rich_capacity) on top of these.
struct RichLimits {
  size_t max_name_bytes = 255;  // a tag or a field name
  size_t max_totp_key_bytes = 256;
  // What the record's text fields hold, for the fields of an earlier
  // version, which must fit back into the record.
  size_t max_title_bytes = 255;
  size_t max_username_bytes = 255;
  size_t max_password_bytes = 1023;
  size_t max_url_bytes = 1023;
  size_t max_notes_bytes = 4095;
  // An attachment's name, often a file's: a file name's limit on Linux.
  size_t max_attachment_name_bytes = 255;
  unsigned min_totp_digits = 6;
  unsigned max_totp_digits = 8;
  unsigned min_totp_period = 1;  // seconds
  unsigned max_totp_period = 86400;
  // Arrays and maps inside one another, the top map counted; the CBOR
  // reader recurses, so the depth is bounded before it runs.
  size_t max_depth = 8;
};
inline constexpr RichLimits kRichLimits{};

// A rule of the encoding that a RichData breaks. |what| names the value
// and the limit ("a tag is 256 bytes; the limit is 255"); |too_long| tells
// a length past its limit from a value of the wrong kind.
struct LimitBreach {
  std::string what;
  bool too_long = false;
};

// The first rule of kRichLimits, and of the shape the decoder reads, that
// |rich| breaks: lengths, empty or non-UTF-8 names, NUL bytes and '=' in
// names, names given twice, the TOTP ranges, the trash time, and carried
// keys that clash with kess's own or nest too deep.
std::optional<LimitBreach> check_rich_limits(const RichData& rich);

// Reads an area of |size| bytes into |out| (left empty unless kOurs).
// Never trusts the area: every length, type and value is checked.
AreaRead decode_area(const unsigned char* area, size_t size, RichData& out);

// The trash time that decode_area gives an area of |size| bytes (0: not in
// the trash, or not kess's to read), decoding it only when its encoding
// may hold the key: an encoding has definite lengths only, so a "trashed"
// key is those seven bytes in a row, and most areas lack them.
int64_t trashed_time(const unsigned char* area, size_t size);

// How many leading bytes of an area of |size| bytes may be other than zero,
// so that a copy of them followed by zeros decodes exactly as the area:
// the header and the encoding when all after them is zero, else |size|.
size_t area_extent(const unsigned char* area, size_t size);

// The most bytes the encoding may take in an area of |size| bytes.
constexpr size_t rich_capacity(size_t size) {
  return size > kRichHeaderSize ? size - kRichHeaderSize : 0;
}

// What encode_area returns for rich data that check_rich_limits refuses.
inline constexpr size_t kRichRefused = SIZE_MAX;

// Writes |rich| into an area of |size| bytes: all zero for no rich data.
// Returns the size of the encoding; when it exceeds rich_capacity(size),
// the area is left as it was. Rich data that breaks a limit is never
// encoded: the area is left as it was and kRichRefused returned, which is
// past every capacity.
size_t encode_area(const RichData& rich, unsigned char* area, size_t size);

bool is_utf8(std::string_view text);

const char* algorithm_name(TotpAlgorithm algorithm);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_RICH_DATA_H_
