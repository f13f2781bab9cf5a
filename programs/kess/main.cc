// kess: a command-line password manager on the kessarin library.
//
//   kess COMMAND VAULT [options]
//
// This file holds the command line only: what each command accepts, and how
// a failure becomes a message and an exit code. The work is in commands.cc.
#include "kessarin.h"

#include <locale.h>
#include <signal.h>
#include <stdio.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cli/errors.h"
#include "commands/commands.h"
#include "commands/shell_completion.h"
#include "commands/strength_check.h"
#include "formats/csv_export.h"
#include "output/render.h"
#include "secrets/secret.h"

#include <CLI/CLI.hpp>

namespace {

using kess_cli::Request;

constexpr const char* kFooter =
    R"(Passwords never come from the command line or the environment. Each is
read from the terminal with echo off, or for scripts from the first line of
a file (--password-file FILE) or of an open descriptor (--password-fd N),
without its \n or \r\n; a password file that others may read is refused
(--allow-readable-password-file). Ctrl-D at a prompt cancels. One
descriptor may carry several passwords, one per line, in the order the
command asks for them. When standard input is not a terminal, add and
edit --ask-password read the entry password from it (the master password
then comes from the terminal, a file or another descriptor). A user name,
url or notes can stay off the command line too: --notes-file FILE or
--notes-fd N (and --username-, --url-) read the whole text, after the
passwords.

Wherever a command takes an ENTRY, it is tried as: the exact id; a prefix
of one id; the exact title; the title in any case. The first of these that
any entry answers decides; several entries there are refused and listed.

Exit codes: 0 ok, 1 usage or refused input, 2 no such entry, 3 file not
readable or writable or not a vault, 4 wrong master password, damaged vault
or crypto failure, 5 duplicate id (also a change to an entry whose id
another entry holds: kess doctor gives each its own), 6 out of memory, 7
text longer than its field or a full vault, 8 internal error, 9 vault busy
(another writer held its lock past --wait), 10 the vault changed since it
was read (nothing saved), 11 an ENTRY that several entries answer to, 12 no
display, no clipboard tool, or a tool that failed or did not finish in
time, 13 cancelled (end of input at a prompt, or "no" to a question), 14 no
entry matches the search, 15 a change to rich data (tags, TOTP, fields,
history, trash) in an area another program wrote or that is damaged or
newer (rm --purge still deletes such an entry), 16 check found weak, reused
or old passwords.)";

constexpr const char* kCommandFooter =
    "Passwords come from the terminal, a file or a descriptor, never from "
    "the\ncommand line; kess --help tells more and lists the exit codes.";

// Wiring of one command: its sub-app and what runs it.
struct Command {
  CLI::App* app;
  void (*run)(const Request&);
};

// Text options that may be given or not: their presence is read after the
// parse, since an empty value is a value (it clears the field).
using GivenFields =
    std::vector<std::pair<CLI::Option*, kess_cli::FieldOption*>>;

void add_vault(CLI::App* command, Request& request) {
  command->add_option("VAULT", request.vault, "the vault file")
      ->required()
      ->type_name("");
}

void add_id(CLI::App* command, Request& request) {
  command
      ->add_option("ENTRY", request.id,
                   "the entry's id, a prefix of it, or its title")
      ->required()
      ->type_name("");
}

// --PREFIX-file and --PREFIX-fd, which exclude each other.
void add_secret_source(CLI::App* command, kess_cli::SecretSource& source,
                       const std::string& prefix, const std::string& what) {
  CLI::Option* file =
      command
          ->add_option("--" + prefix + "-file", source.file,
                       "read the " + what + " from the first line of FILE")
          ->type_name("FILE");
  CLI::Option* fd =
      command
          ->add_option("--" + prefix + "-fd", source.fd,
                       "read the " + what + " from descriptor N, one line")
          ->type_name("N")
          ->check(CLI::NonNegativeNumber);
  file->excludes(fd);
}

void name_secret_source(kess_cli::SecretSource& source, const char* what,
                        const std::string& prefix) {
  source.what = what;
  source.options = "--" + prefix + "-file or --" + prefix + "-fd";
}

// A number in [min, max]. CLI::Range alone lets a NaN through, since it
// fails no comparison; it is refused here with the message of any other
// value out of range.
CLI::Validator finite_range(double min, double max) {
  CLI::Range range(min, max);
  std::string refusal =
      " not in range " + std::to_string(min) + " to " + std::to_string(max);
  return CLI::Validator(
      [range, refusal](std::string& input) {
        double value = 0;
        if (CLI::detail::lexical_cast(input, value) && std::isnan(value)) {
          return "Value " + input + refusal;
        }
        return range(input);
      },
      range.get_description());
}

// Every command that changes a vault holds the vault's lock while it works;
// --wait says how long it waits for another writer to let go.
void add_wait(CLI::App* command, Request& request) {
  command
      ->add_option(
          "--wait", request.wait_seconds,
          "wait up to SECONDS for another writer of the vault "
          "(default " +
              std::to_string(static_cast<int>(kess_cli::kDefaultWaitSeconds)) +
              "; 0 tries once)")
      ->type_name("SECONDS")
      ->check(finite_range(0.0, kess_cli::kMaxWaitSeconds));
}

void add_json(CLI::App* command, Request& request) {
  command->add_flag("--json", request.json, "print JSON for programs");
}

// --length, the class switches and the passphrase options of the
// generator; add and edit make each of them need --generate.
std::vector<CLI::Option*> add_generator_options(CLI::App* command,
                                                Request& request) {
  using kess_cli::kMaxEntryPasswordLength;
  kess_cli::GeneratorOptions& options = request.generator;
  std::vector<CLI::Option*> characters;
  characters.push_back(
      command
          ->add_option("--length", options.length,
                       "characters in the password (default " +
                           std::to_string(kess_cli::kDefaultPasswordLength) +
                           "; at most " +
                           std::to_string(kMaxEntryPasswordLength) +
                           ", the most an entry holds)")
          ->type_name("N")
          ->check(CLI::Range(static_cast<uint32_t>(KESS_PASSWORD_MIN_LENGTH),
                             kMaxEntryPasswordLength)));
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
      std::string("leave out the look-alikes ") + kess_cli::kSimilarCharacters +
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
                           kess_cli::kDefaultSeparator + "\")")
          ->type_name("S")
          ->needs(words);
  CLI::Option* capitalize =
      command
          ->add_flag("--capitalize", options.capitalize,
                     "begin every word with a capital letter")
          ->needs(words);
  for (CLI::Option* option : characters) {
    words->excludes(option);
  }
  std::vector<CLI::Option*> added = characters;
  added.insert(added.end(), {words, separator, capitalize});
  return added;
}

void add_text_fields(CLI::App* command, Request& request, GivenFields& given,
                     bool title_required) {
  struct TextOption {
    const char* name;
    kess_cli::FieldOption* field;
    const char* help;
    bool off_the_command_line;  // also --NAME-file and --NAME-fd
  };
  const TextOption text_options[] = {
      {"title", &request.title, "title (at most 255 bytes)", false},
      {"username", &request.username, "user name (at most 255 bytes)", true},
      {"url", &request.url, "URL (at most 1023 bytes)", true},
      {"notes", &request.notes, "notes (at most 4095 bytes)", true},
  };
  for (const TextOption& text : text_options) {
    std::string name = std::string("--") + text.name;
    CLI::Option* option = command->add_option(name, text.field->text, text.help)
                              ->type_name("TEXT");
    given.emplace_back(option, text.field);
    if (title_required && text.field == &request.title) {
      option->required();
    }
    if (!text.off_the_command_line) {
      continue;
    }
    kess_cli::SecretSource& source = text.field->source;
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
    given.emplace_back(file, text.field);
    given.emplace_back(fd, text.field);
  }
}

// The rich-data options of add and edit: tags, a TOTP secret, custom
// fields. Secrets among them come from a file, a descriptor or the terminal.
void add_rich_options(CLI::App* command, Request& request, bool edit) {
  kess_cli::RichOptions& rich = request.rich;
  command->add_option("--tag", rich.tags, "add tag T (repeatable)")
      ->type_name("T")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* totp = command->add_flag(
      "--totp", rich.totp_prompt,
      "ask for a TOTP secret (base32 or otpauth:// URI) on the terminal");
  add_secret_source(command, rich.totp, "totp",
                    "TOTP secret (base32 or otpauth:// URI)");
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
  add_secret_source(command, rich.secret, "secret",
                    "values of --set-secret, one line each");
  if (!edit) {
    return;
  }
  command->add_option("--untag", rich.untags, "remove tag T (repeatable)")
      ->type_name("T")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command->add_flag("--no-totp", rich.clear_totp, "remove the TOTP secret")
      ->excludes(totp)
      ->excludes("--totp-file")
      ->excludes("--totp-fd");
  command->add_option("--unset", rich.unset, "remove custom field NAME")
      ->type_name("NAME")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void add_trash_flag(CLI::App* command, Request& request) {
  command->add_flag("--trash", request.trash,
                    "include the entries in the trash");
}

// For the commands that take an ENTRY: it is looked up among the live
// entries, or with --trash among those in the trash only.
void add_trash_lookup_flag(CLI::App* command, Request& request) {
  command->add_flag("--trash", request.trash,
                    "look the entry up among those in the trash");
}

// --generate with the generator options it unlocks, and the ways of giving
// an entry password, which exclude --generate.
CLI::Option* add_entry_password(CLI::App* command, Request& request) {
  CLI::Option* generate = command->add_flag("--generate", request.generate,
                                            "generate the entry password");
  for (CLI::Option* option : add_generator_options(command, request)) {
    option->needs(generate);
  }
  add_secret_source(command, request.entry_password, "entry-password",
                    "entry password");
  command->get_option("--entry-password-file")->excludes(generate);
  command->get_option("--entry-password-fd")->excludes(generate);
  return generate;
}

// The password options of a merged vault: --other-password-file and -fd,
// or --base-password-file and -fd.
void add_merged_vault_password(CLI::App* command,
                               kess_cli::MergeOptions& merge) {
  add_secret_source(command, merge.other_password, "other-password",
                    "master password of OTHER (default: VAULT's)");
  add_secret_source(command, merge.base_password, "base-password",
                    "master password of BASE (default: OTHER's or VAULT's)");
}

// merge, and the two git drivers.
template <typename AddCommand>
void add_merge_commands(AddCommand& command, Request& request) {
  using namespace kess_cli;
  MergeOptions& merge = request.merge;
  CLI::App* merge_command = command(
      "merge", "merge OTHER into VAULT by entry id; VAULT is saved once",
      run_merge);
  add_vault(merge_command, request);
  merge_command->add_option("OTHER", merge.other, "the vault merged in")
      ->required()
      ->type_name("");
  CLI::Option* base =
      merge_command
          ->add_option("--base", merge.base,
                       "the version both came from: a deletion on one side "
                       "then counts")
          ->type_name("BASE");
  merge_command->add_flag("--dry-run", merge.dry_run,
                          "list what would happen; save nothing");
  add_wait(merge_command, request);
  add_json(merge_command, request);
  add_secret_source(merge_command, request.master, "password",
                    "master password of VAULT");
  add_merged_vault_password(merge_command, merge);
  merge_command->get_option("--base-password-file")->needs(base);
  merge_command->get_option("--base-password-fd")->needs(base);

  CLI::App* driver = command(
      "merge-driver",
      "git merge driver (%O %A %B [%P]): merges THEIRS into OURS in place",
      run_merge_driver);
  driver->add_option("BASE", merge.base, "%O: the common version, or empty")
      ->required()
      ->type_name("");
  driver->add_option("OURS", request.vault, "%A: our version; gets the merge")
      ->required()
      ->type_name("");
  driver->add_option("THEIRS", merge.other, "%B: their version")
      ->required()
      ->type_name("");
  driver->add_option("PATH", merge.shown_path, "%P: the path, for messages")
      ->type_name("");
  add_secret_source(driver, request.master, "password",
                    std::string("master password (default: the file ") +
                        kPasswordFileVariable + " names)");
  add_merged_vault_password(driver, merge);

  CLI::App* textconv =
      command("textconv",
              "git textconv driver: every entry without its password or "
              "notes, by id",
              run_textconv);
  textconv->add_option("FILE", request.vault, "the vault file")
      ->required()
      ->type_name("");
  add_secret_source(textconv, request.master, "password",
                    std::string("master password (default: the file ") +
                        kPasswordFileVariable + " names)");
}

std::vector<Command> build(CLI::App& app, Request& request,
                           GivenFields& given) {
  using namespace kess_cli;
  std::vector<Command> commands;
  auto command = [&](const char* name, const char* help,
                     void (*run)(const Request&)) {
    CLI::App* sub = app.add_subcommand(name, help);
    commands.push_back({sub, run});
    return sub;
  };

  CLI::App* init = command(
      "init", "create a new, empty vault; asks for its master password twice",
      run_init);
  add_vault(init, request);
  add_wait(init, request);
  add_secret_source(init, request.master, "password", "master password");

  CLI::App* add =
      command("add", "add an entry with a fresh id and print the id", run_add);
  add_vault(add, request);
  add_wait(add, request);
  add_text_fields(add, request, given, true);
  add_entry_password(add, request);
  add_rich_options(add, request, false);
  add_secret_source(add, request.master, "password", "master password");

  CLI::App* ls = command(
      "ls", "list id, title, username, url and last change of every entry",
      run_ls);
  add_vault(ls, request);
  add_json(ls, request);
  ls->add_option("--tag", request.tag, "only the entries tagged T")
      ->type_name("T");
  add_trash_flag(ls, request);
  add_secret_source(ls, request.master, "password", "master password");

  CLI::App* search = command(
      "search",
      "list the entries whose title, username or url contains TEXT; exit 14 "
      "when none does",
      run_search);
  add_vault(search, request);
  search->add_option("TEXT", request.text, "the text to look for")
      ->required()
      ->type_name("");
  search->add_flag("--ignore-case", request.ignore_case,
                   "match in any case (Unicode case folding)");
  CLI::Option* search_field =
      search
          ->add_option("--field", request.field,
                       "look in this field only: title, username, url or "
                       "notes")
          ->type_name("NAME")
          ->check(CLI::IsMember({"title", "username", "url", "notes"}));
  search
      ->add_flag("--notes", request.with_notes,
                 "look in the notes too, not only title, username and url")
      ->excludes(search_field);
  add_json(search, request);
  add_trash_flag(search, request);
  add_secret_source(search, request.master, "password", "master password");

  CLI::App* show = command(
      "show", "print one entry, its password masked unless --reveal", run_show);
  add_vault(show, request);
  add_id(show, request);
  show->add_flag("--reveal", request.reveal, "print the password too");
  CLI::Option* field =
      show->add_option("--field", request.field,
                       "print only this field's raw text (password "
                       "included), a custom field's value, or totp: the "
                       "current code")
          ->type_name("NAME");
  show->add_flag("--history", request.history,
                 "list the earlier passwords too");
  add_trash_lookup_flag(show, request);
  add_json(show, request);
  field->excludes(show->get_option("--json"));
  add_secret_source(show, request.master, "password", "master password");

  CLI::App* clip = command(
      "clip",
      "copy a field (the password unless --field) to the clipboard, and "
      "clear it after a while",
      run_clip);
  add_vault(clip, request);
  add_id(clip, request);
  clip->add_option("--field", request.field,
                   "the field to copy (default " +
                       std::string(clip_fields().front().name) + ")")
      ->type_name("NAME")
      ->check(CLI::IsMember(clip_field_names()));
  clip->add_option("--timeout", request.clip_timeout,
                   "clear the clipboard after SECONDS if it still holds the "
                   "field (default " +
                       std::to_string(kDefaultClipSeconds) + "; 0 keeps it)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0u, kMaxClipSeconds));
  add_trash_lookup_flag(clip, request);
  add_secret_source(clip, request.master, "password", "master password");

  CLI::App* edit = command(
      "edit", "replace fields of an entry; keeps created, sets modified",
      run_edit);
  add_vault(edit, request);
  add_wait(edit, request);
  add_id(edit, request);
  add_text_fields(edit, request, given, false);
  CLI::Option* generate = add_entry_password(edit, request);
  edit->add_flag("--ask-password", request.ask_password,
                 "ask for a new entry password on the terminal (or read it "
                 "from standard input when that is not one)")
      ->excludes(generate)
      ->excludes("--entry-password-file")
      ->excludes("--entry-password-fd");
  add_rich_options(edit, request, true);
  add_trash_lookup_flag(edit, request);
  add_secret_source(edit, request.master, "password", "master password");

  CLI::App* rm = command(
      "rm", "move an entry to the trash (--purge deletes it for good)", run_rm);
  add_vault(rm, request);
  add_wait(rm, request);
  add_id(rm, request);
  rm->add_flag("--purge", request.purge,
               "delete the entry for good (with --trash, one in the trash); "
               "asks first on a terminal");
  rm->add_flag("--yes", request.yes,
               "delete without asking (needed without a terminal)");
  add_trash_lookup_flag(rm, request);
  add_secret_source(rm, request.master, "password", "master password");

  CLI::App* totp =
      command("totp",
              "print the entry's current one-time code; how long it stays "
              "valid goes to standard error",
              run_totp);
  add_vault(totp, request);
  add_id(totp, request);
  add_json(totp, request);
  add_trash_lookup_flag(totp, request);
  add_secret_source(totp, request.master, "password", "master password");

  CLI::App* restore =
      command("restore", "bring an entry back from the trash", run_restore);
  add_vault(restore, request);
  add_wait(restore, request);
  add_id(restore, request);
  add_secret_source(restore, request.master, "password", "master password");

  CLI::App* trash = command(
      "trash", "list the entries in the trash, or --empty it", run_trash);
  add_vault(trash, request);
  add_wait(trash, request);
  CLI::Option* empty = trash->add_flag("--empty", request.empty_trash,
                                       "delete the entries in the trash for "
                                       "good");
  trash
      ->add_option("--older-than", request.older_than_days,
                   "only those trashed more than DAYS days ago")
      ->type_name("DAYS")
      ->check(finite_range(0.0, 1e6))
      ->needs(empty);
  add_secret_source(trash, request.master, "password", "master password");

  CLI::App* gen =
      command("gen", "print a generated password; needs no vault", run_gen);
  add_generator_options(gen, request);
  add_json(gen, request);

  CLI::App* passwd = command(
      "passwd",
      "change the master password: the same entries under a new key and salt",
      run_passwd);
  add_vault(passwd, request);
  add_wait(passwd, request);
  add_secret_source(passwd, request.master, "password",
                    "current master password");
  add_secret_source(passwd, request.new_master, "new-password",
                    "new master password");

  CLI::App* doctor = command(
      "doctor",
      "give each entry whose id an earlier entry holds a fresh id of its own, "
      "so that every change can reach it",
      run_doctor);
  add_vault(doctor, request);
  add_wait(doctor, request);
  add_secret_source(doctor, request.master, "password", "master password");

  CLI::App* import_command = command(
      "import",
      "add every row of a CSV file as a new entry: kess's own, or an export "
      "of Bitwarden, Chrome/Chromium, Firefox or KeePassXC, told by its "
      "header row",
      run_import);
  add_vault(import_command, request);
  add_wait(import_command, request);
  import_command
      ->add_option("FILE", request.csv_file,
                   "CSV with a header row; at least Title and Password "
                   "(generic, KeePassXC), name and login_password "
                   "(Bitwarden), name and password (Chrome), url and "
                   "password (Firefox); or the JSON of export --json")
      ->required()
      ->type_name("");
  import_command->add_flag("--dry-run", request.dry_run,
                           "check the file and print the summary; save "
                           "nothing");
  add_secret_source(import_command, request.master, "password",
                    "master password");

  CLI::App* export_command = command(
      "export", "write every entry to a CSV file, in plain text", run_export);
  add_vault(export_command, request);
  export_command->add_option("FILE", request.csv_file, "the CSV file to write")
      ->required()
      ->type_name("");
  export_command->add_flag("--force", request.force,
                           "replace FILE if it exists (never a vault file)");
  export_command->add_flag("--yes", request.yes,
                           "write without asking on a terminal");
  export_command->add_flag(
      "--unsafe-named-temp", request.unsafe_named_temp,
      "where FILE's file system cannot make unnamed files (some FUSE and "
      "network mounts), write through a named temporary file beside it, "
      "which a kill -9 can leave there with every password");
  CLI::Option* json_export =
      export_command->add_flag("--json", request.json,
                               "write kess's JSON, rich data included, in "
                               "place of CSV");
  export_command
      ->add_option("--format", request.export_format,
                   "the CSV form: kess (Title, Username, Password, URL, "
                   "Notes; the default), bitwarden or keepassxc (with the "
                   "first tag as folder or group, the TOTP secret and, for "
                   "bitwarden, the custom fields)")
      ->type_name("FORM")
      ->check(CLI::IsMember(export_form_names()))
      ->excludes(json_export);
  export_command
      ->add_flag("--raw-cells", request.raw_cells,
                 "in the kess form, write cells that begin with =, +, -, @, "
                 "a tab or a CR as they are, without the ' that keeps a "
                 "spreadsheet from running them as formulas")
      ->excludes(json_export);
  add_secret_source(export_command, request.master, "password",
                    "master password");

  CLI::App* check = command(
      "check",
      "list weak passwords (libzxcvbn score below 3 of 4), passwords used "
      "by more than one entry and old ones, by entry; never shows a "
      "password; exits 16 when it finds any",
      run_check);
  add_vault(check, request);
  check
      ->add_option("--days", request.max_age_days,
                   "old: unchanged for more than N days, by the entry's last "
                   "change (default " +
                       std::to_string(kDefaultMaxAgeDays) + ")")
      ->type_name("N")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 40));
  add_json(check, request);
  add_secret_source(check, request.master, "password", "master password");

  add_merge_commands(command, request);

  // For the shell completion scripts only, so not in --help.
  CLI::App* titles = command(kCompleteTitlesCommand,
                             "list the titles of VAULT, for shell completion",
                             run_complete_titles);
  titles->group("");
  add_vault(titles, request);
  titles
      ->add_option("--password-file", request.master.file,
                   "read the master password from the first line of FILE")
      ->type_name("FILE");
  return commands;
}

// Every password a command may read, for the settings that apply to all.
std::vector<kess_cli::SecretSource*> secret_sources(Request& request) {
  return {&request.master,
          &request.new_master,
          &request.entry_password,
          &request.rich.totp,
          &request.rich.secret,
          &request.merge.other_password,
          &request.merge.base_password,
          &request.title.source,
          &request.username.source,
          &request.url.source,
          &request.notes.source};
}

// The name of the command being parsed, for the hint after a usage error.
std::string command_name(const CLI::App& app) {
  std::vector<CLI::App*> parsed = app.get_subcommands();
  return parsed.empty() ? "" : parsed.front()->get_name() + " ";
}

int run(int argc, char** argv) {
  Request request;
  name_secret_source(request.master, "master password", "password");
  name_secret_source(request.new_master, "new master password", "new-password");
  name_secret_source(request.entry_password, "entry password",
                     "entry-password");
  name_secret_source(request.rich.totp, "TOTP secret", "totp");
  name_secret_source(request.rich.secret, "custom field value", "secret");
  name_secret_source(request.merge.other_password, "master password of OTHER",
                     "other-password");
  name_secret_source(request.merge.base_password, "master password of BASE",
                     "base-password");
  GivenFields given;
  CLI::App app("kess: a password manager on an encrypted kessarin vault",
               "kess");
  app.set_version_flag("--version", std::string("kess ") + KESS_VERSION,
                       "print the version of kess and exit");
  app.require_subcommand(1, 1);
  std::vector<Command> commands = build(app, request, given);
  bool allow_readable_password_file = false;
  for (const Command& command : commands) {
    command.app->footer(kCommandFooter);
    // Every command that reads a password from a file takes the master
    // password from one.
    if (command.app->get_option_no_throw("--password-file") != nullptr) {
      command.app->add_flag("--allow-readable-password-file",
                            allow_readable_password_file,
                            "use password files that others may read or "
                            "that another user owns (refused otherwise)");
    }
  }
  app.footer(kFooter);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string name = command_name(app);
    if (name.empty() && argc > 1 && argv[1][0] != '-') {
      std::cerr << "kess: unknown command " << kess_cli::for_terminal(argv[1])
                << " (see kess --help)\n";
    } else {
      // A refused value is quoted as given.
      std::cerr << "kess: " << kess_cli::message_for_terminal(e.what())
                << " (see kess " << name << "--help)\n";
    }
    return kess_cli::kExitUsage;
  }
  for (auto& [option, field] : given) {
    field->given = field->given || option->count() > 0;
  }
  for (const Command& command : commands) {
    const CLI::Option* wait = command.app->get_option_no_throw("--wait");
    if (!command.app->parsed()) {
      continue;
    }
    for (kess_cli::SecretSource* source : secret_sources(request)) {
      source->allow_readable_file = allow_readable_password_file;
      if (wait != nullptr && wait->count() > 0) {
        source->writer_wait_seconds = request.wait_seconds;
      }
    }
  }

  kess_cli::check_status(kess_crypto_init(), "starting the crypto library");
  for (const Command& command : commands) {
    if (command.app->parsed()) {
      command.run(request);
    }
  }
  kess_cli::flush_stdout();
  return kess_cli::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  kess_cli::keep_memory_out_of_dumps();
  // Over the file-size limit (ulimit -f), a write then fails with EFBIG,
  // which kess reports and cleans up after, instead of dying silently.
  signal(SIGXFSZ, SIG_IGN);
  setlocale(LC_CTYPE, "");  // for the width of characters in tables
  int code = kess_cli::kExitOk;
  try {
    code = run(argc, argv);
  } catch (const kess_cli::Failure& failure) {
    std::cout.flush();
    // Each part of a message that came from outside (a file name, entry
    // text) was escaped where the message was made; this keeps any part
    // that was not from reaching the terminal raw.
    std::cerr << "kess: " << kess_cli::message_for_terminal(failure.what())
              << '\n';
    code = failure.exit_code();
  } catch (const std::bad_alloc&) {
    std::cerr << "kess: out of memory\n";
    code = kess_cli::kExitNoMemory;
  } catch (const std::exception& error) {
    std::cerr << "kess: internal error: "
              << kess_cli::message_for_terminal(error.what()) << '\n';
    code = kess_cli::kExitInternal;
  }
  kess_crypto_cleanup();
  return code;
}
