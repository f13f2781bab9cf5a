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

// Where a vault's master password comes from: |given| when an option names
// a file or a descriptor, else the file KESS_PASSWORD_FILE names (checked
// as any password file), else the terminal.
SecretSource master_source(const SecretSource& given);

// The command line with the options that every vault command shares
// (--password-file, --password-fd, --allow-readable-password-file, --wait)
// moved from before the command name to just after it, so that
// "kess --password-file F ls V" reads as "kess ls --password-file F V".
std::vector<std::string> shared_options_after_command(int argc, char** argv);

// What every command on a vault shares.
struct VaultOptions {
  std::string vault;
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
  CLI::Option* wait = nullptr;    // null: the command has no --wait
  // Text options that may be given or not: their presence is read after
  // the parse, since an empty value is a value (it clears the field).
  std::vector<std::pair<CLI::Option*, FieldOption*>> given;
};

// VAULT, and --quiet (add_quiet).
void add_vault(CommandSetup& command, VaultOptions& options);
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
