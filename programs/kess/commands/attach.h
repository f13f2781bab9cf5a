// kess attach, attachment and detach: small files kept with an entry, in
// its rich data, and written back out byte for byte.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_ATTACH_H_
#define KESS_PROGRAMS_KESS_COMMANDS_ATTACH_H_

#include <optional>
#include <string>

#include "cli/options.h"

namespace kess_cli {

struct AttachOptions {
  VaultOptions vault;
  std::string id;
  std::string file;
  std::optional<std::string> name;  // --name; else the file's own name
  bool replace = false;  // an attachment of that name may be replaced
};

struct AttachmentOptions {
  VaultOptions vault;
  std::string id;
  std::string name;    // empty: list the attachments
  std::string output;  // --output; standard output when empty
  bool force = false;  // --output may replace a file
};

struct DetachOptions {
  VaultOptions vault;
  std::string id;
  std::string name;
};

CommandRun add_attach(CommandSetup& command);
CommandRun add_attachment(CommandSetup& command);
CommandRun add_detach(CommandSetup& command);
void run_attach(const AttachOptions& options);
void run_attachment(const AttachmentOptions& options);
void run_detach(const DetachOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_ATTACH_H_
