/*
 * Merges two records by flattening each into a map from field name to value bytes, choosing a
 * value for each name, and building a record back from the choices. read_rich decodes the rich
 * data, values_of flattens it with the plain fields, and merge_fields fills |chosen|; put_field
 * and merged_rich then turn that map back into a record, and both_histories joins the earlier
 * versions. field_digests uses the same flattening and hashes each value, which is why a stored
 * base can be compared with a live record. The names and value forms made by values_of are
 * therefore shared by all these steps and must change together.
 */
#include "entries/field_merge.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>

#include <openssl/evp.h>

#include "cli/errors.h"
#include "entries/merge.h"
#include "rich/rich_data.h"
#include "rich/rich_entry.h"

namespace kess_cli {
namespace {

// The rich data is encoded into extension_b, so values_of lists its parts one by one and never
// compares that area as raw bytes.
constexpr size_t kAreaSize = KESS_EXTENSION_B_SIZE;

// A record's fields by name, each with its value.
using FieldValues = FieldDigests;

// Takes all N bytes, not just the text up to a terminator, because put_field copies exactly N
// bytes back.
template <size_t N>
WipedString bytes_of(const char (&field)[N]) {
  return WipedString(field, N);
}

// The prefix keeps the kinds apart: a tag called "title" becomes "tag:title" and cannot meet the
// plain field "title".
WipedString name_of(std::string_view kind, std::string_view name) {
  WipedString out(kind.begin(), kind.end());
  out.append(name);
  return out;
}

// The TOTP parameters first, the key last: no two secrets give one value.
WipedString totp_value(const Totp& totp) {
  WipedString value(algorithm_name(totp.algorithm));
  for (unsigned number : {totp.digits, totp.period}) {
    value.push_back(':');
    value.append(std::to_string(number));
  }
  value.push_back(':');
  value.append(totp.key);
  return value;
}

// The leading letter makes a change of secrecy count as a change of value. It also means the value
// is never empty, which merged_rich relies on when it reads the first byte.
WipedString field_value(const CustomField& field) {
  WipedString value(field.secret ? "s" : "p");
  value.append(field.value);
  return value;
}

// Encoding to CBOR lets a JSON value of any shape be compared and hashed as plain bytes.
WipedString carried_value(const RichJson& json) {
  WipedBytes cbor;
  RichJson::to_cbor(json, cbor);
  return WipedString(cbor.begin(), cbor.end());
}

// A missing name means that the record lacks that field, which is how a removal is seen. The
// history, `created` and `modified` are left out on purpose, since merge_fields combines them by
// rules of their own. If a name occurs twice, emplace keeps the first.
FieldValues values_of(const kess_entry& entry, const RichData& rich) {
  FieldValues values;
  values.emplace("title", bytes_of(entry.title));
  values.emplace("username", bytes_of(entry.username));
  values.emplace("password", bytes_of(entry.password));
  values.emplace("url", bytes_of(entry.url));
  values.emplace("notes", bytes_of(entry.notes));
  values.emplace("extension_a",
                 WipedString(reinterpret_cast<const char*>(entry.extension_a),
                             sizeof entry.extension_a));
  if (rich.totp) {
    values.emplace("totp", totp_value(*rich.totp));
  }
  if (rich.trashed != 0) {
    values.emplace("trashed", WipedString(std::to_string(rich.trashed)));
  }
  // A tag has no value beyond being there, so two sides that both hold it always agree.
  for (const WipedString& tag : rich.tags) {
    values.emplace(name_of("tag:", tag), WipedString());
  }
  for (const CustomField& field : rich.fields) {
    values.emplace(name_of("field:", field.name), field_value(field));
  }
  for (const Attachment& attachment : rich.attachments) {
    values.emplace(name_of("attachment:", attachment.name), attachment.data);
  }
  for (auto item = rich.extra.begin(); item != rich.extra.end(); ++item) {
    values.emplace(name_of("carried:", item.key()), carried_value(*item));
  }
  return values;
}

WipedString digest_of(const WipedString& value) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(value.data(), value.size(), digest, &length, EVP_sha256(),
                 nullptr) != 1) {
    throw Failure(kExitCrypto, "the SHA-256 digest failed");
  }
  WipedString out(reinterpret_cast<const char*>(digest), length);
  // |out| keeps the digest; the copy on the stack is wiped.
  wipe_secret(digest, sizeof digest);
  return out;
}

// The pointer leads into |values| and lasts only as long as that element does.
const WipedString* find(const FieldValues& values, std::string_view name) {
  auto found = values.find(name);
  return found == values.end() ? nullptr : &found->second;
}

// An empty area counts as readable, so a record without rich data can still be merged.
bool readable(const AreaRead& read) {
  return read.state == AreaState::kEmpty || read.state == AreaState::kOurs;
}

// The length in front keeps neighbours from running together: "ab", "c" gives "2:ab1:c", while
// "a", "bc" gives "1:a2:bc".
void append_sized(WipedString& out, std::string_view text) {
  out.append(std::to_string(text.size()));
  out.push_back(':');
  out.append(text);
}

// Every field of |version|, each with its length: an order of versions
// that does not depend on the side they came from.
WipedString version_key(const EarlierVersion& version) {
  WipedString key(version.whole ? "w" : "p");
  append_sized(key, std::to_string(version.modified));
  for (const WipedString* text :
       {&version.title, &version.username, &version.password, &version.url,
        &version.notes}) {
    append_sized(key, *text);
  }
  // The counts of tags and fields go in before the items, so a tag cannot be taken for part of a
  // field.
  append_sized(key, std::to_string(version.tags.size()));
  for (const WipedString& tag : version.tags) {
    append_sized(key, tag);
  }
  append_sized(key, version.totp ? totp_value(*version.totp) : WipedString());
  append_sized(key, std::to_string(version.fields.size()));
  for (const CustomField& field : version.fields) {
    append_sized(key, field.name);
    append_sized(key, field_value(field));
  }
  return key;
}

// Whether two versions are one version of the entry, kept by both sides:
// a whole version is known by its fields and its own `modified`, whenever
// each side let go of it; an earlier password by itself and its time.
bool same_version(const EarlierVersion& a, const EarlierVersion& b) {
  if (a.whole != b.whole || !same_fields(a, b)) {
    return false;
  }
  return a.whole ? a.modified == b.modified : a.changed == b.changed;
}

// Both sides' versions, each once, newest first; |loser| first among those
// of its time, as the latest to stop being current.
WipedVector<EarlierVersion> both_histories(
    const RichData& a, const RichData& b,
    const std::optional<EarlierVersion>& loser) {
  struct Keyed {
    int64_t changed;
    int rank;  // 0: the loser
    WipedString key;
    // Points into the two histories or |loser|, which outlive the sort; only the versions that are
    // kept get copied.
    const EarlierVersion* version;
  };
  std::vector<Keyed> keyed;
  if (loser) {
    keyed.push_back({loser->changed, 0, version_key(*loser), &*loser});
  }
  for (const RichData* rich : {&a, &b}) {
    for (const EarlierVersion& version : rich->history) {
      keyed.push_back({version.changed, 1, version_key(version), &version});
    }
  }
  // Only `changed` has x and y swapped, so times run downwards while rank and key run upwards. The
  // key settles ties by content, never by which side was passed first.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& x, const Keyed& y) {
    return std::tie(y.changed, x.rank, x.key) <
           std::tie(x.changed, y.rank, y.key);
  });
  WipedVector<EarlierVersion> out;
  for (const Keyed& item : keyed) {
    // The list is already newest first, so of two equal versions the one with the later `changed`
    // stays.
    if (std::none_of(out.begin(), out.end(), [&](const EarlierVersion& kept) {
          return same_version(kept, *item.version);
        })) {
      out.push_back(*item.version);
    }
  }
  return out;
}

// The merged rich data: each part from the side whose value was chosen,
// in the winner's order and then the loser's.
RichBox merged_rich(const RichData& won, const RichData& lost,
                    const FieldValues& chosen) {
  RichBox rich = new_rich();
  for (const RichData* side : {&won, &lost}) {
    for (const WipedString& tag : side->tags) {
      // The has_tag test, like the similar tests below, keeps the second pass from adding again
      // what the first has added.
      if (find(chosen, name_of("tag:", tag)) != nullptr &&
          !rich->has_tag(tag)) {
        rich->tags.push_back(tag);
      }
    }
    if (side->totp && !rich->totp) {
      const WipedString* totp = find(chosen, "totp");
      // |chosen| holds only the flattened form, so the secret itself is copied from the side whose
      // form matches. If the loser's was chosen, the winner's pass fails here and the loser's pass
      // fills it in.
      if (totp != nullptr && *totp == totp_value(*side->totp)) {
        rich->totp = side->totp;
      }
    }
    if (side->trashed != 0 && rich->trashed == 0) {
      const WipedString* trashed = find(chosen, "trashed");
      if (trashed != nullptr &&
          *trashed == WipedString(std::to_string(side->trashed))) {
        rich->trashed = side->trashed;
      }
    }
    for (const CustomField& field : side->fields) {
      const WipedString* value = find(chosen, name_of("field:", field.name));
      if (value != nullptr && rich->field(field.name) == nullptr) {
        CustomField kept;
        kept.name = field.name;
        // Undoes field_value: "sabc" becomes a secret field with the value "abc". The value comes
        // from |chosen|, so the field may take its place from one side and its value from the
        // other.
        kept.secret = (*value)[0] == 's';
        kept.value.assign(value->begin() + 1, value->end());
        rich->fields.push_back(std::move(kept));
      }
    }
    for (const Attachment& attachment : side->attachments) {
      const WipedString* data =
          find(chosen, name_of("attachment:", attachment.name));
      if (data != nullptr && rich->attachment(attachment.name) == nullptr) {
        rich->attachments.push_back({attachment.name, *data});
      }
    }
    for (auto item = side->extra.begin(); item != side->extra.end(); ++item) {
      const WipedString* value = find(chosen, name_of("carried:", item.key()));
      // The CBOR bytes are not decoded again; the comparison finds the side that holds the chosen
      // value.
      if (value != nullptr && !rich->extra.contains(item.key()) &&
          *value == carried_value(*item)) {
        rich->extra[item.key()] = *item;
      }
    }
  }
  return rich;
}

template <size_t N>
void put_field(char (&field)[N], const FieldValues& chosen,
               std::string_view name) {
  // |name| must be one of the plain fields: values_of gives those for every record, so |chosen|
  // always has them, N bytes long.
  memcpy(field, find(chosen, name)->data(), N);
}

}  // namespace

std::optional<FieldDigests> field_digests(const kess_entry& entry) {
  AreaRead read;
  RichBox rich = read_rich(entry, &read);
  if (!readable(read)) {
    return std::nullopt;
  }
  FieldDigests digests = values_of(entry, *rich);
  for (auto& [name, value] : digests) {
    value = digest_of(value);
  }
  return digests;
}

FieldMerge merge_fields(const kess_entry& mine, const kess_entry& theirs,
                        const FieldDigests* base) {
  FieldMerge out;
  AreaRead mine_read;
  AreaRead theirs_read;
  RichBox mine_rich = read_rich(mine, &mine_read);
  RichBox theirs_rich = read_rich(theirs, &theirs_read);
  // |out| starts as kUnmergeable with no record, so every early return in this function reports
  // that outcome.
  if (!readable(mine_read) || !readable(theirs_read)) {
    return out;
  }
  // From here on the code speaks of winner and loser, and uses mine and theirs only in min and
  // max, so swapping the arguments leaves the record the same.
  out.mine_won = wins_conflict(mine, theirs);
  const kess_entry& winner = out.mine_won ? mine : theirs;
  const kess_entry& loser = out.mine_won ? theirs : mine;
  const RichData& won = out.mine_won ? *mine_rich : *theirs_rich;
  const RichData& lost = out.mine_won ? *theirs_rich : *mine_rich;
  FieldValues winning = values_of(winner, won);
  FieldValues losing = values_of(loser, lost);

  // Whether |value| (null: no such field) is what the base had.
  auto as_base = [&](std::string_view name, const WipedString* value) {
    // Reads |base| without a null check; |decide| calls this only after making sure there is a
    // base.
    const WipedString* was = find(*base, name);
    return value == nullptr ? was == nullptr
                            : was != nullptr && *was == digest_of(*value);
  };
  FieldValues chosen;
  bool conflict = false;
  auto decide = [&](const WipedString& name) {
    const WipedString* a = find(winning, name);
    const WipedString* b = find(losing, name);
    const WipedString* pick = a;
    bool same = a == nullptr ? b == nullptr : b != nullptr && *a == *b;
    if (!same) {
      // The winner left the field alone, so the loser's state stands. With base "x", winner "x"
      // and loser "y" this picks "y"; if the loser has removed the field, |pick| becomes null.
      if (base != nullptr && as_base(name, a)) {
        pick = b;
      } else if (base == nullptr || !as_base(name, b)) {
        // Both sides moved away from the base, or there is none, so the winner's state stays in
        // |pick|, even where that means no field.
        conflict = true;
      }
    }
    // A null |pick| leaves the name out of |chosen|, and so out of the merged record.
    if (pick != nullptr) {
      chosen.emplace(name, *pick);
    }
  };
  for (const auto& field : winning) {
    decide(field.first);
  }
  // Skips names the first loop has decided. A name found only in the base was removed on both
  // sides and needs no decision.
  for (const auto& field : losing) {
    if (find(winning, field.first) == nullptr) {
      decide(field.first);
    }
  }

  EntryBox merged = new_entry();
  // Starts from the winner so that members which are not merged, such as the id, carry over; the
  // rest is overwritten below.
  memcpy(merged.get(), &winner, sizeof(kess_entry));
  put_field(merged->title, chosen, "title");
  put_field(merged->username, chosen, "username");
  put_field(merged->password, chosen, "password");
  put_field(merged->url, chosen, "url");
  put_field(merged->notes, chosen, "notes");
  memcpy(merged->extension_a, find(chosen, "extension_a")->data(),
         sizeof merged->extension_a);
  merged->created = std::min(mine.created, theirs.created);
  merged->modified = std::max(mine.modified, theirs.modified);

  RichBox rich = merged_rich(won, lost, chosen);
  std::optional<EarlierVersion> loser_version;
  if (conflict) {
    // Needs merged->modified to be set already, since that is the time at which the loser stops
    // being current.
    loser_version = version_of(loser, lost, merged->modified);
  }
  rich->history = both_histories(won, lost, loser_version);
  // Encodes again after dropping the last, oldest version until the data fits. Each pass shortens
  // the history, so the loop ends; if the data is too large even without any history, the merge is
  // given up.
  for (;;) {
    size_t size = encode_area(*rich, merged->extension_b, kAreaSize);
    if (size == kRichRefused) {
      return out;
    }
    if (size <= rich_capacity(kAreaSize)) {
      break;
    }
    if (rich->history.empty()) {
      return out;
    }
    rich->history.pop_back();
  }
  // The loop above drops versions by age alone, so it may have reached the loser's own version.
  if (loser_version && std::none_of(rich->history.begin(), rich->history.end(),
                                    [&](const EarlierVersion& kept) {
                                      return kept.changed ==
                                                 loser_version->changed &&
                                             same_fields(kept, *loser_version);
                                    })) {
    return out;  // the loser would be lost: it becomes a copy instead
  }
  out.outcome = conflict ? FieldOutcome::kConflict : FieldOutcome::kMerged;
  out.merged = std::move(merged);
  return out;
}

}  // namespace kess_cli
