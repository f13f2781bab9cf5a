/*
 * Adds the command-line options that several commands have in common and works out the vault and
 * the password source that the line left open. The add_ functions run before the parse and bind
 * options to fields of the caller's structs by reference, so those structs have to stay where they
 * are until the parse is over. What has to be finished afterwards is left in CommandSetup as
 * pointers to options, fields and password sources. Some of these functions build on others: an
 * exclusion by name needs the named option on the command already, and
 * add_allow_readable_password_file needs CommandSetup::vault set.
 */
#include "cli/options.h"

#include "kessarin.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config_file.h"
#include "cli/errors.h"
#include "output/render.h"

#include <CLI/CLI.hpp>

namespace kess_cli {

// |prefix| has to be the one that add_secret_source gets for the same source, or messages name
// options that do not exist: "password" gives "--password-file or --password-fd".
SecretSource named_source(const char* what, const std::string& prefix) {
  SecretSource source;
  source.what = what;
  source.options = "--" + prefix + "-file or --" + prefix + "-fd";
  return source;
}

// An option on the command line wins over the variable. Descriptor 0 is a real choice, so the test
// is for fd at or above 0, and a variable set to nothing counts as unset.
SecretSource master_source(const SecretSource& given) {
  if (!given.file.empty() || given.fd >= 0) {
    return given;
  }
  const char* file = getenv(kMasterPasswordFileVariable);
  if (file == nullptr || file[0] == '\0') {
    return given;
  }
  SecretSource from_setting = given;
  from_setting.file = file;
  from_setting.what += std::string(" (") + kMasterPasswordFileVariable + ")";
  return from_setting;
}

// Walks the words from args[1] while they are shared options, and stops at the first that is not.
// For "kess --wait 5 ls V" it takes "--wait" and "5", stops at "ls" with i = 3, and returns "kess
// ls --wait 5 V". The moved words keep their order, and a line with none to move comes back
// unchanged.
std::vector<std::string> shared_options_after_command(int argc, char** argv) {
  struct Shared {
    std::string_view name;
    bool takes_value;
  };
  constexpr Shared kShared[] = {{"--password-file", true},
                                {"--password-fd", true},
                                {"--wait", true},
                                {"--vault", true},
                                {"--allow-readable-password-file", false}};
  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> moved;
  size_t i = 1;
  while (i < args.size()) {
    std::string_view arg = args[i];
    const Shared* found = nullptr;
    for (const Shared& shared : kShared) {
      // The "=" has to follow the name directly: "--vault=V" is --vault with its value, while a
      // longer option that merely begins with "--vault" is not taken. The size test comes first,
      // so the index stays inside the word.
      if (arg == shared.name ||
          (shared.takes_value && arg.starts_with(shared.name) &&
           arg.size() > shared.name.size() && arg[shared.name.size()] == '=')) {
        found = &shared;
      }
    }
    if (found == nullptr) {
      break;
    }
    size_t count = found->takes_value && arg == found->name ? 2 : 1;
    // A line that ends in "--wait" has one word left where two are expected; without the bound,
    // the copy below would run past the end of |args|.
    count = std::min(count, args.size() - i);
    moved.insert(moved.end(), args.begin() + static_cast<long>(i),
                 args.begin() + static_cast<long>(i + count));
    i += count;
  }
  // Only when a command follows; otherwise the parser reports the line as
  // it was given.
  if (moved.empty() || i >= args.size() || args[i].starts_with("-")) {
    return args;
  }
  std::vector<std::string> result = {args[0], args[i]};
  result.insert(result.end(), moved.begin(), moved.end());
  result.insert(result.end(), args.begin() + static_cast<long>(i + 1),
                args.end());
  return result;
}

void add_vault(CommandSetup& command, VaultOptions& options) {
  command.vault = &options;
  // The check reads the flag through a pointer at parse time, because its value may change after
  // this function returns. |command| therefore has to keep its address until the parse is done.
  const bool* positional = &command.vault_positional;
  // A positional that its check refuses goes to the next one: VAULT takes
  // none when the command table found it left out.
  command.app->validate_positionals();
  command.vault_argument =
      command.app
          ->add_option("VAULT", options.vault,
                       "the vault file; without it, or --vault, the vault "
                       "is KESS_VAULT's, else the vault of kess config, "
                       "else ~/.local/share/kess/vault.kess")
          ->type_name("")
          ->check(CLI::Validator(
              [positional](const std::string&) {
                // An empty string accepts the word and any other text refuses it; a refused word
                // is then offered to the next positional, such as ENTRY.
                return *positional ? std::string()
                                   : std::string("a positional after VAULT");
              },
              ""));
  command.vault_option =
      command.app
          ->add_option("--vault", options.vault,
                       "the vault file, in place of VAULT: every positional "
                       "is then the command's own")
          ->type_name("PATH");
  command.app->add_flag("--no-agent", options.no_agent,
                        "ask for the master password even when the agent "
                        "holds the vault (also KESS_NO_AGENT=1)");
  add_quiet(command, options);
}

// The first setting found wins, and |vault| and |vault_from| are set together so that messages
// name the right origin. Anything already in |vault| is overwritten, so this is for a command line
// that named no vault.
void choose_vault(VaultOptions& options) {
  const char* variable = getenv(kVaultVariable);
  if (variable != nullptr && variable[0] != '\0') {
    options.vault = variable;
    options.vault_from = kVaultVariable;
    return;
  }
  ConfigFile config = ConfigFile::read(config_file_path());
  if (std::optional<std::string> set = config.get(kVaultKey)) {
    std::string where = for_terminal(config.path()) + ":" +
                        std::to_string(config.line_of(kVaultKey));
    options.vault = expand_home(*set);
    // The test follows expand_home, so "~/v.kess" passes once expanded, while "v.kess" is refused:
    // a relative path would mean a different file in each folder kess is run from.
    if (!options.vault.starts_with("/")) {
      throw Failure(kExitUsage, where +
                                    ": the vault is a path from / or ~/, not " +
                                    for_terminal(*set) +
                                    " (kess config set vault PATH writes one)");
    }
    options.vault_from = "set in " + where;
    return;
  }
  options.vault = default_vault_path();
  options.vault_from = "the default vault";
}

std::string vault_origin(const VaultOptions& options) {
  return options.vault_from.empty() ? "" : " (" + options.vault_from + ")";
}

void add_quiet(CommandSetup& command, VaultOptions& options) {
  command.vault = &options;
  command.app->add_flag("--quiet", options.quiet,
                        "show no progress line on the terminal while "
                        "long work runs");
}

void add_id(CommandSetup& command, std::string& id) {
  command.app
      ->add_option("ENTRY", id, "the entry's id, a prefix of it, or its title")
      ->required()
      ->type_name("");
}

// |source| is filled in by the parse and also goes into command.secrets as a pointer, so settings
// meant for all password sources can reach it later; it has to outlive both.
void add_secret_source(CommandSetup& command, SecretSource& source,
                       const std::string& prefix, const std::string& what) {
  CLI::Option* file =
      command.app
          ->add_option("--" + prefix + "-file", source.file,
                       "read the " + what + " from the first line of FILE")
          ->type_name("FILE");
  CLI::Option* fd =
      command.app
          ->add_option("--" + prefix + "-fd", source.fd,
                       "read the " + what + " from descriptor N, one line")
          ->type_name("N")
          ->check(CLI::NonNegativeNumber);
  file->excludes(fd);
  command.secrets.push_back(&source);
}

void add_master_password(CommandSetup& command, VaultOptions& options,
                         const std::string& what) {
  command.vault = &options;
  add_secret_source(command, options.master, "password", what);
}

// CLI::Range alone lets a NaN through, since it fails no comparison; it is
// refused here with the message of any other value out of range.
CLI::Validator finite_range(double min, double max) {
  CLI::Range range(min, max);
  std::string refusal =
      " not in range " + std::to_string(min) + " to " + std::to_string(max);
  // |range| and |refusal| are captured by copy because the validator is run after this function
  // has returned.
  return CLI::Validator(
      [range, refusal](std::string& input) {
        double value = 0;
        // Text that is no number does not convert and goes on to CLI::Range, as does an ordinary
        // number; a converted NaN is what stops here.
        if (CLI::detail::lexical_cast(input, value) && std::isnan(value)) {
          return "Value " + input + refusal;
        }
        return range(input);
      },
      range.get_description());
}

void add_wait(CommandSetup& command, VaultOptions& options) {
  command.wait =
      command.app
          ->add_option(
              "--wait", options.wait_seconds,
              "wait up to SECONDS for another writer of the vault "
              "(default " +
                  std::to_string(static_cast<int>(kDefaultWaitSeconds)) +
                  "; 0 tries once)")
          ->type_name("SECONDS")
          ->check(finite_range(0.0, kMaxWaitSeconds));
  command.vault = &options;
}

void add_json(CommandSetup& command, bool& json) {
  command.app->add_flag("--json", json, "print JSON for programs");
}

// Builds two groups that cannot be mixed: the options in |characters| shape a password drawn
// character by character, the others a passphrase. All are returned together, so a caller can put
// one more condition on the whole set.
std::vector<CLI::Option*> add_generator_options(CommandSetup& setup,
                                                GeneratorOptions& options) {
  CLI::App* command = setup.app;
  std::vector<CLI::Option*> characters;
  characters.push_back(
      command
          ->add_option("--length", options.length,
                       "characters in the password (default " +
                           std::to_string(kDefaultPasswordLength) +
                           "; at most " +
                           std::to_string(kMaxEntryPasswordLength) +
                           ", the most an entry holds)")
          ->type_name("N")
          ->check(CLI::Range(static_cast<uint32_t>(KESS_PASSWORD_MIN_LENGTH),
                             kMaxEntryPasswordLength)));
  // The switches say "no" while the fields say "yes", so a callback clears the field. It holds a
  // reference to |options|, which has to be alive at the parse.
  characters.push_back(command->add_flag_callback(
      "--no-upper", [&options] { options.upper = false; },
      "no upper-case letters"));
  characters.push_back(command->add_flag_callback(
      "--no-lower", [&options] { options.lower = false; },
      "no lower-case letters"));
  characters.push_back(command->add_flag_callback(
      "--no-digits", [&options] { options.digits = false; }, "no digits"));
  characters.push_back(command->add_flag_callback(
      "--no-symbols", [&options] { options.symbols = false; },
      "no symbols (!@#$%^&*()-_=+[]{}|;:,.<>?)"));
  characters.push_back(command->add_flag("--every-class", options.every_class,
                                         "draw again until every selected "
                                         "class occurs"));
  characters.push_back(command->add_flag(
      "--exclude-similar", options.exclude_similar,
      std::string("leave out the look-alikes ") + kSimilarCharacters +
          " (zero, capital O, small o, one, small L, capital I, small i, "
          "vertical bar)"));
  characters.push_back(command
                           ->add_option("--exclude", options.exclude,
                                        "leave out every character of CHARS")
                           ->type_name("CHARS"));

  CLI::Option* words =
      command
          ->add_option("--words", options.words,
                       "a passphrase of N words from the EFF long list "
                       "(7776 words, 12.9 bits each) in place of a password; "
                       "at most 1023 bytes in all")
          ->type_name("N")
          ->check(CLI::Range(1u, kMaxEntryPasswordLength));
  CLI::Option* separator =
      command
          ->add_option("--separator", options.separator,
                       std::string("text between the words (default \"") +
                           kDefaultSeparator + "\")")
          ->type_name("S")
          ->needs(words);
  CLI::Option* capitalize =
      command
          ->add_flag("--capitalize", options.capitalize,
                     "begin every word with a capital letter")
          ->needs(words);
  // This makes "--words 6 --length 20" a parse error rather than leaving one of the two without
  // effect.
  for (CLI::Option* option : characters) {
    words->excludes(option);
  }
  std::vector<CLI::Option*> added = characters;
  added.insert(added.end(), {words, separator, capitalize});
  return added;
}

// Each row of the table becomes --NAME, and where |off_the_command_line| is true also --NAME-file
// and --NAME-fd. The options of one field are all paired with that field in setup.given, so
// whichever is used can mark it as given: title has one pair, the others three, ten in all.
void add_text_fields(CommandSetup& setup, TextFields& fields,
                     bool title_required) {
  CLI::App* command = setup.app;
  struct TextOption {
    const char* name;
    FieldOption* field;
    const char* help;
    bool off_the_command_line;  // also --NAME-file and --NAME-fd
  };
  const TextOption text_options[] = {
      {"title", &fields.title, "title (at most 255 bytes)", false},
      {"username", &fields.username, "user name (at most 255 bytes)", true},
      {"url", &fields.url, "URL (at most 1023 bytes)", true},
      {"notes", &fields.notes, "notes (at most 4095 bytes)", true},
  };
  for (const TextOption& text : text_options) {
    std::string name = std::string("--") + text.name;
    CLI::Option* option = command->add_option(name, text.field->text, text.help)
                              ->type_name("TEXT");
    setup.given.emplace_back(option, text.field);
    if (title_required && text.field == &fields.title) {
      option->required();
    }
    if (!text.off_the_command_line) {
      continue;
    }
    SecretSource& source = text.field->source;
    source.what = text.name;
    CLI::Option* file =
        command
            ->add_option(name + "-file", source.file,
                         std::string("read the ") + text.name +
                             " from FILE, all of it (one newline at the "
                             "end dropped)")
            ->type_name("FILE");
    CLI::Option* fd =
        command
            ->add_option(name + "-fd", source.fd,
                         std::string("read the ") + text.name +
                             " from descriptor N to its end, after the "
                             "passwords")
            ->type_name("N")
            ->check(CLI::NonNegativeNumber);
    option->excludes(file)->excludes(fd);
    file->excludes(fd);
    setup.given.emplace_back(file, text.field);
    setup.given.emplace_back(fd, text.field);
    // The text sources join the passwords' here, so --allow-readable-password-file and --wait's
    // bound on a FIFO apply to them as well.
    setup.secrets.push_back(&source);
  }
}

void add_rich_options(CommandSetup& setup, RichOptions& rich, bool edit) {
  CLI::App* command = setup.app;
  rich.totp = named_source("TOTP secret", "totp");
  rich.secret = named_source("custom field value", "secret");
  command->add_option("--tag", rich.tags, "add tag T (repeatable)")
      ->type_name("T")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* totp = command->add_flag(
      "--totp", rich.totp_prompt,
      "ask for a TOTP secret (base32 or otpauth:// URI) on the terminal");
  add_secret_source(setup, rich.totp, "totp",
                    "TOTP secret (base32 or otpauth:// URI)");
  // An exclusion by name looks the option up at once and CLI11 throws if it is absent, so
  // add_secret_source has to come first.
  totp->excludes("--totp-file")->excludes("--totp-fd");
  command->add_option("--set", rich.set, "set custom field NAME (repeatable)")
      ->type_name("NAME=VALUE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command
      ->add_option("--set-secret", rich.set_secret,
                   "set secret custom field NAME; its value is asked, or "
                   "read from --secret-file/-fd (repeatable)")
      ->type_name("NAME")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  add_secret_source(setup, rich.secret, "secret",
                    "values of --set-secret, one line each");
  if (!edit) {
    return;
  }
  command->add_option("--untag", rich.untags, "remove tag T (repeatable)")
      ->type_name("T")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // Excludes the three ways to give a TOTP secret, so one edit cannot both set and remove it.
  command->add_flag("--no-totp", rich.clear_totp, "remove the TOTP secret")
      ->excludes(totp)
      ->excludes("--totp-file")
      ->excludes("--totp-fd");
  command->add_option("--unset", rich.unset, "remove custom field NAME")
      ->type_name("NAME")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void add_trash_flag(CommandSetup& command, bool& trash) {
  command.app->add_flag("--trash", trash, "only the entries in the trash");
}

// Needs add_trash_flag on the same command beforehand, because --trash is looked up by name.
void add_all_flag(CommandSetup& command, bool& all) {
  command.app
      ->add_flag("--all", all,
                 "the live entries and those in the trash, which a column "
                 "marks")
      ->excludes("--trash");
}

// Shares the name --trash with add_trash_flag, and CLI11 refuses a second option of one name, so a
// command takes one of the two functions.
void add_trash_lookup_flag(CommandSetup& command, bool& trash) {
  command.app->add_flag("--trash", trash,
                        "look the entry up among those in the trash");
}

// Writes through command.vault, so add_vault, add_quiet, add_wait or add_master_password has to
// have set it before this is called.
void add_allow_readable_password_file(CommandSetup& command) {
  command.app->add_flag("--allow-readable-password-file",
                        command.vault->allow_readable_password_file,
                        "use password files that others may read or that "
                        "another user owns (refused otherwise)");
}

}  // namespace kess_cli
