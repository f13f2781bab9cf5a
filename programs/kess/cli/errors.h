// How kess fails: one line on standard error and a documented exit code.
#ifndef KESS_PROGRAMS_KESS_ERRORS_H_
#define KESS_PROGRAMS_KESS_ERRORS_H_

#include "kessarin.h"

#include <stdexcept>
#include <string>

#include "cli/exit_codes.h"

namespace kess_cli {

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
