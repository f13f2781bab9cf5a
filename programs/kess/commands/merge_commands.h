// The commands that bring copies of one vault together: merge, and the two
// drivers through which git diffs and merges vault files.
#ifndef KESS_PROGRAMS_KESS_MERGE_COMMANDS_H_
#define KESS_PROGRAMS_KESS_MERGE_COMMANDS_H_

#include <string>

#include "secrets/secret_input.h"

namespace kess_cli {

// The setting that names a file holding the master password, for the git
// drivers, which run without a terminal. It names a file, never the
// password.
constexpr const char* kPasswordFileVariable = "KESS_PASSWORD_FILE";

struct MergeOptions {
  std::string other;       // merge OTHER; merge-driver %B
  std::string base;        // --base; merge-driver %O (an empty file: no base)
  std::string shown_path;  // merge-driver %P, for messages
  SecretSource other_password;  // --other-password-file, -fd
  SecretSource base_password;   // --base-password-file, -fd
  bool dry_run = false;
};

struct Request;

// kess merge VAULT OTHER [--base BASE] [--dry-run] [--json]
void run_merge(const Request& request);
// kess merge-driver %O %A %B [%P]: writes the merge into %A.
void run_merge_driver(const Request& request);
// kess textconv FILE: a listing without passwords, sorted by id.
void run_textconv(const Request& request);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_MERGE_COMMANDS_H_
