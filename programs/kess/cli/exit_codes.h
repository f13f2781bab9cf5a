// The exit codes of kess, in one table: the ExitCode values, the "Exit
// codes:" paragraph of kess --help and the README's table of exit codes
// (which a test holds to this one) all come from it.
#ifndef KESS_PROGRAMS_KESS_EXIT_CODES_H_
#define KESS_PROGRAMS_KESS_EXIT_CODES_H_

#include <span>
#include <string>
#include <string_view>

namespace kess_cli {

// Ties an exit code to its name and its texts, and makes the compiler hold the table and the enum
// together. A row of kExitCodeTable is looked up by name in exit_code_named(), which runs only at
// compile time and gives the ExitCode enumerators their values; the help paragraph is built from
// the same rows at run time. To add a code, append a row with the next number, then add an
// enumerator that asks for it by the row's name. A wrong number or an unmatched name stops the
// build.
struct ExitCodeInfo {
  // Equal to the row's index in the table, counted from 0. It is written out to be readable beside
  // the texts, and exit_code_named() checks it.
  int code;
  // The lookup key, matched exactly, spaces and case included. Changing it here means changing the
  // exit_code_named() call that uses it, or the enum no longer compiles. It does not appear in the
  // help paragraph, which prints |summary|.
  const char* name;     // what ExitCode calls it
  // Has no closing comma or full stop of its own: exit_codes_paragraph() adds one, so row 2 comes
  // out as "2 no such entry or setting,".
  const char* summary;  // in kess --help
  const char* meaning;  // in the README, without its Markdown
};

// Has to be constexpr, as exit_code_named() reads it while compiling, and inline makes it one
// object for all the files that include this header. New rows go at the end: one put in the middle
// would shift the rows after it, and with them codes that scripts may test for. The last row is
// also the one whose summary ends the help paragraph with a full stop.
inline constexpr ExitCodeInfo kExitCodeTable[] = {
    {0, "ok", "ok", "success"},
    {1, "usage", "usage or refused input",
     "usage: unknown command or option, a missing or conflicting option, no "
     "terminal to ask on, rm or trash --empty without a terminal or --yes, "
     "the two typed passwords differ three times, an empty new master "
     "password, a weak new master password for passwd (without "
     "--allow-weak), a password file or "
     "descriptor that ends before its first line, a password file that "
     "others may read or that another user owns (without "
     "--allow-readable-password-file), a FIFO no program wrote a password "
     "into in time, malformed CSV, a CSV header that fits no form, a time in "
     "a CSV that cannot be read, generator options that leave a selected "
     "class no character, a field JSON cannot carry, an empty field for "
     "clip, a field clip does not find"},
    {2, "not found", "no such entry or setting",
     "no entry has that id, id prefix or title, or no earlier version with "
     "that number (restore --version); a setting that is not set (config "
     "get)"},
    {3, "io", "file not readable or writable or not a vault",
     "a file cannot be read or written (the message names the cause: open "
     "files, full disk, quota, read-only, permissions, file-size limit, "
     "input/output), is missing, or is not a vault file (library status -5); "
     "a lock file kess may not open; an export target that exists (without "
     "--force) or is a vault file, or whose file system cannot make unnamed "
     "files (without --unsafe-named-temp); standard output that cannot be "
     "written; an agent's socket folder that is refused (a symbolic link, "
     "another user's, open to others) or an agent that stopped answering"},
    {4, "crypto", "wrong master password, damaged vault or crypto failure",
     "wrong master password or damaged vault file (-6 on open), or another "
     "crypto failure (-6)"},
    {5, "duplicate",
     "duplicate id or title (also a change to an entry whose id another "
     "entry holds: kess doctor gives each its own)",
     "an entry with that id already exists (-4); a title that a live entry "
     "has, for add, edit --title (without --allow-duplicate) and import "
     "(without --skip-existing or --update-existing); or a change to an entry "
     "whose id another entry of the vault holds, or passwd of a vault with "
     "such entries (nothing saved; kess doctor gives each its own id)"},
    {6, "no memory", "out of memory", "out of memory (-7)"},
    {7, "too long", "text longer than its field or a full vault",
     "text longer than its field, or more entries than a vault file holds "
     "(49,245): a full vault on add, too many rows on import; a passphrase "
     "(--words) that could be longer than an entry holds"},
    {8, "internal", "internal error",
     "an internal error of kess itself (please report it)"},
    {9, "busy", "vault busy (another writer held its lock past --wait)",
     "the vault is busy: another writer held its lock for longer than "
     "--wait; or kess agent while another agent runs on its socket, or "
     "with --secret-service while another program owns "
     "org.freedesktop.secrets"},
    {10, "changed", "the vault changed since it was read (nothing saved)",
     "the vault changed since kess read it (another program saved it); "
     "nothing was saved"},
    {11, "ambiguous", "an ENTRY that several entries answer to",
     "the ENTRY is ambiguous: several ids begin with it, or several entries "
     "have that title (the candidates are listed)"},
    {12, "no clipboard",
     "no display, no clipboard tool, or a tool that failed or did not finish "
     "in time",
     "no clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set, no wl-copy, "
     "xclip or xsel is on the PATH, or the tool failed or did not finish "
     "within 3 seconds"},
    {13, "cancelled",
     "cancelled (end of input at a prompt, or \"no\" to a question)",
     "cancelled: the end of input (Ctrl-D) at a terminal prompt, or an "
     "answer other than yes to rm's or export's question; nothing changed"},
    {14, "no match", "no entry matches the search",
     "search found no entry (standard output has the empty table, or [] "
     "with --json)"},
    {15, "foreign",
     "a change to rich data (tags, TOTP, fields, history, trash) in an area "
     "another program wrote or that is damaged or newer (rm --purge still "
     "deletes such an entry)",
     "a change to rich data in an entry whose extension area another "
     "program wrote, or that is damaged or of a newer layout, rm of such an "
     "entry without --purge included; nothing was saved"},
    {16, "findings", "check found weak, reused, old or breached passwords",
     "check found weak, reused, old or breached passwords (it lists them; "
     "nothing else went wrong)"},
};

// The code of the row named |name|; a name the table lacks does not
// compile. The codes are the rows' positions, so none is given twice.
consteval int exit_code_named(std::string_view name) {
  // The whole table is checked on each lookup, before the name is searched for, so one row out of
  // place fails all the enumerators and not just its own.
  int position = 0;
  for (const ExitCodeInfo& row : kExitCodeTable) {
    // Compares first, then steps on. If a second row with code 2 were put after the first, it
    // would stand at position 3, and 2 != 3 would end the build.
    if (row.code != position++) {
      // In a consteval function a throw that is reached is a compile error, not an exception at
      // run time.
      throw "the exit codes are not 0, 1, 2, ... in order";
    }
  }
  for (const ExitCodeInfo& row : kExitCodeTable) {
    // Compares the characters, not the pointers, as |name| is a string_view. The first match wins,
    // so two rows must not share a name.
    if (name == row.name) {
      return row.code;
    }
  }
  throw "no exit code of that name";
}

// Unscoped and based on int, so a value converts by itself where an int is wanted, as in Failure's
// constructor. A row gets no enumerator by itself: without a line here it still shows in the help,
// but code has no constant for it.
enum ExitCode : int {
  kExitOk = exit_code_named("ok"),
  kExitUsage = exit_code_named("usage"),
  // For example, "not found" matches the row at index 2, so this is 2.
  kExitNotFound = exit_code_named("not found"),
  kExitIo = exit_code_named("io"),
  kExitCrypto = exit_code_named("crypto"),
  kExitDuplicate = exit_code_named("duplicate"),
  kExitNoMemory = exit_code_named("no memory"),
  kExitTooLong = exit_code_named("too long"),
  kExitInternal = exit_code_named("internal"),
  kExitBusy = exit_code_named("busy"),
  kExitChanged = exit_code_named("changed"),
  kExitAmbiguous = exit_code_named("ambiguous"),
  kExitNoClipboard = exit_code_named("no clipboard"),
  kExitCancelled = exit_code_named("cancelled"),
  kExitNoMatch = exit_code_named("no match"),
  kExitForeign = exit_code_named("foreign"),
  kExitFindings = exit_code_named("findings"),
};

// "Exit codes: 0 ok, 1 usage or refused input, ...", every row's summary,
// wrapped as the rest of kess --help is: lines of at most 75 columns.
std::string exit_codes_paragraph();

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_EXIT_CODES_H_
