/*
 * Answers git's three credential requests from a vault. run_credential reads the request, drops
 * one that lacks the needed fields, obtains a key without blocking and passes both to get, store
 * or erase. All three select entries through find_matches, which returns copies, so its result
 * stays usable while the vault is changed. store and erase open the vault through a VaultWriter
 * and change it in memory; leaving before commit() saves nothing.
 */
#include "commands/credential.h"

#include <string.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "commands/common.h"
#include "entries/credential_lookup.h"
#include "entries/entry_fields.h"
#include "formats/git_credential.h"
#include "output/render.h"
#include "rich/rich_entry.h"
#include "sys/io.h"
#include "vault/record_reader.h"
#include "vault/trash.h"
#include "vault/vault_access.h"

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

// The live entries that answer |target|, and with |password| only those
// that hold it.
struct Matches {
  EntryBox newest;  // the most recently modified; null when none
  std::vector<std::string> ids;
};

Matches find_matches(const Vault& vault, const CredentialTarget& target,
                     const Secret* password = nullptr) {
  Matches matches;
  RecordReader records(vault);
  for (size_t i = 0; i < records.size(); ++i) {
    const kess_entry& entry = records[i];
    if (in_trash(entry) ||
        !credential_matches(target, text_of(entry.url),
                            text_of(entry.username)) ||
        (password != nullptr && text_of(entry.password) != password->view())) {
      continue;
    }
    matches.ids.emplace_back(text_of(entry.id));
    // The comparison is strict, so of equal times the first in vault order wins: with modified
    // times 10, 20 and 20 the second entry is kept.
    if (!matches.newest || entry.modified > matches.newest->modified) {
      if (!matches.newest) {
        matches.newest = new_entry();
      }
      // The entry belongs to the reader, which ends with this function, so the newest is copied
      // into a box of its own. The box is made once and overwritten by each newer match.
      memcpy(matches.newest.get(), &entry, sizeof(kess_entry));
    }
  }
  return matches;
}

std::string target_text(const CredentialTarget& target) {
  return for_terminal(credential_url(target));
}

// Without a match nothing is printed and the exit status stays 0, which git takes as no answer and
// goes on to its next helper or its own prompt.
void answer_get(const CredentialOptions& options, VaultKey& key,
                const CredentialTarget& target) {
  VaultHandle vault = key.open(options.vault.vault);
  Matches matches = find_matches(*vault, target);
  if (!matches.newest) {
    return;
  }
  const kess_entry& entry = *matches.newest;
  if (matches.ids.size() > 1) {
    std::cerr << "kess: " << matches.ids.size() << " entries match "
              << target_text(target) << "; answering with the newest, "
              << for_terminal(text_of(entry.id)) << '\n';
  }
  std::string_view username = text_of(entry.username);
  std::string_view password = text_of(entry.password);
  // Both fields are checked before the first byte goes out, so git never receives a user name
  // without its password.
  if (!fits_credential_line(username) || !fits_credential_line(password)) {
    std::cerr << "kess: the user name or password of entry "
              << for_terminal(text_of(entry.id))
              << " holds a line break, which git's credential protocol "
                 "cannot carry; nothing answered\n";
    return;
  }
  Secret answer;
  answer.append("username=");
  answer.append(username);
  answer.append("\npassword=");
  answer.append(password);
  answer.append("\n");
  // The answer goes straight to the descriptor from the Secret, so the password does not pass
  // through the buffer of std::cout.
  IoResult written = write_all(STDOUT_FILENO, answer.view());
  if (!written.done()) {
    throw Failure(kExitIo, "cannot write the credential to standard output: " +
                               std::string(strerror(written.error)));
  }
}

void store(const CredentialOptions& options, VaultKey& key,
           const CredentialRequest& request) {
  const CredentialTarget& target = request.target;
  VaultWriter writer(options.vault.vault, options.vault.wait_seconds);
  VaultHandle vault = writer.open(key);
  // The search runs on the vault opened through the writer, so the choice between changing an
  // entry and adding one rests on the same contents that are committed below.
  Matches matches = find_matches(*vault, target);
  int64_t now = kess_current_timestamp();
  if (matches.newest) {
    // When several entries match, the newest alone takes the new password. It is looked up again
    // by id because the match is a copy, and changing that would not touch the vault.
    EntryBox entry = vault->find_to_change(
        std::string(text_of(matches.newest->id)), false, options.vault.vault);
    // git stores after every use of a credential that worked: an
    // unchanged one is not saved again.
    if (text_of(entry->password) == request.password->view()) {
      return;
    }
    // The snapshot must be taken before set_text overwrites the password, since
    // keep_earlier_version needs the entry both as it was and as it is now.
    EntryBox before = new_entry();
    memcpy(before.get(), entry.get(), sizeof(kess_entry));
    set_text(entry->password, request.password->view(), "password");
    entry->modified = now;
    keep_earlier_version(*entry, *before, now);
    check_status(vault->update_entry(*entry), "updating the entry");
  } else {
    EntryBox entry = new_entry();
    new_id(*entry);
    set_text(entry->title, target.host, "title");
    set_text(entry->url, credential_url(target), "url");
    // The user name and password can be dereferenced without a check here: run_credential returns
    // early on a store request that lacks either.
    set_text(entry->username, *target.username, "username");
    set_text(entry->password, request.password->view(), "password");
    entry->created = entry->modified = now;
    check_room_for_one_more(*vault);
    add_or_fail(*vault, *entry);
  }
  writer.commit(*vault);
}

void erase(const CredentialOptions& options, VaultKey& key,
           const CredentialRequest& request) {
  VaultWriter writer(options.vault.vault, options.vault.wait_seconds);
  VaultHandle vault = writer.open(key);
  // git names the password it found wrong, where it has one: an entry that
  // holds another is not the one rejected.
  Matches matches = find_matches(
      *vault, request.target, request.password ? &*request.password : nullptr);
  // Every match goes to the trash, not just the newest. The moves are made in memory and saved by
  // the one commit below, so a failure midway leaves the file with none of them.
  for (const std::string& id : matches.ids) {
    EntryBox entry = vault->find_to_change(id, false, options.vault.vault);
    RichBox rich = rich_for_trash(*entry);
    move_to_trash(*vault, *entry, *rich);
  }
  if (!matches.ids.empty()) {
    writer.commit(*vault);
  }
}

}  // namespace

CommandRun add_credential(CommandSetup& command) {
  auto options = std::make_shared<CredentialOptions>();
  add_vault(command, options->vault);
  add_wait(command, options->vault);
  command.app
      ->add_option("ACTION", options->action,
                   "what git asks: get, store or erase")
      ->required()
      ->check(CLI::IsMember({"get", "store", "erase"}));
  add_master_password(command, options->vault);
  return [options] { run_credential(*options); };
}

void run_credential(const CredentialOptions& options) {
  CredentialRequest request = read_credential_request(STDIN_FILENO);
  const CredentialTarget& target = request.target;
  bool store_asked = options.action == "store";
  // A get or erase needs a protocol and a host; the user name may be absent. This comes before the
  // key is sought, so that nobody is asked for a master password for a request that leads nowhere.
  if (target.protocol.empty() || target.host.empty() ||
      (store_asked && (!target.username || !request.password))) {
    return;  // nothing that an entry could answer or keep
  }
  std::optional<VaultKey> key = master_without_blocking(options.vault);
  if (!key) {
    // A get steps aside silently, since git simply asks the user next, whereas a store or erase
    // that was not done would otherwise go unnoticed.
    if (options.action != "get") {
      std::cerr << "kess: no agent holds " << for_terminal(options.vault.vault)
                << " unlocked and there is no terminal to ask for its master "
                   "password; nothing "
                << (store_asked ? "stored" : "moved to the trash") << '\n';
    }
    return;
  }
  if (options.action == "get") {
    answer_get(options, *key, target);
  } else if (store_asked) {
    store(options, *key, request);
  } else {
    erase(options, *key, request);
  }
}

}  // namespace kess_cli
