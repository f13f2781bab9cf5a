// kess clip VAULT ENTRY [--field NAME] [--timeout SECONDS]: one field of an
// entry onto the clipboard, cleared after the timeout if it is still there.
#ifndef KESS_PROGRAMS_KESS_COMMANDS_CLIP_H_
#define KESS_PROGRAMS_KESS_COMMANDS_CLIP_H_

#include "kessarin.h"

#include <string>
#include <vector>

#include "cli/options.h"
#include "secrets/secret.h"

namespace kess_cli {

// How long the clipboard keeps what clip put there, by default and at most.
constexpr unsigned kDefaultClipSeconds = 10;
constexpr unsigned kMaxClipSeconds = 86400;

// A field that clip can copy: its name for --field, and what it copies. A
// value need not be stored as it is (a one-time code is computed).
struct ClipField {
  const char* name;
  Secret (*value)(const kess_entry& entry);
};

// The fields of --field, in the order --help lists them; the first is the
// default.
const std::vector<ClipField>& clip_fields();
std::vector<std::string> clip_field_names();

struct ClipOptions {
  VaultOptions vault;
  std::string id;
  std::string field;                       // empty: the first of clip_fields()
  unsigned timeout = kDefaultClipSeconds;  // 0: never cleared
  bool trash = false;                      // the entry is in the trash
};

CommandRun add_clip(CommandSetup& command);
void run_clip(const ClipOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_COMMANDS_CLIP_H_
