/*
 * Hands vault fields to other programs, either as environment variables of a command that replaces
 * this process or as text filled into a template. Both paths parse their input before opening the
 * vault, look fields up through resolve, and close the vault before anything leaves the process.
 * Every field is resolved before the command starts or the output is written, so one failed lookup
 * stops the whole run. Values stay in Secret buffers on the way.
 */
#include "commands/run.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

#include "cli/errors.h"
#include "commands/common.h"
#include "entries/field_ref.h"
#include "formats/template.h"
#include "output/render.h"
#include "rich/field_value.h"
#include "secrets/secret.h"
#include "sys/io.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

extern char** environ;

namespace kess_cli {
namespace {

// Accepts ASCII letters, digits and underscore, with no digit in front: "A_1" passes, "1A" and the
// empty name do not.
bool is_env_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
    return false;
  }
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') {
      return false;
    }
  }
  return true;
}

// One --env, checked before any password is read.
struct EnvSetting {
  std::string name;
  FieldRef ref;
};

// Splits at the first '=', so "A=x=y" gives the name A and the reference "x=y". Without any '='
// the name is the whole text and ref stays empty, which the check below refuses.
std::vector<EnvSetting> parse_env(const std::vector<std::string>& given) {
  std::vector<EnvSetting> settings;
  for (const std::string& text : given) {
    size_t equals = text.find('=');
    std::string name = text.substr(0, equals);
    std::optional<FieldRef> ref;
    if (equals != std::string::npos) {
      ref = parse_field_ref(std::string_view(text).substr(equals + 1));
    }
    if (!is_env_name(name) || !ref) {
      throw Failure(kExitUsage, "--env " + for_terminal(text) +
                                    ": give NAME=ENTRY or NAME=ENTRY:FIELD, "
                                    "NAME of letters, digits and _");
    }
    // A repeated name is refused because both assignments would otherwise land in the environment,
    // leaving it to the program which one counts.
    for (const EnvSetting& earlier : settings) {
      if (earlier.name == name) {
        throw Failure(kExitUsage,
                      "--env gives " + name + " twice; nothing was run");
      }
    }
    settings.push_back({std::move(name), std::move(*ref)});
  }
  return settings;
}

// The field |ref| names in |vault|; |where| starts the message of a
// refusal.
Secret resolve(const Vault& vault, const FieldRef& ref,
               const std::string& where) {
  EntryBox entry;
  // The lookup failure is rethrown just to put the --env name or template line in front; its exit
  // code is kept.
  try {
    entry = vault.find(ref.entry, false);
  } catch (const Failure& failure) {
    throw Failure(failure.exit_code(), where + failure.what());
  }
  std::optional<Secret> value = field_value(*entry, ref.field);
  if (!value) {
    throw Failure(kExitNotFound, where + entry_name(*entry) +
                                     " has no field named " +
                                     for_terminal(ref.field) +
                                     " (fields: " + kNamedFields + ")");
  }
  return std::move(*value);
}

// Whether a "NAME=value" string is for one of the settings. The '=' test keeps PATH from matching
// "PATHEXT=x", where byte 4 is 'E'. That byte can be read because strncmp has already matched the
// whole name before it.
bool sets_name(const std::vector<EnvSetting>& settings, const char* variable) {
  for (const EnvSetting& setting : settings) {
    if (strncmp(variable, setting.name.c_str(), setting.name.size()) == 0 &&
        variable[setting.name.size()] == '=') {
      return true;
    }
  }
  return false;
}

}  // namespace

// The parser fills the options after this function returns, so they live in a shared_ptr that the
// returned callback keeps alive.
CommandRun add_run(CommandSetup& command) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* run = command.app;
  add_vault(command, options->vault);
  command.vault_before_dashes = true;
  // Each --env takes a single value, so it does not swallow the arguments after it; repeating the
  // flag adds more.
  run->add_option("--env", options->env,
                  "set NAME to the field of ENTRY (default password; " +
                      std::string(kNamedFields) + "); split at the last ':'")
      ->type_name("NAME=ENTRY[:FIELD]")
      ->allow_extra_args(false);
  run->add_option("COMMAND", options->command,
                  "the program and its arguments, after --")
      ->required()
      ->type_name("");
  add_master_password(command, options->vault);
  return [options] { run_run(*options); };
}

// Syntax errors in --env surface before the vault is opened. After that come the lookups, the new
// environment and argument list, and last the exec.
void run_run(const RunOptions& options) {
  std::vector<EnvSetting> settings = parse_env(options.env);
  // Each NAME=VALUE in wiped memory, whose NUL ends it for exec.
  std::vector<Secret> assignments;
  {
    // The block ends the handle's life before exec, since destructors do not run once the process
    // image is replaced.
    VaultHandle vault = open_for(options.vault);
    for (const EnvSetting& setting : settings) {
      Secret value =
          resolve(*vault, setting.ref, "--env " + setting.name + ": ");
      // A custom field may hold a NUL, which would end the variable early.
      if (value.view().find('\0') != std::string_view::npos) {
        throw Failure(kExitUsage, "--env " + setting.name + ": the " +
                                      for_terminal(setting.ref.field) +
                                      " holds a NUL byte, which no "
                                      "environment variable can; nothing "
                                      "was run");
      }
      // Sized for name, '=' and value: TOKEN with an 8-byte value needs 5 + 1 + 8 = 14 bytes.
      Secret assignment(setting.name.size() + 1 + value.size());
      assignment.append(setting.name);
      assignment.push_back('=');
      assignment.append(value.view());
      assignments.push_back(std::move(assignment));
    }
  }
  // Holds bare pointers into environ and assignments, so neither may change from here until exec.
  std::vector<char*> environment;
  // Inherited variables that a setting replaces are left out, so the new value is the only one
  // under its name.
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!sets_name(settings, *variable)) {
      environment.push_back(*variable);
    }
  }
  for (Secret& assignment : assignments) {
    environment.push_back(assignment.data());
  }
  environment.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& arg : options.command) {
    // The exec functions take char* but do not write to the strings. The parser requires COMMAND,
    // so argv[0] is a real argument.
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  // What kess changed for itself must not reach the program: an ignored
  // signal stays ignored across exec.
  signal(SIGXFSZ, SIG_DFL);
  // Text still buffered in this process would be lost when exec replaces it.
  flush_stdout();
  // Returns only on failure. The program is searched for in the PATH of this process, so an --env
  // PATH affects the program but not the search for it.
  execvpe(argv[0], argv.data(), environment.data());
  // Saved at once, because building the message may change errno.
  int error = errno;
  throw Failure(
      error == ENOENT ? kExitCommandNotFound : kExitCommandNotRunnable,
      "cannot run " + for_terminal(options.command[0]) + ": " +
          strerror(error));
}

CommandRun add_inject(CommandSetup& command) {
  auto options = std::make_shared<InjectOptions>();
  add_vault(command, options->vault);
  add_master_password(command, options->vault);
  return [options] { run_inject(*options); };
}

// Checks the whole template before opening the vault, so a bad one fails without a lookup.
void run_inject(const InjectOptions& options) {
  Secret text;
  // Asking for one byte over the limit tells a template of exactly 16777216 bytes, which is
  // accepted, from a longer one.
  IoResult read = read_to_end(STDIN_FILENO, text, kMaxTemplate + 1);
  if (read.end == IoEnd::kError) {
    throw Failure(kExitIo, "cannot read the template from standard input: " +
                               file_error_text(read.error));
  }
  if (text.size() > kMaxTemplate) {
    throw Failure(kExitTooLong, "the template is over " +
                                    std::to_string(kMaxTemplate >> 20) +
                                    " MiB; nothing written");
  }
  ParsedTemplate parsed = parse_template(text.view());
  if (!parsed.error.empty()) {
    throw Failure(kExitUsage, "template " + parsed.error + "; nothing written");
  }
  // Collected in full and written after the loop: a placeholder that fails on the last line leaves
  // standard output untouched.
  Secret output;
  {
    VaultHandle vault = open_for(options.vault);
    for (const TemplatePart& part : parsed.parts) {
      if (!part.placeholder) {
        output.append(part.text);
        continue;
      }
      Secret value =
          resolve(*vault, part.ref,
                  "template line " + std::to_string(part.line) + ": ");
      output.append(value.view());
    }
  }
  write_stdout_direct(output.view());
}

}  // namespace kess_cli
