// kess's rich-data area and its one-time codes, tested on the functions
// themselves: the encoding at its limits, areas that are not kess's or are
// damaged, and RFC 6238's published TOTP vectors.
#include "rich/rich_data.h"

#include "kessarin.h"

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/errors.h"
#include "rich/rich_entry.h"
#include "rich/totp.h"

namespace kess_cli {
namespace {

// Rich data is encoded into a fixed-size byte area with encode_area, read back with decode_area
// and compared part by part. An area that is not empty is a 10-byte header of magic, version and
// little-endian length, then a CBOR map, then zeros. Some tests start from RichData built by
// sample, sized or whole_version; others write the bytes themselves through area_of or set_body,
// to reach areas the encoder would not produce. The last two tests compute one-time codes at fixed
// times.
constexpr size_t kArea = KESS_EXTENSION_B_SIZE;
using Area = std::vector<unsigned char>;

// The values are picked to break careless handling: a tag outside ASCII, a TOTP setup away from
// the common 6 digits and 30 seconds, a field value with a NUL inside, and a history time below
// zero, which is allowed there although a negative trash time is not.
RichBox sample() {
  RichBox rich = new_rich();
  rich->tags.push_back("work");
  rich->tags.push_back("caf\xc3\xa9");
  rich->totp = Totp{"12345678901234567890", TotpAlgorithm::kSha512, 8, 45};
  // The literal is split because a hex escape takes in all hex digits that follow, so "\x0034"
  // would be one character. The length 5 is given because the string would otherwise end at the
  // NUL, after "12".
  rich->fields.push_back({"PIN",
                          std::string("12\x00"
                                      "34",
                                      5),
                          true});
  rich->fields.push_back({"account", "DE00 1234", false});
  rich->history.push_back({"newer", 1700000000});
  rich->history.push_back({"older", -3});
  rich->trashed = 1700000100;
  return rich;
}

// Shared by the current data and each earlier version, which have these three parts in common.
// Field order counts, since fields are compared index by index.
void expect_same_parts(const WipedVector<WipedString>& a_tags,
                       const std::optional<Totp>& a_totp,
                       const WipedVector<CustomField>& a_fields,
                       const WipedVector<WipedString>& b_tags,
                       const std::optional<Totp>& b_totp,
                       const WipedVector<CustomField>& b_fields) {
  EXPECT_EQ(a_tags, b_tags);
  // Both must agree on having a TOTP setup before a_totp and b_totp are dereferenced. The ASSERT
  // leaves only this helper, so the caller goes on with its remaining checks.
  ASSERT_EQ(a_totp.has_value(), b_totp.has_value());
  if (a_totp) {
    EXPECT_EQ(a_totp->key, b_totp->key);
    EXPECT_EQ(a_totp->algorithm, b_totp->algorithm);
    EXPECT_EQ(a_totp->digits, b_totp->digits);
    EXPECT_EQ(a_totp->period, b_totp->period);
  }
  ASSERT_EQ(a_fields.size(), b_fields.size());
  for (size_t i = 0; i < a_fields.size(); ++i) {
    EXPECT_EQ(a_fields[i].name, b_fields[i].name);
    EXPECT_EQ(a_fields[i].value, b_fields[i].value);
    EXPECT_EQ(a_fields[i].secret, b_fields[i].secret);
  }
}

void expect_same(const RichData& a, const RichData& b) {
  expect_same_parts(a.tags, a.totp, a.fields, b.tags, b.totp, b.fields);
  // Stops on different lengths, as the loop uses one index for both lists.
  ASSERT_EQ(a.history.size(), b.history.size());
  for (size_t i = 0; i < a.history.size(); ++i) {
    SCOPED_TRACE("earlier version " + std::to_string(i + 1));
    const EarlierVersion& x = a.history[i];
    const EarlierVersion& y = b.history[i];
    EXPECT_EQ(x.password, y.password);
    EXPECT_EQ(x.changed, y.changed);
    // The parts after this line are compared for password-only versions too, so a decoder that
    // filled any of them in would be noticed.
    ASSERT_EQ(x.whole, y.whole);
    EXPECT_EQ(x.title, y.title);
    EXPECT_EQ(x.username, y.username);
    EXPECT_EQ(x.url, y.url);
    EXPECT_EQ(x.notes, y.notes);
    EXPECT_EQ(x.modified, y.modified);
    expect_same_parts(x.tags, x.totp, x.fields, y.tags, y.totp, y.fields);
  }
  EXPECT_EQ(a.trashed, b.trashed);
  EXPECT_EQ(a.extra, b.extra);
}

// A whole earlier version titled |title|, every part filled.
EarlierVersion whole_version(int64_t changed, const char* title) {
  EarlierVersion version;
  version.whole = true;
  version.changed = changed;
  // Ten seconds apart from changed, so that swapping the two times shows up in a comparison.
  version.modified = changed - 10;
  version.title = title;
  version.username = "me";
  version.password = std::string("pw\xff", 3);  // not UTF-8: bytes kept
  version.url = "https://example.org";
  version.notes = "line one\nline two";
  version.tags = {"old", "work"};
  version.totp = Totp{"abc", TotpAlgorithm::kSha256, 7, 60};
  version.fields = {{"PIN", "1234", true}, {"note", "", false}};
  return version;
}

// One field whose value makes the encoding exactly |target| bytes.
RichBox sized(size_t target) {
  RichBox rich = new_rich();
  rich->fields.push_back({"blob", "", false});
  Area area(kArea);
  // Measured with an empty value, whose CBOR head is 1 byte. A value of 256 bytes or more has a
  // head of 3, hence the 2 subtracted below. If base were 40 and target 1000, the value would be
  // 958 bytes: 40 + 2 + 958 = 1000. The target must leave a value of 256 to 65,535 bytes for this
  // to hold.
  size_t base = encode_area(*rich, area.data(), kArea);
  // A CBOR byte string's head grows from 3 to 5 bytes at 65,536 bytes,
  // never reached here; it is 3 bytes from 256 on.
  size_t value = target - base - 2;
  rich->fields[0].value.assign(value, 'x');
  // Confirms the arithmetic above. It also works for a target one over the capacity, because
  // encode_area returns the needed size even when nothing is written.
  EXPECT_EQ(encode_area(*rich, area.data(), kArea), target);
  return rich;
}

TEST(RichArea, EmptyIsAllZeroAndReadsBackEmpty) {
  // Filled with 0xee beforehand, so that the zeros expected below must have been written by the
  // encoder and not left from the start.
  Area area(kArea, 0xee);
  RichBox rich = new_rich();
  // Empty data gets no header either: the returned size is 0 and the whole area is zero, which is
  // how decode_area recognises kEmpty.
  EXPECT_EQ(encode_area(*rich, area.data(), kArea), 0u);
  EXPECT_EQ(area, Area(kArea));
  RichBox read = new_rich();
  EXPECT_EQ(decode_area(area.data(), kArea, *read).state, AreaState::kEmpty);
  EXPECT_TRUE(read->empty());
}

TEST(RichArea, EveryPartRoundTripsWithTheDocumentedHeader) {
  RichBox rich = sample();
  Area area(kArea);
  size_t size = encode_area(*rich, area.data(), kArea);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(memcmp(area.data(), "KSRD\x01\x00", 6), 0);
  // The length is stored lowest byte first and counts the CBOR map alone, without the ten header
  // bytes.
  EXPECT_EQ(area[6] | area[7] << 8 | area[8] << 16 | area[9] << 24,
            static_cast<int>(size));
  // The top three bits of a CBOR item's first byte give its major type, and 5 is a map.
  EXPECT_EQ(area[10] >> 5, 5) << "the encoding is a CBOR map";
  // All bytes behind the encoding have to be zero, as decode_area reports a stray non-zero byte
  // there as damage.
  EXPECT_EQ(Area(area.begin() + 10 + size, area.end()),
            Area(kArea - 10 - size));
  RichBox read = new_rich();
  ASSERT_EQ(decode_area(area.data(), kArea, *read).state, AreaState::kOurs);
  expect_same(*rich, *read);
}

TEST(RichArea, FullToTheByteFitsAndOneByteOverIsRefusedUntouched) {
  size_t capacity = rich_capacity(kArea);
  ASSERT_EQ(capacity, kArea - 10);
  RichBox full = sized(capacity);
  Area area(kArea);
  ASSERT_EQ(encode_area(*full, area.data(), kArea), capacity);
  RichBox read = new_rich();
  ASSERT_EQ(decode_area(area.data(), kArea, *read).state, AreaState::kOurs);
  expect_same(*full, *read);

  RichBox over = sized(capacity + 1);
  // Holds the full encoding written above, so the comparison shows that a too large encoding
  // leaves earlier data readable instead of clearing it first.
  Area before = area;
  EXPECT_EQ(encode_area(*over, area.data(), kArea), capacity + 1);
  EXPECT_EQ(area, before) << "an encoding that does not fit writes nothing";
}

// Each limit of the encoding, just inside and just past: inside, the
// encoder writes it and the decoder reads back the same; past, the check
// names the limit and the encoder leaves the area as it was.
TEST(RichArea, EncoderAndDecoderKeepTheSameLimits) {
  // The sizes in the cases come from these limits, but the expected messages spell the numbers
  // out. Changing a limit therefore means changing its messages as well.
  const RichLimits& limits = kRichLimits;
  struct Case {
    const char* what;
    std::function<void(RichData&)> set;
    const char* breach;  // nullptr: inside every limit
  };
  auto tag = [](std::string text) {
    return [text](RichData& rich) { rich.tags.push_back(WipedString(text)); };
  };
  auto field_name = [](std::string name) {
    return [name](RichData& rich) {
      rich.fields.push_back({WipedString(name), "v", false});
    };
  };
  auto totp = [](size_t key, unsigned digits, unsigned period) {
    return [=](RichData& rich) {
      rich.totp =
          Totp{WipedString(key, 'k'), TotpAlgorithm::kSha1, digits, period};
    };
  };
  const std::vector<Case> cases = {
      {"longest tag", tag(std::string(limits.max_name_bytes, 't')), nullptr},
      {"tag one over", tag(std::string(limits.max_name_bytes + 1, 't')),
       "a tag is 256 bytes; the limit is 255"},
      {"empty tag", tag(""), "a tag is empty"},
      {"tag with NUL", tag(std::string("a\0b", 3)), "a tag holds a NUL byte"},
      {"tag not UTF-8", tag("\xff"), "a tag is not UTF-8 text"},
      {"tag twice",
       [](RichData& rich) {
         rich.tags = {"a", "a"};
       },
       "a tag is there twice"},
      {"longest field name",
       field_name(std::string(limits.max_name_bytes, 'n')), nullptr},
      {"field name one over",
       field_name(std::string(limits.max_name_bytes + 1, 'n')),
       "a field name is 256 bytes; the limit is 255"},
      {"field name with NUL", field_name(std::string("a\0b", 3)),
       "a field name holds a NUL byte"},
      {"field name with =", field_name("a=b"), "a field name holds '='"},
      {"field twice",
       [](RichData& rich) {
         // Value and secret flag differ between the two, so only the equal name can cause the
         // breach.
         rich.fields = {{"n", "1", false}, {"n", "2", true}};
       },
       "a field name is there twice"},
      {"longest TOTP key", totp(limits.max_totp_key_bytes, 6, 30), nullptr},
      {"TOTP key one over", totp(limits.max_totp_key_bytes + 1, 6, 30),
       "the TOTP key is 257 bytes; the limit is 256"},
      {"empty TOTP key", totp(0, 6, 30), "the TOTP key is empty"},
      {"fewest digits", totp(1, limits.min_totp_digits, 30), nullptr},
      {"most digits", totp(1, limits.max_totp_digits, 30), nullptr},
      {"digits under", totp(1, limits.min_totp_digits - 1, 30),
       "the TOTP digits are 5; they must be 6 to 8"},
      {"digits over", totp(1, limits.max_totp_digits + 1, 30),
       "the TOTP digits are 9; they must be 6 to 8"},
      {"shortest period", totp(1, 6, limits.min_totp_period), nullptr},
      {"longest period", totp(1, 6, limits.max_totp_period), nullptr},
      {"period zero", totp(1, 6, limits.min_totp_period - 1),
       "the TOTP period is 0 seconds; it must be 1 to 86400"},
      {"period over", totp(1, 6, limits.max_totp_period + 1),
       "the TOTP period is 86401 seconds; it must be 1 to 86400"},
      {"longest earlier password",
       [&](RichData& rich) {
         rich.history.push_back(
             {WipedString(limits.max_password_bytes, 'p'), 1});
       },
       nullptr},
      {"earlier password one over",
       [&](RichData& rich) {
         rich.history.push_back(
             {WipedString(limits.max_password_bytes + 1, 'p'), 1});
       },
       "an earlier password is 1024 bytes; the limit is 1023"},
      {"longest earlier title and notes",
       [&](RichData& rich) {
         // Starts from a valid whole version and stretches two texts to their limits, so nothing
         // else in it can be the cause if the case fails.
         EarlierVersion version = whole_version(1, "t");
         version.title.assign(limits.max_title_bytes, 't');
         version.notes.assign(limits.max_notes_bytes, 'n');
         rich.history.push_back(std::move(version));
       },
       nullptr},
      {"earlier title one over",
       [&](RichData& rich) {
         EarlierVersion version = whole_version(1, "t");
         version.title.assign(limits.max_title_bytes + 1, 't');
         rich.history.push_back(std::move(version));
       },
       "an earlier title is 256 bytes; the limit is 255"},
      {"earlier URL one over",
       [&](RichData& rich) {
         EarlierVersion version = whole_version(1, "t");
         version.url.assign(limits.max_url_bytes + 1, 'u');
         rich.history.push_back(std::move(version));
       },
       "an earlier URL is 1024 bytes; the limit is 1023"},
      {"earlier notes with NUL",
       [](RichData& rich) {
         EarlierVersion version = whole_version(1, "t");
         version.notes = WipedString("a\0b", 3);
         rich.history.push_back(std::move(version));
       },
       "earlier notes holds a NUL byte"},
      {"earlier version's tag twice",
       [](RichData& rich) {
         // The rules for tags hold inside an earlier version as well, with the same message as for
         // the entry's own tags.
         EarlierVersion version = whole_version(1, "t");
         version.tags = {"a", "a"};
         rich.history.push_back(std::move(version));
       },
       "a tag is there twice"},
      {"trash time before 1970", [](RichData& rich) { rich.trashed = -1; },
       "the trash time is not after 1970"},
      {"carried key that kess reads",
       [](RichData& rich) { rich.extra["tags"] = 1; },
       "a carried key is one kess reads: tags"},
      {"carried value nested to the limit",
       [&](RichData& rich) {
         // The map around the carried values counts as one level. With a limit of 8 the loop wraps
         // the first array six times, which gives 7 arrays, and the map makes 8. The next case
         // starts its loop at 1 and ends with 8 arrays, which is one level too many.
         RichJson value = RichJson::array();
         for (size_t depth = 2; depth < limits.max_depth; ++depth) {
           value = RichJson::array({value});
         }
         rich.extra["later"] = value;
       },
       nullptr},
      {"carried value nested one too deep",
       [&](RichData& rich) {
         RichJson value = RichJson::array();
         for (size_t depth = 1; depth < limits.max_depth; ++depth) {
           value = RichJson::array({value});
         }
         rich.extra["later"] = value;
       },
       "a carried value nests deeper than 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RichBox rich = new_rich();
    c.set(*rich);
    std::optional<LimitBreach> breach = check_rich_limits(*rich);
    // The 0xee filling serves the refused cases: it must still be there afterwards, so a refusal
    // has to come before the first byte is written.
    Area area(kArea, 0xee);
    size_t size = encode_area(*rich, area.data(), kArea);
    if (c.breach == nullptr) {
      EXPECT_FALSE(breach) << breach->what;
      ASSERT_LE(size, rich_capacity(kArea));
      RichBox read = new_rich();
      AreaRead result = decode_area(area.data(), kArea, *read);
      // An encoder more generous than the decoder would write data that can never be read again,
      // so each accepted case is also decoded.
      ASSERT_EQ(result.state, AreaState::kOurs) << result.problem;
      expect_same(*rich, *read);
    } else {
      ASSERT_TRUE(breach);
      EXPECT_EQ(breach->what, c.breach);
      // kRichRefused marks data that breaks a limit. Data within the limits that is merely too big
      // for the area gets its real size back instead.
      EXPECT_EQ(size, kRichRefused);
      EXPECT_EQ(area, Area(kArea, 0xee)) << "a refused encoding writes nothing";
    }
  }
}

// The encoding's own map, read back from an area.
RichJson map_of(const Area& area) {
  // The top byte is cast before the shift because as a plain int a value of 0x80 or more would not
  // fit after moving up 24 bits.
  uint32_t length = area[6] | area[7] << 8 | area[8] << 16 |
                    static_cast<uint32_t>(area[9]) << 24;
  // Passes on just the encoded bytes: the zero padding would count as extra data behind the map.
  return RichJson::from_cbor(area.begin() + 10, area.begin() + 10 + length);
}

// Skips encode_area and its checks, so a test can give the decoder any map. The header is written
// by hand, with the length lowest byte first, and the map must fit in the area after the ten
// header bytes.
Area area_of(const RichJson& map) {
  WipedBytes cbor;
  RichJson::to_cbor(map, cbor);
  Area area(kArea);
  memcpy(area.data(), "KSRD\x01\x00", 6);
  for (int i = 0; i < 4; ++i) {
    area[6 + i] = static_cast<unsigned char>(cbor.size() >> (8 * i));
  }
  memcpy(area.data() + 10, cbor.data(), cbor.size());
  return area;
}

TEST(RichArea, WholeVersionsAndEarlierPasswordsAreOneListByTime) {
  RichBox rich = new_rich();
  rich->history.push_back(whole_version(300, "third"));
  rich->history.push_back({"second", 200});
  rich->history.push_back(whole_version(100, "first"));
  // Leaves a whole version without tags, TOTP or fields. It must still come back as whole, so that
  // property cannot be guessed from the parts being filled.
  rich->history.back().tags.clear();
  rich->history.back().totp.reset();
  rich->history.back().fields.clear();
  rich->history.push_back({"oldest", 50});
  Area area(kArea);
  ASSERT_LE(encode_area(*rich, area.data(), kArea), rich_capacity(kArea));
  RichBox read = new_rich();
  ASSERT_EQ(decode_area(area.data(), kArea, *read).state, AreaState::kOurs);
  expect_same(*rich, *read);
  Area again(kArea);
  encode_area(*read, again.data(), kArea);
  // Writing what was read must give the same bytes, or an entry would appear changed merely
  // because it was loaded and stored.
  EXPECT_EQ(again, area) << "read and written again, the same bytes";

  // Earlier passwords stay under "history", where a kess that knows only
  // them reads them; whole versions go under a key of their own, which
  // such a kess carries as it is.
  RichJson map = map_of(area);
  // The four items are split two and two over the keys, yet decoding gives them back as one list
  // with the times 300, 200, 100 and 50.
  ASSERT_EQ(map.at("history").size(), 2u);
  EXPECT_EQ(map["history"][0].size(), 2u) << "password and changed only";
  ASSERT_EQ(map.at("versions").size(), 2u);
  EXPECT_EQ(map["versions"][1]["changed"], 100);
}

TEST(RichArea, AHistoryOfPasswordsAloneReadsAndIsWrittenBackTheSame) {
  RichJson map = RichJson::object();
  map["tags"] = RichJson::array({"a"});
  RichJson history = RichJson::array();
  // The times 20, 30, 10 are in no order. Sorting them on reading would change the list and, once
  // written back, the bytes.
  for (auto [password, changed] :
       {std::pair{"newer", 20}, {"older", 30}, {"oldest", 10}}) {
    RichJson item = RichJson::object();
    // Passwords are stored as CBOR byte strings, as they need not be UTF-8. A plain string in the
    // JSON value would be encoded as text, a different type.
    item["password"] =
        RichJson::binary(WipedBytes(password, password + strlen(password)));
    item["changed"] = changed;
    history.push_back(std::move(item));
  }
  map["history"] = std::move(history);
  Area area = area_of(map);
  RichBox read = new_rich();
  ASSERT_EQ(decode_area(area.data(), kArea, *read).state, AreaState::kOurs);
  ASSERT_EQ(read->history.size(), 3u);
  EXPECT_FALSE(read->history[0].whole);
  EXPECT_EQ(read->history[0].password, "newer");
  EXPECT_EQ(read->history[1].password, "older")
      << "their order is kept, times out of order or not";
  EXPECT_EQ(read->history[2].changed, 10);
  Area again(kArea);
  encode_area(*read, again.data(), kArea);
  EXPECT_EQ(again, area);
}

TEST(RichHistory, KeepingAVersionDropsTheOldestToFit) {
  // The entry's own field leaves room for about two versions.
  EarlierVersion probe = whole_version(1, "v");
  // Long notes make a version large beside the small costs of keys and heads, so the room worked
  // out below holds two versions but not three.
  probe.notes.assign(3000, 'n');
  RichBox one = new_rich();
  one->history.push_back(probe);
  Area area(kArea);
  size_t version_size = encode_area(*one, area.data(), kArea);
  // The field fills the area except for two versions and 100 spare bytes. The spare bytes matter
  // in the last part, where a password alone still has to fit beside two whole versions.
  RichBox rich = sized(rich_capacity(kArea) - 2 * version_size - 100);
  std::vector<size_t> dropped;
  // The times arrive out of order. 10 and 40 fit; 20 pushes out 10 and leaves 40, 20; 30 pushes
  // out 20 and leaves 40, 30. The oldest version goes, not the one added first, and the list stays
  // sorted with the newest in front.
  for (int64_t when : {10, 40, 20, 30}) {
    EarlierVersion version = probe;
    version.changed = when;
    dropped.push_back(keep_version(*rich, std::move(version)));
  }
  EXPECT_EQ(dropped, (std::vector<size_t>{0, 0, 1, 1}));
  ASSERT_EQ(rich->history.size(), 2u);
  EXPECT_EQ(rich->history[0].changed, 40);
  EXPECT_EQ(rich->history[1].changed, 30);
  EXPECT_LE(encode_area(*rich, area.data(), kArea), rich_capacity(kArea));

  // A version bigger than the room left even alone keeps its password,
  // and pushes out only what that needs.
  EarlierVersion huge = probe;
  huge.changed = 50;
  // The added field alone is as big as two versions, so this one would not fit even with an empty
  // history. Dropping others for it would be useless, hence the 0 dropped below.
  huge.fields.push_back({"blob", WipedString(2 * version_size, 'b'), false});
  EXPECT_EQ(keep_version(*rich, std::move(huge)), 0u);
  ASSERT_EQ(rich->history.size(), 3u);
  EXPECT_FALSE(rich->history[0].whole);
  EXPECT_EQ(rich->history[0].password, probe.password);
  EXPECT_EQ(rich->history[1].changed, 40);
}

TEST(RichArea, UnknownTopLevelKeysAreCarried) {
  // {"later": [1, "x"], "tags": ["a"]} from a newer writer of version 1.
  const unsigned char map[] = {0xa2, 0x65, 'l',  'a',  't',  'e', 'r',
                               0x82, 0x01, 0x61, 'x',  0x64, 't', 'a',
                               'g',  's',  0x81, 0x61, 'a'};
  Area area(kArea);
  memcpy(area.data(), "KSRD\x01\x00", 6);
  // The map is 19 bytes, so the lowest length byte is enough and the other three stay zero from
  // the new vector.
  area[6] = sizeof map;
  memcpy(area.data() + 10, map, sizeof map);
  RichBox read = new_rich();
  ASSERT_EQ(decode_area(area.data(), kArea, *read).state, AreaState::kOurs);
  EXPECT_EQ(read->tags, WipedVector<WipedString>{"a"});
  Area again(kArea);
  ASSERT_EQ(encode_area(*read, again.data(), kArea), sizeof map);
  // The unknown key survives reading and writing byte for byte, so an entry edited here keeps what
  // a newer program put in it.
  EXPECT_EQ(again, area);
}

// Each case takes a good area and spoils it.
struct Spoil {
  const char* name;
  AreaState state;
  // The size lets a case aim at the end of the encoding; cases that replace the body or the header
  // ignore it.
  std::function<void(Area&, size_t)> apply;  // the area, its encoding's size
};

// Changes the length alone and leaves the body as it is, which is how the cases make the two
// disagree.
void set_length(Area& area, uint32_t length) {
  for (int i = 0; i < 4; ++i) {
    area[6 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
}

// Replaces the encoding with |bytes|.
void set_body(Area& area, std::vector<unsigned char> bytes) {
  // Clears the old body first. Its remains would otherwise follow a shorter new one, and each such
  // case would be damaged for that reason instead of its own.
  std::fill(area.begin() + 10, area.end(), 0);
  std::copy(bytes.begin(), bytes.end(), area.begin() + 10);
  set_length(area, static_cast<uint32_t>(bytes.size()));
}

TEST(RichArea, DamagedForeignAndNewerAreasAreNeverTrusted) {
  // The length cases sit right at the edges. The capacity is kArea - 10, so kArea - 9 is the first
  // length too large, and 0xffffffff would wrap round to 9 if the ten header bytes were added in
  // 32 bits.
  const Spoil cases[] = {
      {"no magic: another program's", AreaState::kForeign,
       [](Area& a, size_t) { a[0] = 'X'; }},
      {"one stray byte at the end", AreaState::kForeign,
       [](Area& a, size_t) {
         // A single byte other than zero means the area is not empty. Taken for empty, it would be
         // free to be overwritten although something else put data there.
         std::fill(a.begin(), a.end(), 0);
         a.back() = 1;
       }},
      {"a later version", AreaState::kNewer, [](Area& a, size_t) { a[4] = 2; }},
      {"length beyond the area", AreaState::kDamaged,
       [](Area& a, size_t) { set_length(a, kArea - 9); }},
      {"length of all ones", AreaState::kDamaged,
       [](Area& a, size_t) { set_length(a, 0xffffffff); }},
      {"length one short", AreaState::kDamaged,
       [](Area& a, size_t n) { set_length(a, static_cast<uint32_t>(n - 1)); }},
      {"length one long (a zero byte follows)", AreaState::kDamaged,
       [](Area& a, size_t n) { set_length(a, static_cast<uint32_t>(n + 1)); }},
      {"length zero", AreaState::kDamaged,
       [](Area& a, size_t) { set_length(a, 0); }},
      {"non-zero after the encoding", AreaState::kDamaged,
       [](Area& a, size_t n) { a[10 + n + 5] = 1; }},
      {"not a map", AreaState::kDamaged,
       [](Area& a, size_t) {
         set_body(a, {0x81, 0x01});
       }},
      {"indefinite-length map", AreaState::kDamaged,
       [](Area& a, size_t) {
         set_body(a, {0xbf, 0xff});
       }},
      {"a CBOR tag", AreaState::kDamaged,
       [](Area& a, size_t) {
         set_body(a,
                  {0xa1, 0x67, 't', 'r', 'a', 's', 'h', 'e', 'd', 0xc1, 0x01});
       }},
      {"array count beyond the encoding", AreaState::kDamaged,
       [](Area& a, size_t) {
         set_body(a, {0xa1, 0x64, 't', 'a', 'g', 's', 0x9b, 0xff, 0xff, 0xff,
                      0xff, 0xff, 0xff, 0xff, 0xff});
       }},
      {"string length beyond the encoding", AreaState::kDamaged,
       [](Area& a, size_t) {
         set_body(a, {0xa1, 0x7a, 0xff, 0xff, 0xff, 0xff});
       }},
      {"nested too deep", AreaState::kDamaged,
       [](Area& a, size_t) {
         std::vector<unsigned char> deep = {0xa1, 0x61, 'x'};
         // Far deeper than the limit of 8, so a decoder that went down one call per level before
         // checking would put the stack at risk.
         deep.insert(deep.end(), 5000, 0x81);
         deep.push_back(0x01);
         set_body(a, deep);
       }},
      {"tags not an array", AreaState::kDamaged,
       [](Area& a, size_t) {
         set_body(a, {0xa1, 0x64, 't', 'a', 'g', 's', 0x01});
       }},
      {"a tag that is not UTF-8", AreaState::kDamaged,
       [](Area& a, size_t) {
         set_body(a, {0xa1, 0x64, 't', 'a', 'g', 's', 0x81, 0x61, 0xff});
       }},
      {"a key twice", AreaState::kDamaged,
       [](Area& a, size_t) {
         // Many readers let the last of two equal keys win without notice. Here the map is
         // refused, since it is unclear which value was meant.
         set_body(a, {0xa2, 0x67, 't', 'r', 'a', 's', 'h', 'e', 'd', 0x01, 0x67,
                      't', 'r', 'a', 's', 'h', 'e', 'd', 0x02});
       }},
      {"trashed negative", AreaState::kDamaged,
       [](Area& a, size_t) {
         set_body(a, {0xa1, 0x67, 't', 'r', 'a', 's', 'h', 'e', 'd', 0x20});
       }},
      {"a history time beyond 64 signed bits", AreaState::kDamaged,
       [](Area& a, size_t) {
         // The time is an unsigned value too large for int64_t. Cast without a check, it would
         // become a negative time.
         set_body(a, {0xa1, 0x67, 'h',  'i',  's',  't',  'o',  'r', 'y', 0x81,
                      0xa2, 0x68, 'p',  'a',  's',  's',  'w',  'o', 'r', 'd',
                      0x40, 0x67, 'c',  'h',  'a',  'n',  'g',  'e', 'd', 0x1b,
                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
       }},
      {"TOTP digits 9", AreaState::kDamaged,
       [](Area& a, size_t) {
         set_body(a, {0xa1, 0x64, 't',  'o',  't', 'p', 0xa4, 0x63, 'k', 'e',
                      'y',  0x41, 0x01, 0x63, 'a', 'l', 'g',  0x64, 'S', 'H',
                      'A',  '1',  0x66, 'd',  'i', 'g', 'i',  't',  's', 0x09,
                      0x66, 'p',  'e',  'r',  'i', 'o', 'd',  0x18, 0x1e});
       }},
  };
  RichBox good = sample();
  Area clean(kArea);
  size_t size = encode_area(*good, clean.data(), kArea);
  for (const Spoil& spoil : cases) {
    SCOPED_TRACE(spoil.name);
    // Each case spoils a fresh copy, so no damage carries over from the case before.
    Area area = clean;
    spoil.apply(area, size);
    RichBox read = new_rich();
    AreaRead result = decode_area(area.data(), kArea, *read);
    EXPECT_EQ(result.state, spoil.state);
    // In several cases the sample's valid parts are still in the area. The decoder must not leave
    // in read what it had taken in before it met the damage.
    EXPECT_TRUE(read->empty()) << "nothing of a spoilt area is used";
    // The sample is in the trash, and where only the header or the padding is spoilt its "trashed"
    // key is still there. The quick reading has to give 0 all the same.
    EXPECT_EQ(trashed_time(area.data(), kArea), 0);
    // An area of another program is no error, so no explanation is demanded for it. Newer and
    // damaged areas must come with one.
    if (spoil.state != AreaState::kForeign) {
      EXPECT_FALSE(result.problem.empty());
    }
  }
  // The TOTP case above, with 8 digits, is well-formed: the cases fail for
  // the reason they name.
  Area area = clean;
  // The same bytes as the TOTP case apart from the digits, 8 in place of 9, so that value alone
  // decides between damaged and readable.
  set_body(area, {0xa1, 0x64, 't',  'o',  't', 'p', 0xa4, 0x63, 'k', 'e',
                  'y',  0x41, 0x01, 0x63, 'a', 'l', 'g',  0x64, 'S', 'H',
                  'A',  '1',  0x66, 'd',  'i', 'g', 'i',  't',  's', 0x08,
                  0x66, 'p',  'e',  'r',  'i', 'o', 'd',  0x18, 0x1e});
  RichBox read = new_rich();
  EXPECT_EQ(decode_area(area.data(), kArea, *read).state, AreaState::kOurs);
  ASSERT_TRUE(read->totp);
  EXPECT_EQ(read->totp->digits, 8u);
  EXPECT_EQ(read->totp->period, 30u);
}

// trashed_time gives what decoding gives, whether or not the area holds the
// key's bytes (the damaged areas above have them too).
TEST(RichArea, TrashedTimeIsTheDecodedOne) {
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    int64_t trashed;
  };
  // The tag "trashed" puts the key's letters into the area as ordinary data. A search for the
  // letters alone would take a live entry for a trashed one, or pick the wrong place when both are
  // there.
  const Case cases[] = {
      {"in the trash", {"work"}, 1700000000},
      {"a live entry tagged trashed", {"trashed"}, 0},
      {"in the trash and tagged trashed", {"trashed"}, 5},
      {"no rich data", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RichBox rich = new_rich();
    for (const std::string& tag : c.tags) {
      rich->tags.emplace_back(tag.begin(), tag.end());
    }
    rich->trashed = c.trashed;
    Area area(kArea);
    // Compared with the refusal and not with zero, because the case without rich data rightly
    // gives size 0.
    ASSERT_NE(encode_area(*rich, area.data(), kArea), kRichRefused);
    RichBox read = new_rich();
    (void)decode_area(area.data(), kArea, *read);
    EXPECT_EQ(read->trashed, c.trashed);
    EXPECT_EQ(trashed_time(area.data(), kArea), c.trashed);
  }
  // Another program's area is never read, whatever it holds.
  Area foreign(kArea);
  // Ten header bytes and a ten-byte map, well-formed except for the magic. With the right magic it
  // would read as trashed at 5, so only the check of the magic gives 0.
  memcpy(foreign.data(), "XXXX\x01\x00\x0a\x00\x00\x00\xa1\x67trashed\x05", 20);
  EXPECT_EQ(trashed_time(foreign.data(), kArea), 0);
}

TEST(RichArea, AttachmentsKeepTheirBytesAndTheirNamesKeepTheRules) {
  RichBox rich = new_rich();
  rich->tags.push_back("t");
  rich->attachments.push_back(
      {"scan.bin", WipedString(std::string("\0\xff\x01PK", 5))});
  // Empty contents are allowed, while an empty name is a breach, as the cases below show.
  rich->attachments.push_back({"empty", ""});
  Area area(kArea);
  ASSERT_LE(encode_area(*rich, area.data(), kArea), rich_capacity(kArea));
  RichBox read = new_rich();
  ASSERT_EQ(decode_area(area.data(), kArea, *read).state, AreaState::kOurs);
  ASSERT_EQ(read->attachments.size(), 2u);
  EXPECT_EQ(read->attachments[0].name, "scan.bin");
  EXPECT_EQ(std::string_view(read->attachments[0].data),
            std::string_view("\0\xff\x01PK", 5));
  EXPECT_EQ(read->attachments[1].name, "empty");
  EXPECT_EQ(read->attachments[1].data, "");
  EXPECT_EQ(read->tags, rich->tags);

  const size_t most = kRichLimits.max_attachment_name_bytes;
  struct Case {
    const char* what;
    WipedVector<Attachment> attachments;
    const char* breach;  // nullptr: inside every limit
  };
  const Case cases[] = {
      {"longest name", {{WipedString(most, 'n'), "x"}}, nullptr},
      {"name one over",
       {{WipedString(most + 1, 'n'), "x"}},
       "an attachment name is 256 bytes; the limit is 255"},
      {"empty name", {{"", "x"}}, "an attachment name is empty"},
      {"name with NUL",
       {{WipedString(std::string("a\0b", 3)), "x"}},
       "an attachment name holds a NUL byte"},
      {"name twice",
       {{"a", "1"}, {"a", "2"}},
       "an attachment name is there twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RichBox limited = new_rich();
    limited->attachments = c.attachments;
    std::optional<LimitBreach> breach = check_rich_limits(*limited);
    if (c.breach == nullptr) {
      EXPECT_FALSE(breach) << breach->what;
    } else {
      ASSERT_TRUE(breach);
      EXPECT_EQ(breach->what, c.breach);
    }
  }
  RichBox carried = new_rich();
  // "attachments" is a key that is read into a member of its own, so it may not be carried as an
  // unknown one too; the map could then hold it twice.
  carried->extra["attachments"] = 1;
  ASSERT_TRUE(check_rich_limits(*carried));

  // {"attachments": [{"name": "a", "data": DATA}]}, DATA a byte string
  // when well-formed.
  // A string head of one byte: 0x41 a byte string, 0x61 a text string.
  auto with_data = [](unsigned char head) {
    return std::vector<unsigned char>{
        0xa1, 0x6b, 'a',  't',  't',  'a',  'c', 'h',  'm', 'e',
        'n',  't',  's',  0x81, 0xa2, 0x64, 'n', 'a',  'm', 'e',
        0x61, 'a',  0x64, 'd',  'a',  't',  'a', head, 'x'};
  };
  struct Body {
    const char* what;
    std::vector<unsigned char> body;
    AreaState state;
  };
  const Body bodies[] = {
      {"well-formed", with_data(0x41), AreaState::kOurs},
      {"data as text", with_data(0x61), AreaState::kDamaged},
      {"attachments not an array",
       {0xa1, 0x6b, 'a', 't', 't', 'a', 'c', 'h', 'm', 'e', 'n', 't', 's',
        0x01},
       AreaState::kDamaged},
  };
  for (const Body& b : bodies) {
    SCOPED_TRACE(b.what);
    Area spoilt = area;
    // Written over a copy of an area that decoded well, so the header is good and only the new
    // body can lead to the expected state.
    set_body(spoilt, b.body);
    RichBox decoded = new_rich();
    EXPECT_EQ(decode_area(spoilt.data(), kArea, *decoded).state, b.state);
    EXPECT_EQ(decoded->attachments.size(),
              b.state == AreaState::kOurs ? 1u : 0u);
  }
}

// RFC 6238, appendix B: the seeds are the ASCII digits repeated to the
// hash's size, the codes eight digits long.
TEST(Totp, Rfc6238Vectors) {
  struct Vector {
    int64_t time;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  // 1111111109 and 1111111111 are two seconds apart but on either side of a step: divided by 30
  // they give 37037036 and 37037037. The last time is larger than 32 bits can hold, so a shortened
  // time or counter would give other codes.
  const Vector vectors[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  Totp sha1{"12345678901234567890", TotpAlgorithm::kSha1, 8, 30};
  Totp sha256{"12345678901234567890123456789012", TotpAlgorithm::kSha256, 8,
              30};
  Totp sha512{
      "1234567890123456789012345678901234567890123456789012345678901234",
      TotpAlgorithm::kSha512, 8, 30};
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.time);
    // Codes are compared as strings, which keeps the leading zero of "07081804"; as a number it
    // would lose a digit.
    EXPECT_EQ(totp_code(sha1, v.time), v.sha1);
    EXPECT_EQ(totp_code(sha256, v.time), v.sha256);
    EXPECT_EQ(totp_code(sha512, v.time), v.sha512);
  }
}

TEST(Totp, UriAndBase32GiveTheCodeAtAFixedClock) {
  // "12345678901234567890" in base32, lower case, spaced, padded.
  Totp plain = parse_totp("gezd gnbv gy3t qojq gezd gnbv gy3t qojq====");
  EXPECT_EQ(plain.key, "12345678901234567890");
  // A bare key says nothing of algorithm, digits or period, so the defaults apply: SHA-1 here, and
  // 6 digits and 30 seconds in the lines below.
  EXPECT_EQ(plain.algorithm, TotpAlgorithm::kSha1);
  // The published eight-digit code for this key and time is 07081804, and the six-digit code is
  // its last six digits.
  EXPECT_EQ(totp_code(plain, 1111111109), "081804");
  // 1111111110 is a multiple of 30 and starts a new step. One second earlier 1 second is left, and
  // at the start itself the answer is the full 30, never 0.
  EXPECT_EQ(totp_seconds_left(plain, 1111111109), 1u);
  EXPECT_EQ(totp_seconds_left(plain, 1111111110), 30u);
  // Going back to base32 gives one plain form, in upper case without spaces or padding, whatever
  // way the key was typed.
  EXPECT_EQ(base32_of(plain.key), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");

  Totp uri = parse_totp(
      "otpauth://totp/Example:alice%40example.com?secret="
      "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA&issuer=Example"
      "&algorithm=SHA256&digits=8&period=60");
  // The secret has 52 base32 characters, or 260 bits: the 32 bytes of the SHA-256 seed used above
  // and 4 bits left over, which must not add a byte to the key.
  EXPECT_EQ(uri.algorithm, TotpAlgorithm::kSha256);
  EXPECT_EQ(uri.digits, 8u);
  EXPECT_EQ(uri.period, 60u);
  // Period 60 at 2 x 59 s is step 1, RFC 6238's step at 59 s with period 30.
  EXPECT_EQ(totp_code(uri, 118), "46119246");

  // The URIs that carry a secret are each wrong in one other point: a counter-based type, digits
  // above 8, an unknown algorithm or a period of 0, which could not be used to divide the time
  // into steps. All must end in a Failure, not in a setup quietly filled with defaults.
  for (const char* bad :
       {"", "not base32!", "otpauth://hotp/x?secret=GEZDGNBV&counter=1",
        "otpauth://totp/x?issuer=y",
        "otpauth://totp/x?secret=GEZDGNBV&digits=9",
        "otpauth://totp/x?secret=GEZDGNBV&algorithm=MD5",
        "otpauth://totp/x?secret=GEZDGNBV&period=0"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_totp(bad), Failure);
  }
}

}  // namespace
}  // namespace kess_cli
