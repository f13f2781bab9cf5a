/*
 * Prints the titles in a vault one per line for shell completion, which must work without a
 * prompt. The master password therefore has to come from a file, named by the option or by an
 * environment variable, and the command fails when neither is given.
 */
#include "commands/shell_completion.h"

#include <stdlib.h>

#include <iostream>
#include <string_view>

#include "cli/errors.h"
#include "commands/commands.h"
#include "commands/merge_commands.h"
#include "entries/entry_fields.h"
#include "secrets/secret_input.h"
#include "vault/vault_access.h"

namespace kess_cli {
namespace {

constexpr size_t kMaxMasterPassword = 65535;

bool has_control_character(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes of UTF-8 letters could be negative where char is signed and count as
    // control characters.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return true;
    }
  }
  return false;
}

}  // namespace

void run_complete_titles(const Request& request) {
  SecretSource source = request.master;
  // Drops any descriptor from the copied source, leaving the file as the place to read from.
  source.fd = -1;
  // The option wins over the variable, and an empty variable counts as unset.
  if (source.file.empty()) {
    const char* file = getenv(kPasswordFileVariable);
    if (file == nullptr || file[0] == '\0') {
      throw Failure(kExitUsage, std::string("no password file: titles are "
                                            "listed only with --password-file "
                                            "or ") +
                                    kPasswordFileVariable);
    }
    source.file = file;
  }
  check_vault_readable(request.vault);
  Secret master = read_secret(source, "", "", kMaxMasterPassword);
  VaultHandle vault = open_vault_file(request.vault, master);
  EntryList all = list_entries(vault.get());
  for (const kess_entry& entry : all) {
    std::string_view title = text_of(entry.title);
    // A title holding a line break would come out as two candidates, so such titles are skipped.
    if (!title.empty() && !has_control_character(title)) {
      std::cout << title << '\n';
    }
  }
}

}  // namespace kess_cli
