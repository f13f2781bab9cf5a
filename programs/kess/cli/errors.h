// How kess fails: one line on standard error and a documented exit code.
#ifndef KESS_PROGRAMS_KESS_ERRORS_H_
#define KESS_PROGRAMS_KESS_ERRORS_H_

#include "kessarin.h"

#include <stdexcept>
#include <string>

namespace kess_cli {

// The exit codes of kess; the README lists them for users.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,     // bad command line, unreadable input, refused input
  kExitNotFound = 2,  // no entry answers to that id or title
  kExitIo = 3,        // a file cannot be read or written, or is no vault
  kExitCrypto = 4,    // wrong master password, damaged vault, crypto failure
  kExitDuplicate = 5,
  kExitNoMemory = 6,
  kExitTooLong = 7,       // text longer than its field, or too many entries
  kExitInternal = 8,      // a fault inside kess itself
  kExitBusy = 9,          // another writer holds the vault's lock
  kExitChanged = 10,      // the vault file changed since it was read
  kExitAmbiguous = 11,    // an id prefix or title that several entries have
  kExitNoClipboard = 12,  // no display, no clipboard tool, or it failed
  kExitCancelled = 13,    // end of input at a prompt, or "no" to a question
  kExitNoMatch = 14,      // a search that found nothing
  kExitForeign = 15,      // rich data in an area another program wrote
  kExitFindings = 16,     // check found weak, reused or old passwords
};

// A failure that ends the command: |what()| is the line for the user.
class Failure : public std::runtime_error {
 public:
  Failure(int exit_code, const std::string& message)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

// Throws the Failure for |status| unless it is KESS_OK. |doing| names the
// step for the message ("adding the entry"). Callers that can say more
// about a status (a wrong password on open) check it before calling this.
void check_status(kess_status status, const std::string& doing);

// What the errno value |error| of a file operation means to a user, in
// words that tell one cause from another: a process out of descriptors is
// not a full disk. Limits of this process (ulimit -n, ulimit -f) are named
// with their values.
std::string file_error_text(int error);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_ERRORS_H_
