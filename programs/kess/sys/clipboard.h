// The desktop's clipboard, through the command-line tool that the session
// has: wl-copy and wl-paste on Wayland, xclip or xsel on X11. A secret
// reaches a tool only on its standard input, never on its command line,
// and the tools run from their full path, without a shell.
#ifndef KESS_PROGRAMS_KESS_CLIPBOARD_H_
#define KESS_PROGRAMS_KESS_CLIPBOARD_H_

#include <string>
#include <vector>

#include "secrets/secret.h"

namespace kess_cli {

// One tool's three uses. Each is a full argv, the program first.
struct ClipboardTool {
  std::string name;                // "xclip", for messages
  std::vector<std::string> copy;   // reads the new content on stdin
  std::vector<std::string> paste;  // writes the content on stdout
  std::vector<std::string> clear;  // empties the clipboard
  bool clear_reads_stdin = false;  // clear is copy with nothing on stdin
};

// The tool for this session: wl-copy when WAYLAND_DISPLAY is set and
// wl-copy and wl-paste are on the PATH, else xclip, else xsel when DISPLAY
// is set. Only absolute folders of the PATH are searched. Fails with
// kExitNoClipboard when there is no display or no tool.
ClipboardTool find_clipboard_tool();

// Puts |text| on the clipboard. Fails with kExitNoClipboard when the tool
// fails or has not finished within a few seconds; it is killed then.
void copy_to_clipboard(const ClipboardTool& tool, const Secret& text);

// Leaves a process of its own, in a session of its own and holding none of
// this process's descriptors, that after |seconds| empties the clipboard
// if it still holds |text| (compared in constant time), and then ends.
// Returns at once. |text| is held in locked pages until then, and nothing
// else of this process's memory is of use to it: call this once the vault
// is closed.
void clear_clipboard_later(const ClipboardTool& tool, const Secret& text,
                           unsigned seconds);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_CLIPBOARD_H_
