// kess check: the passwords of a vault that want changing, found without
// showing any of them. A password is weak when zxcvbn scores it below 3 of
// 4 (fewer than 10^8 guesses, counted with the entry's title, user name and
// url as known words); reused when another entry has the same bytes; old
// when the entry's `modified` is more than the given days ago (the record
// keeps no separate time of the password's last change); repeated when the
// entry's own password history holds the same bytes. Entries without a
// password (secure notes) are not checked, nor those in the trash: they
// are counted apart, since nobody logs in with them until restored. With a
// breach list (formats/breach_list.h), breached when the list holds the
// password's SHA-1.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_CHECK_H_
#define KESS_PROGRAMS_KESS_COMMANDS_CHECK_H_

#include <stdint.h>

#include <string>

#include "cli/options.h"
#include "secrets/secret.h"

namespace kess_cli {

constexpr int64_t kDefaultMaxAgeDays = 365;
constexpr int kWeakBelowScore = 3;

struct CheckOptions {
  VaultOptions vault;
  int64_t max_age_days = kDefaultMaxAgeDays;  // --days
  std::string breaches;                       // --breaches FILE; "": none
  bool json = false;
};

// zxcvbn's score (0 to 4) of |password|, with no known words.
int password_score(const Secret& password);

CommandRun add_check(CommandSetup& command);
// kess check VAULT [--days N] [--json]: exits 0 when nothing is found,
// kExitFindings otherwise.
void run_check(const CheckOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_CHECK_H_
