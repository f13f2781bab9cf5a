/*
 * Tells a JSON export from CSV and builds entries from its array. The small member readers fetch
 * one value by key, treat null as absent and throw a Refusal that says what is wrong but not
 * where. parse_entries_json walks the array, fills a record and its rich data for each item, and
 * turns a Refusal into a Failure that names the file and the entry. The first bad item ends the
 * whole call, so the caller gets all the entries or none.
 */
#include "formats/json_entries.h"

#include <optional>
#include <string_view>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "output/progress.h"
#include "output/render.h"
#include "rich/base64.h"
#include "rich/rich_data.h"
#include "rich/rich_entry.h"
#include "rich/totp.h"
#include "vault/vault_access.h"

namespace kess_cli {
namespace {

// A problem with the file: |why| goes after "FILE entry N: ".
struct Refusal {
  std::string why;
};

// The pointer leads into |object|. Callers make sure first that they hold a JSON object.
const RichJson* optional_member(const RichJson& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// The view borrows the string inside |object|, so it must be used or copied while the parsed JSON
// lives. |required| asks for presence only: a null counts as missing, an empty string passes.
std::string_view text_member(const RichJson& object, const char* key,
                             bool required = false) {
  const RichJson* value = optional_member(object, key);
  if (value == nullptr) {
    if (required) {
      throw Refusal{std::string("\"") + key + "\" is missing"};
    }
    return {};
  }
  if (!value->is_string()) {
    throw Refusal{std::string("\"") + key + "\" is not a string"};
  }
  return value->get_ref<const WipedString&>();
}

int64_t time_member(const RichJson& object, const char* key, int64_t absent) {
  const RichJson* value = optional_member(object, key);
  if (value == nullptr) {
    return absent;
  }
  // 9223372036854775808 is a whole number too, but one past INT64_MAX, and would turn negative in
  // the conversion below. Negative numbers pass here; callers with a narrower range check it
  // themselves. 1.5 is refused.
  if (!value->is_number_integer() ||
      (value->is_number_unsigned() &&
       value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    throw Refusal{std::string("\"") + key + "\" is not a whole number"};
  }
  return value->get<int64_t>();
}

const RichJson& array_member(const RichJson& object, const char* key) {
  // Static, so that a reference to it stays valid after the return and callers can loop over an
  // absent array without a test.
  static const RichJson kEmpty = RichJson::array();
  const RichJson* value = optional_member(object, key);
  if (value == nullptr) {
    return kEmpty;
  }
  if (!value->is_array()) {
    throw Refusal{std::string("\"") + key + "\" is not an array"};
  }
  return *value;
}

// N is deduced from the record's own array, so the check follows the field's size if that changes.
// |where| goes into check_fits, so a message from there may already name the entry.
template <size_t N>
void set_member(char (&field)[N], const RichJson& object, const char* key,
                const std::string& where) {
  std::string_view text = text_member(object, key);
  check_fits(text, N, key, where);
  set_text(field, text, key);
}

// Adds the rich members of |object| to |rich|. Besides whole entries it is run on the earlier
// versions in a history, which have tags, a TOTP secret and fields under the same keys.
void read_rich_members(const RichJson& object, RichData& rich) {
  for (const RichJson& tag : array_member(object, "tags")) {
    if (!tag.is_string() || tag.get_ref<const WipedString&>().empty()) {
      throw Refusal{"a tag is not a non-empty string"};
    }
    // A repeated tag is dropped quietly, whereas a repeated field name further down is refused,
    // since its two values could differ.
    if (!rich.has_tag(tag.get_ref<const WipedString&>())) {
      rich.tags.push_back(tag.get_ref<const WipedString&>());
    }
  }
  if (const RichJson* totp = optional_member(object, "totp")) {
    if (!totp->is_object()) {
      throw Refusal{"\"totp\" is not an object"};
    }
    // Throws a Failure, not a Refusal, on a bad secret; parse_entries_json catches both.
    // Algorithm, digits and period are then set from this object whatever the parser gave, absent
    // ones to SHA1, 6 and 30.
    Totp parsed = parse_totp(text_member(*totp, "secret", true));
    std::string_view algorithm = text_member(*totp, "algorithm");
    if (algorithm == "SHA256") {
      parsed.algorithm = TotpAlgorithm::kSha256;
    } else if (algorithm == "SHA512") {
      parsed.algorithm = TotpAlgorithm::kSha512;
    } else if (algorithm.empty() || algorithm == "SHA1") {
      parsed.algorithm = TotpAlgorithm::kSha1;
    } else {
      throw Refusal{"the TOTP algorithm is not SHA1, SHA256 or SHA512"};
    }
    // time_member serves here as a reader of any whole number.
    int64_t digits = time_member(*totp, "digits", 6);
    int64_t period = time_member(*totp, "period", 30);
    // Tested while still signed: a period of -1 cast to unsigned first would be a huge number.
    if (digits < 6 || digits > 8 || period < 1 || period > 86400) {
      throw Refusal{"the TOTP digits or period are out of range"};
    }
    parsed.digits = static_cast<unsigned>(digits);
    parsed.period = static_cast<unsigned>(period);
    rich.totp = std::move(parsed);
  }
  for (const RichJson& field : array_member(object, "fields")) {
    if (!field.is_object()) {
      throw Refusal{"a field is not an object"};
    }
    CustomField custom;
    custom.name = WipedString(text_member(field, "name", true));
    custom.value = WipedString(text_member(field, "value", true));
    const RichJson* secret = optional_member(field, "secret");
    custom.secret =
        secret != nullptr && secret->is_boolean() && secret->get<bool>();
    // rich.field() looks among the fields taken so far, so the push has to come after this test.
    if (custom.name.empty() || custom.name.find('=') != WipedString::npos ||
        custom.name.size() > kRichLimits.max_name_bytes ||
        rich.field(custom.name) != nullptr) {
      throw Refusal{"a field name is empty, over " +
                    std::to_string(kRichLimits.max_name_bytes) +
                    " bytes, holds '=' or is there twice"};
    }
    rich.fields.push_back(std::move(custom));
  }
  for (const RichJson& old : array_member(object, "history")) {
    if (!old.is_object()) {
      throw Refusal{"a history item is not an object"};
    }
    EarlierVersion kept;
    // Read outside the table below because both kinds of history item have a password.
    std::string_view password = text_member(old, "password", true);
    check_fits(password, KESS_PASSWORD_SIZE, "earlier password");
    kept.password = WipedString(password);
    kept.changed = time_member(old, "changed_unix", 0);
    // A whole version has its title; an earlier password alone has none.
    if (optional_member(old, "title") != nullptr) {
      // The presence of the title decides, not its text: "" makes a whole version, null or no
      // title an earlier password alone.
      kept.whole = true;
      // Ties each key to its size limit and to the member of |kept| it fills. The references point
      // into |kept|, so the loop must be done before |kept| is moved into the history.
      const struct {
        const char* key;
        size_t size;
        WipedString& out;
      } texts[] = {{"title", KESS_TITLE_SIZE, kept.title},
                   {"username", KESS_USERNAME_SIZE, kept.username},
                   {"url", KESS_URL_SIZE, kept.url},
                   {"notes", KESS_NOTES_SIZE, kept.notes}};
      for (const auto& text : texts) {
        std::string_view value = text_member(old, text.key);
        check_fits(value, text.size, text.key);
        text.out = WipedString(value);
      }
      kept.modified = time_member(old, "modified_unix", 0);
      // Reads the old version's rich members by recursion into a scratch object, from which only
      // tags, TOTP and fields are taken. A history or attachments inside an old version are
      // checked like any others, then dropped.
      RichBox parts = new_rich();
      read_rich_members(old, *parts);
      kept.tags = std::move(parts->tags);
      kept.totp = std::move(parts->totp);
      kept.fields = std::move(parts->fields);
    }
    rich.history.push_back(std::move(kept));
  }
  for (const RichJson& attachment : array_member(object, "attachments")) {
    if (!attachment.is_object()) {
      throw Refusal{"an attachment is not an object"};
    }
    // No value means that the text did not decode, as distinct from data that decodes to nothing.
    std::optional<WipedString> data =
        bytes_of_base64(text_member(attachment, "data", true));
    if (!data) {
      throw Refusal{"an attachment's \"data\" is not base64"};
    }
    rich.attachments.push_back(
        {WipedString(text_member(attachment, "name", true)), std::move(*data)});
  }
  int64_t trashed = time_member(object, "trashed_unix", 0);
  // 0 stands for an entry that is not in the trash, and a negative time is taken as that.
  rich.trashed = trashed > 0 ? trashed : 0;
}

}  // namespace

bool looks_like_json(const Secret& text) {
  std::string_view view = text.view();
  if (view.substr(0, 3) == "\xef\xbb\xbf") {
    view.remove_prefix(3);
  }
  // Only the first character that is not white space is looked at, so a yes does not promise that
  // the text parses. Empty or all-blank text gives no.
  size_t first = view.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && view[first] == '[';
}

std::vector<EntryBox> parse_entries_json(const Secret& text,
                                         const std::string& file, size_t most) {
  std::string_view view = text.view();
  if (view.substr(0, 3) == "\xef\xbb\xbf") {
    view.remove_prefix(3);
  }
  // The last argument turns exceptions off: broken syntax gives a discarded value, which the next
  // test reports together with JSON that is no array.
  RichJson json = RichJson::parse(view.begin(), view.end(), nullptr, false);
  if (json.is_discarded() || !json.is_array()) {
    throw Failure(kExitUsage,
                  for_terminal(file) + " is not a JSON array of entries");
  }
  if (json.size() > most) {
    throw Failure(kExitTooLong,
                  for_terminal(file) + " holds " + std::to_string(json.size()) +
                      " entries, more than the " + std::to_string(most) +
                      " that the vault has room for; nothing "
                      "imported");
  }
  // Taken once, so that all entries without times of their own get the same one.
  int64_t now = kess_current_timestamp();
  std::vector<EntryBox> entries;
  size_t number = 0;
  Progress progress("checking", json.size());
  for (const RichJson& item : json) {
    // Given the count of entries finished, before the step to the 1-based number used in messages.
    progress.update(number);
    ++number;
    std::string where =
        for_terminal(file) + " entry " + std::to_string(number) + ": ";
    EntryBox entry = new_entry();
    new_id(*entry);
    try {
      if (!item.is_object()) {
        throw Refusal{"not an object"};
      }
      set_member(entry->title, item, "title", where);
      set_member(entry->username, item, "username", where);
      set_member(entry->password, item, "password", where);
      set_member(entry->url, item, "url", where);
      set_member(entry->notes, item, "notes", where);
      entry->created = time_member(item, "created_unix", now);
      entry->modified = time_member(item, "modified_unix", now);
      RichBox rich = new_rich();
      read_rich_members(item, *rich);
      // Checked before store_rich puts the data into the record. The place is left empty here
      // because the handler below adds it.
      refuse_past_limits(*rich, "", "; nothing imported");
      store_rich(*entry, *rich);
    } catch (const Refusal& refusal) {
      throw Failure(kExitUsage, where + refusal.why + "; nothing imported");
    } catch (const Failure& failure) {
      std::string message = failure.what();
      // rfind with position 0 matches only at the start, so this asks whether the message already
      // begins with |where| and keeps the place from being named twice. The exit code is passed on
      // unchanged.
      throw Failure(failure.exit_code(),
                    message.rfind(where, 0) == 0 ? message : where + message);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace kess_cli
