// The commands of kess. Each reads what it needs from a Request filled in
// by the command line, does its work through the library, saves the vault
// at once when it changed it, and throws a Failure when it cannot.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_H_
#define KESS_PROGRAMS_KESS_COMMANDS_H_

#include "kessarin.h"

#include <stdint.h>

#include <optional>
#include <string>

#include "commands/clip_command.h"
#include "commands/merge_commands.h"
#include "entries/generator.h"
#include "rich/rich_entry.h"
#include "secrets/secret_input.h"
#include "vault/vault_access.h"

namespace kess_cli {

// How long a command that changes a vault waits, by default and at most,
// for another writer to release the vault's lock.
constexpr double kDefaultWaitSeconds = 5;
constexpr double kMaxWaitSeconds = 86400;

// A text field given on the command line, from a file or a descriptor
// (--notes-file, --notes-fd: kept off the command line), or not given.
struct FieldOption {
  bool given = false;
  std::string text;
  SecretSource source;  // file or fd given: the text comes from there
};

struct Request {
  std::string vault;
  double wait_seconds = kDefaultWaitSeconds;  // --wait
  SecretSource master;                        // --password-file, --password-fd
  SecretSource new_master;      // passwd: --new-password-file, -fd
  SecretSource entry_password;  // add, edit: --entry-password-file, -fd
  bool ask_password = false;    // edit: a new entry password from the tty

  FieldOption title;
  FieldOption username;
  FieldOption url;
  FieldOption notes;
  bool generate = false;
  GeneratorOptions generator;

  std::string id;
  std::string text;          // search
  bool ignore_case = false;  // search
  bool with_notes = false;   // search --notes
  bool reveal = false;
  std::string field;  // show, search, clip: --field
  bool json = false;
  std::string csv_file;
  bool dry_run = false;            // import: check and summarise, save nothing
  int64_t max_age_days = 365;      // check --days
  bool force = false;              // export: replace an existing file
  bool unsafe_named_temp = false;  // export: a named temporary if need be
  std::string export_format = "kess";  // export --format
  bool raw_cells = false;  // export: no formula marks in the kess CSV form
  bool yes = false;        // export, rm: no question on a terminal
  unsigned clip_timeout = kDefaultClipSeconds;  // clip --timeout
  MergeOptions merge;                           // merge, merge-driver

  RichOptions rich;          // add, edit: tags, TOTP, custom fields
  std::string tag;           // ls --tag
  bool trash = false;        // ls, search, show, edit: entries in the trash too
  bool history = false;      // show --history
  bool purge = false;        // rm --purge: delete for good
  bool empty_trash = false;  // trash --empty
  double older_than_days = -1;  // trash --empty --older-than
};

// The master password of an existing vault, read after the vault is found
// readable and before any lock is taken.
Secret master_for(const Request& request);
// The vault an import adds |adding| entries to, refused when the file could
// not hold them all: read without a lock for --dry-run, else through
// |writer|, which the caller commits.
VaultHandle open_for_import(const Request& request, size_t adding,
                            std::optional<VaultWriter>& writer);

// The vault of |request|, opened for reading with its master password.
VaultHandle open_for(const Request& request);

void run_init(const Request& request);
void run_add(const Request& request);
void run_ls(const Request& request);
void run_search(const Request& request);
void run_show(const Request& request);
void run_edit(const Request& request);
void run_rm(const Request& request);
void run_gen(const Request& request);
void run_passwd(const Request& request);
void run_import(const Request& request);
void run_export(const Request& request);
// Gives each entry whose id an earlier entry holds a fresh id of its own.
void run_doctor(const Request& request);
// rich_commands.cc
void run_totp(const Request& request);
void run_restore(const Request& request);
void run_trash(const Request& request);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_H_
