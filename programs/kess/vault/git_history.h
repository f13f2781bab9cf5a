// The vault's history in git, kept by kess: where the vault's folder is in
// a git work tree and git's setting kess.autocommit is true there, each
// save by a writer is committed at once, the vault file alone.
#ifndef KESS_PROGRAMS_KESS_GIT_HISTORY_H_
#define KESS_PROGRAMS_KESS_GIT_HISTORY_H_

#include <string>
#include <vector>

namespace kess_cli {

// The folder git works in for the vault |path|: that of the file a save
// replaces, so a link to a vault in a repository commits there.
std::string vault_folder(const std::string& path);

// The command whose saves are committed, named in each message
// ("kess: edit 3f6c1a2e"); set once by the dispatch.
void set_history_command(const std::string& name);

// "kess: COMMAND", and the first 8 characters of the id when |changed_ids|
// holds exactly one that is plain (letters, digits, '-'). Never a title,
// user name or url: the messages are not encrypted.
std::string history_message(const std::string& command,
                            const std::vector<std::string>& changed_ids);

// After |file| (the save target) was saved durably: commits it alone, when
// its folder is in a git work tree whose kess.autocommit is true, with
// history_message. git runs without a shell, its input and output on
// /dev/null, for a bounded time. The vault is saved whatever git does, so a
// failure is a line on standard error, never a failed command.
void commit_to_history(const std::string& file,
                       const std::vector<std::string>& changed_ids);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_GIT_HISTORY_H_
