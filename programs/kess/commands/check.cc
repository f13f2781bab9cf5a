#include "commands/check.h"

#include <math.h>
#include <zxcvbn.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "cli/errors.h"
#include "commands/common.h"
#include "entries/entry_fields.h"
#include "formats/breach_list.h"
#include "output/progress.h"
#include "output/render.h"
#include "rich/rich_entry.h"
#include "secrets/secret.h"
#include "secrets/secret_input.h"
#include "secrets/wiped.h"
#include "sys/parallel.h"
#include "vault/listing.h"
#include "vault/record_reader.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

namespace kess_cli {
namespace {

using Json = nlohmann::ordered_json;

// What check keeps of an entry once its record is let go: what a finding
// names it by, and its last change.
struct Checked {
  WipedString id;
  WipedString title;
  int64_t modified = 0;
};

struct Weak {
  size_t entry;  // in Findings::entries
  int score;
  double bits;
};

struct Old {
  size_t entry;
  int64_t days;
};

// A password that the entry itself had before: |until| is when it
// stopped being the password the last time.
struct Repeated {
  size_t entry;
  int64_t until;
};

// A password that the breach list holds, seen |count| times.
struct Breached {
  size_t entry;
  uint64_t count;
};

struct Findings {
  size_t checked = 0;
  size_t in_trash = 0;           // not checked
  WipedVector<Checked> entries;  // those with a password, not in the trash
  std::vector<std::string_view> all_ids;  // into |ids|: every entry's
  WipedVector<WipedString> ids;
  std::vector<Weak> weak;
  std::vector<std::vector<size_t>> reused;
  std::vector<Repeated> repeated;
  std::vector<Old> old;
  std::vector<Breached> breached;
  bool empty() const {
    return weak.empty() && reused.empty() && repeated.empty() && old.empty() &&
           breached.empty();
  }
};

// Reuse is found by comparing passwords, but the passwords are not kept
// until every record has been read: each is kept as its HMAC under a key
// drawn for this run alone, which tells equal passwords apart from
// different ones and, without the key, tells nothing else.
using PasswordMark = std::array<unsigned char, 32>;

class PasswordMarker {
 public:
  PasswordMarker() : key_(kKeySize) {
    key_.set_size(kKeySize);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()),
                   static_cast<int>(kKeySize)) != 1) {
      throw Failure(kExitCrypto, "the crypto library found no randomness");
    }
  }

  PasswordMark mark(std::string_view password) const {
    PasswordMark out{};
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key_.c_str(), static_cast<int>(kKeySize),
             reinterpret_cast<const unsigned char*>(password.data()),
             password.size(), out.data(), &size) == nullptr ||
        size != out.size()) {
      throw Failure(kExitCrypto, "the crypto library's HMAC failed");
    }
    return out;
  }

 private:
  static constexpr size_t kKeySize = 32;
  Secret key_;
};

// zxcvbn's score from its entropy: guesses = 2^bits, and the score is 0
// below 10^3 guesses, then one more at 10^6, 10^8 and 10^10.
int score_of(double bits) {
  double log10_guesses = bits * log10(2.0);
  const double thresholds[] = {3, 6, 8, 10};
  int score = 0;
  while (score < 4 && log10_guesses >= thresholds[score]) {
    ++score;
  }
  return score;
}

// What zxcvbn is given of one entry: its password, and its own texts as
// words that make the password guessable. Copied out of the record, so that
// the passwords are scored on several threads once every record is read.
struct Scored {
  size_t entry;  // in Findings::entries
  WipedString password;
  WipedString title;
  WipedString username;
  WipedString url;
};

Scored scored_of(size_t at, const kess_entry& entry) {
  auto copy = [](std::string_view text) {
    return WipedString(text.begin(), text.end());
  };
  return Scored{at, copy(text_of(entry.password)), copy(text_of(entry.title)),
                copy(text_of(entry.username)), copy(text_of(entry.url))};
}

double entropy_of(const Scored& scored) {
  // The password with its NUL, in wiped memory.
  Secret password(scored.password.size() + 1);
  password.append(scored.password);
  std::vector<const char*> words;
  for (const WipedString* text :
       {&scored.title, &scored.username, &scored.url}) {
    if (!text->empty()) {
      words.push_back(text->c_str());
    }
  }
  words.push_back(nullptr);
  return ZxcvbnMatch(password.c_str(), words.data(), nullptr);
}

// zxcvbn takes milliseconds a password, most of check's time on a big
// vault; its matching keeps no state between calls, so the passwords are
// scored on several threads.
std::vector<double> entropies_of(const WipedVector<Scored>& scored) {
  constexpr size_t kBatch = 16;
  constexpr size_t kPerThread = 64;
  constexpr size_t kMaxThreads = 8;
  std::vector<double> bits(scored.size());
  Progress progress("scoring", scored.size(), "passwords");
  run_in_batches(
      scored.size(), kBatch, kPerThread, kMaxThreads,
      [&]() -> BatchWork {
        return [&](size_t first, size_t end) {
          for (size_t i = first; i < end; ++i) {
            bits[i] = entropy_of(scored[i]);
          }
        };
      },
      [&](size_t handed_out) { progress.update(handed_out); });
  return bits;
}

}  // namespace

int password_score(const Secret& password) {
  Secret terminated(password.size() + 1);
  terminated.append(password.view());
  return score_of(ZxcvbnMatch(terminated.c_str(), nullptr, nullptr));
}

namespace {

// How often |password| was seen in |breaches|. Its SHA-1 is as good as the
// password to anyone with the list, and is wiped as soon as it is looked up.
std::optional<uint64_t> breach_count(const BreachList& breaches,
                                     std::string_view password) {
  Sha1 hash{};
  unsigned int size = 0;
  if (EVP_Digest(password.data(), password.size(), hash.data(), &size,
                 EVP_sha1(), nullptr) != 1 ||
      size != hash.size()) {
    throw Failure(kExitCrypto, "the crypto library's SHA-1 failed");
  }
  std::optional<uint64_t> count;
  try {
    count = breaches.count_of(hash);
  } catch (...) {
    wipe_secret(hash.data(), hash.size());
    throw;
  }
  wipe_secret(hash.data(), hash.size());
  return count;
}

Findings find(const Vault& vault, int64_t days, int64_t now,
              const BreachList* breaches) {
  Findings found;
  PasswordMarker marker;
  WipedVector<PasswordMark> marks;  // one for each of found.entries
  WipedVector<Scored> scored;
  {
    RecordReader records(vault);
    found.ids.reserve(records.size());
    Progress progress("checking", records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      progress.update(i);
      const kess_entry& entry = records[i];
      std::string_view id = text_of(entry.id);
      found.ids.emplace_back(id.begin(), id.end());
      if (text_of(entry.password).empty()) {
        continue;
      }
      // The history is newest first, so the first match is the latest time
      // the password was given up.
      RichBox rich = read_rich(entry);
      if (rich->trashed != 0) {
        ++found.in_trash;
        continue;
      }
      size_t at = found.entries.size();
      std::string_view title = text_of(entry.title);
      found.entries.push_back(Checked{WipedString(id.begin(), id.end()),
                                      WipedString(title.begin(), title.end()),
                                      entry.modified});
      marks.push_back(marker.mark(text_of(entry.password)));
      for (const EarlierVersion& old : rich->history) {
        if (std::string_view(old.password) == text_of(entry.password)) {
          found.repeated.push_back({at, old.changed});
          break;
        }
      }
      scored.push_back(scored_of(at, entry));
      if (breaches != nullptr) {
        if (std::optional<uint64_t> count =
                breach_count(*breaches, text_of(entry.password))) {
          found.breached.push_back({at, *count});
        }
      }
      int64_t age = (now - entry.modified) / 86400;
      if (entry.modified < now && age > days) {
        found.old.push_back({at, age});
      }
    }
  }
  std::vector<double> bits = entropies_of(scored);
  for (size_t k = 0; k < scored.size(); ++k) {
    int score = score_of(bits[k]);
    if (score < kWeakBelowScore) {
      found.weak.push_back({scored[k].entry, score, bits[k]});
    }
  }
  for (const WipedString& id : found.ids) {
    found.all_ids.emplace_back(id);
  }
  found.checked = found.entries.size();
  // Equal passwords next to each other; each group in vault order.
  std::vector<size_t> sorted(found.entries.size());
  std::iota(sorted.begin(), sorted.end(), size_t{0});
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](size_t a, size_t b) { return marks[a] < marks[b]; });
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i + 1;
    while (j < sorted.size() && marks[sorted[j]] == marks[sorted[i]]) {
      ++j;
    }
    if (j - i > 1) {
      found.reused.emplace_back(sorted.begin() + i, sorted.begin() + j);
    }
    i = j;
  }
  // Groups in the order of their first entry in the vault.
  std::sort(found.reused.begin(), found.reused.end(),
            [](const auto& a, const auto& b) { return a[0] < b[0]; });
  return found;
}

std::string shown(const Checked& entry, size_t id_length) {
  return for_terminal(std::string_view(entry.id).substr(0, id_length)) + "  " +
         for_terminal(entry.title);
}

void print_text(const Findings& found, int64_t days, size_t id_length,
                bool breaches) {
  if (found.empty()) {
    std::cout << (breaches ? "no weak, reused, old or breached passwords"
                           : "no weak, reused or old passwords")
              << " among " << found.checked << " checked\n";
  }
  if (!found.breached.empty()) {
    std::cout << "passwords in the breach list:\n";
    for (const Breached& breached : found.breached) {
      std::cout << "  " << shown(found.entries[breached.entry], id_length)
                << "  (seen " << breached.count
                << (breached.count == 1 ? " time" : " times") << ")\n";
    }
  }
  if (!found.weak.empty()) {
    std::cout << "weak passwords (zxcvbn score below " << kWeakBelowScore
              << " of 4):\n";
    for (const Weak& weak : found.weak) {
      char bits[32];
      snprintf(bits, sizeof bits, "%.1f", weak.bits);
      std::cout << "  " << shown(found.entries[weak.entry], id_length)
                << "  (score " << weak.score << ", " << bits << " bits)\n";
    }
  }
  if (!found.reused.empty()) {
    std::cout << "passwords used by more than one entry:\n";
    for (const auto& group : found.reused) {
      std::cout << "  ";
      for (size_t i = 0; i < group.size(); ++i) {
        std::cout << (i == 0 ? "" : ", ")
                  << shown(found.entries[group[i]], id_length);
      }
      std::cout << '\n';
    }
  }
  if (!found.repeated.empty()) {
    std::cout << "passwords the same entry had before (in its history):\n";
    for (const Repeated& repeated : found.repeated) {
      std::cout << "  " << shown(found.entries[repeated.entry], id_length)
                << "  (its password until " << local_time(repeated.until)
                << ")\n";
    }
  }
  if (!found.old.empty()) {
    std::cout << "unchanged for more than " << days
              << " days (by the entry's last change):\n";
    for (const Old& old : found.old) {
      const Checked& entry = found.entries[old.entry];
      std::cout << "  " << shown(entry, id_length) << "  (last changed "
                << local_time(entry.modified) << ", " << old.days
                << " days ago)\n";
    }
  }
  if (found.in_trash > 0) {
    std::cout << found.in_trash << (found.in_trash == 1 ? " entry" : " entries")
              << " in the trash not checked (kess trash lists them)\n";
  }
}

Json named(const Checked& entry) {
  return {{"id", std::string(std::string_view(entry.id))},
          {"title", std::string(std::string_view(entry.title))}};
}

void print_json(const Findings& found, int64_t days, bool breaches) {
  Json json;
  json["checked"] = found.checked;
  json["in_trash"] = found.in_trash;
  json["days"] = days;
  json["weak_below_score"] = kWeakBelowScore;
  Json weak = Json::array();
  for (const Weak& item : found.weak) {
    Json entry = named(found.entries[item.entry]);
    entry["score"] = item.score;
    entry["entropy_bits"] = round(item.bits * 10) / 10;
    weak.push_back(entry);
  }
  json["weak"] = weak;
  Json reused = Json::array();
  for (const auto& group : found.reused) {
    Json entries = Json::array();
    for (size_t entry : group) {
      entries.push_back(named(found.entries[entry]));
    }
    reused.push_back(entries);
  }
  json["reused"] = reused;
  Json repeated = Json::array();
  for (const Repeated& item : found.repeated) {
    Json entry = named(found.entries[item.entry]);
    entry["until"] = iso_time(item.until);
    repeated.push_back(entry);
  }
  json["from_history"] = repeated;
  Json old = Json::array();
  for (const Old& item : found.old) {
    Json entry = named(found.entries[item.entry]);
    entry["modified"] = iso_time(found.entries[item.entry].modified);
    entry["days"] = item.days;
    old.push_back(entry);
  }
  json["old"] = old;
  if (breaches) {
    Json breached = Json::array();
    for (const Breached& item : found.breached) {
      Json entry = named(found.entries[item.entry]);
      entry["count"] = item.count;
      breached.push_back(entry);
    }
    json["breached"] = breached;
  }
  std::cout << json_for_terminal(
                   json.dump(2, ' ', false, Json::error_handler_t::replace))
            << '\n';
}

}  // namespace

CommandRun add_check(CommandSetup& command) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* check = command.app;
  add_vault(command, options->vault);
  check
      ->add_option("--days", options->max_age_days,
                   "old: unchanged for more than N days, by the entry's last "
                   "change (default " +
                       std::to_string(kDefaultMaxAgeDays) + ")")
      ->type_name("N")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 40));
  check
      ->add_option("--breaches", options->breaches,
                   "also look up each password's SHA-1 in FILE, a sorted "
                   "list of HASH:COUNT lines (the breached-passwords corpus)")
      ->type_name("FILE");
  add_json(command, options->json);
  add_master_password(command, options->vault);
  return [options] { run_check(*options); };
}

void run_check(const CheckOptions& options) {
  check_vault_readable(options.vault.vault);
  std::optional<BreachList> breaches;
  if (!options.breaches.empty()) {
    breaches.emplace(options.breaches);
  }
  const bool with_breaches = breaches.has_value();
  VaultHandle vault = open_for(options.vault);
  Findings found = find(*vault, options.max_age_days, kess_current_timestamp(),
                        with_breaches ? &*breaches : nullptr);
  vault.reset();
  if (options.json) {
    print_json(found, options.max_age_days, with_breaches);
  } else {
    print_text(found, options.max_age_days, short_id_length(found.all_ids),
               with_breaches);
  }
  flush_stdout();
  if (!found.empty()) {
    throw Failure(
        kExitFindings,
        std::to_string(found.weak.size()) + " weak, " +
            std::to_string(found.reused.size()) + " reused (groups), " +
            std::to_string(found.old.size()) + " old, " +
            std::to_string(found.repeated.size()) + " from their own history" +
            (with_breaches ? ", " + std::to_string(found.breached.size()) +
                                 " in the breach list"
                           : "") +
            "; change those passwords");
  }
}

}  // namespace kess_cli
