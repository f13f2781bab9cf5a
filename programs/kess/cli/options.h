// The options that several commands share, each added to a command by one
// function here, and what every command on a vault holds: the vault, --wait
// and the master password's source.
#ifndef KESS_PROGRAMS_KESS_OPTIONS_H_
#define KESS_PROGRAMS_KESS_OPTIONS_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "entries/generator.h"
#include "rich/rich_entry.h"
#include "secrets/secret_input.h"

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

namespace kess_cli {

// How long a command that changes a vault waits, by default and at most,
// for another writer to release the vault's lock.
constexpr double kDefaultWaitSeconds = 5;
constexpr double kMaxWaitSeconds = 86400;

// A source named for its prompts and messages: |what| is the password
// ("master password"), and --PREFIX-file or --PREFIX-fd give it.
SecretSource named_source(const char* what, const std::string& prefix);

// The setting that names a file holding the master password, for every
// command where neither --password-file nor --password-fd gives it. It
// names a file, never the password.
constexpr const char* kMasterPasswordFileVariable = "KESS_PASSWORD_FILE";

// The setting that names the vault of every command whose command line
// names none; before the settings file's vault.
constexpr const char* kVaultVariable = "KESS_VAULT";

// Where a vault's master password comes from: |given| when an option names
// a file or a descriptor, else the file KESS_PASSWORD_FILE names (checked
// as any password file), else the terminal.
SecretSource master_source(const SecretSource& given);

// The command line with the options that every vault command shares
// (--password-file, --password-fd, --allow-readable-password-file, --wait,
// --vault)
// moved from before the command name to just after it, so that
// "kess --password-file F ls V" reads as "kess ls --password-file F V".
std::vector<std::string> shared_options_after_command(int argc, char** argv);

// What every command on a vault shares.
struct VaultOptions {
  std::string vault;
  // Where |vault| came from when the command line did not name it
  // ("KESS_VAULT", "set in FILE:LINE", "the default vault"), for
  // messages; empty when it did.
  std::string vault_from;
  double wait_seconds = kDefaultWaitSeconds;  // --wait
  SecretSource master = named_source("master password", "password");
  // Its master password, and every other password the command reads, may
  // come from a file that others may read: the command table sets that in
  // each source after the parse.
  bool allow_readable_password_file = false;
  bool quiet = false;  // --quiet: no progress line
  // --no-agent: the master password is asked for even when an agent holds
  // the vault.
  bool no_agent = false;
};

// A text field given on the command line, from a file or a descriptor
// (--notes-file, --notes-fd: kept off the command line), or not given.
struct FieldOption {
  bool given = false;
  std::string text;
  SecretSource source;  // file or fd given: the text comes from there
};

// The text fields of add and edit.
struct TextFields {
  FieldOption title;
  FieldOption username;
  FieldOption url;
  FieldOption notes;
};

// What runs a command once the command line is parsed.
using CommandRun = std::function<void()>;

// One command while its options are added: its sub-app, and what the
// command table finishes after the parse for the command that was given.
struct CommandSetup {
  CLI::App* app = nullptr;
  // Every password the command may read, for the settings that apply to
  // all of them: --allow-readable-password-file, and --wait, which also
  // bounds the wait for a FIFO's writer.
  std::vector<SecretSource*> secrets;
  VaultOptions* vault = nullptr;  // null: the command reads no vault
  // VAULT and --vault (add_vault); null: the command names no vault.
  CLI::Option* vault_argument = nullptr;
  CLI::Option* vault_option = nullptr;
  // Whether the first positional is taken for VAULT: the command table
  // decides before the parse (see add_vault).
  bool vault_positional = true;
  // COMMAND (run) takes any number of words after "--": only a positional
  // before "--" can be VAULT.
  bool vault_before_dashes = false;
  // kess init: a vault chosen by default need not be there yet.
  bool creates_vault = false;
  CLI::Option* wait = nullptr;  // null: the command has no --wait
  // Text options that may be given or not: their presence is read after
  // the parse, since an empty value is a value (it clears the field).
  std::vector<std::pair<CLI::Option*, FieldOption*>> given;
};

// VAULT, --vault and --quiet (add_quiet). VAULT may be left out: the first
// positional is VAULT only when --vault is not given and the command line
// has every positional the command takes (for run, a positional before
// "--"); otherwise the positionals are the command's others and the vault
// is the one choose_vault finds. The count alone decides, never whether a
// file of that name exists, so an entry's title is never read as a vault.
void add_vault(CommandSetup& command, VaultOptions& options);
// The vault of a command whose command line named none: KESS_VAULT, else
// the settings file's vault, else the default vault's path.
void choose_vault(VaultOptions& options);
// Where the vault of |options| came from, for a message: "" when the
// command line named it, else " (KESS_VAULT)" and the like.
std::string vault_origin(const VaultOptions& options);
// --quiet: long work shows no progress line on the terminal.
void add_quiet(CommandSetup& command, VaultOptions& options);
void add_id(CommandSetup& command, std::string& id);
// Every command that changes a vault holds the vault's lock while it works;
// --wait says how long it waits for another writer to let go.
void add_wait(CommandSetup& command, VaultOptions& options);
void add_json(CommandSetup& command, bool& json);

// --PREFIX-file and --PREFIX-fd, which exclude each other; |what| is the
// password in their help.
void add_secret_source(CommandSetup& command, SecretSource& source,
                       const std::string& prefix, const std::string& what);
// --password-file and --password-fd for the master password of |options|.
void add_master_password(CommandSetup& command, VaultOptions& options,
                         const std::string& what = "master password");

// A number in [min, max], a NaN refused as out of range.
CLI::Validator finite_range(double min, double max);

// --length, the class switches and the passphrase options of the
// generator; add and edit make each of them need --generate.
std::vector<CLI::Option*> add_generator_options(CommandSetup& command,
                                                GeneratorOptions& options);
// --title, --username, --url and --notes, the last three also as --NAME-file
// and --NAME-fd.
void add_text_fields(CommandSetup& command, TextFields& fields,
                     bool title_required);
// The rich-data options of add and edit: tags, a TOTP secret, custom
// fields; |edit| adds the ones that remove.
void add_rich_options(CommandSetup& command, RichOptions& rich, bool edit);

// --trash and --all of the listings: the entries in the trash only, as
// --trash means on every command, or all of them.
void add_trash_flag(CommandSetup& command, bool& trash);
void add_all_flag(CommandSetup& command, bool& all);
// --trash of the commands that take an ENTRY: it is looked up among the
// live entries, or with --trash among those in the trash only.
void add_trash_lookup_flag(CommandSetup& command, bool& trash);

// --allow-readable-password-file, for a command that reads its master
// password from a file.
void add_allow_readable_password_file(CommandSetup& command);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_OPTIONS_H_
