// Asking for a master password with pinentry, the dialog programs that
// speak the Assuan protocol: SETDESC, SETPROMPT and GETPIN, the password in
// "D" lines with %-escapes, OK or ERR after each command, BYE at the end.
// The password reaches kess through the child's standard output only, never
// its command line or environment.
#ifndef KESS_PROGRAMS_KESS_SECRET_SERVICE_PINENTRY_H_
#define KESS_PROGRAMS_KESS_SECRET_SERVICE_PINENTRY_H_

#include <chrono>
#include <string>
#include <string_view>

#include "secrets/secret.h"

namespace kess_cli {

// The program to run: KESS_PINENTRY when it is set (a path, or a name
// looked up on the PATH), else "pinentry" on the PATH; "" when there is
// none.
std::string find_pinentry();

enum class AssuanLine {
  kOk,      // "OK" and anything after it
  kError,   // "ERR code text": the user cancelled, or the program failed
  kData,    // "D text": |data| has the text, unescaped, appended
  kOther,   // status ("S"), comments ("#") and the rest: read past
  kBroken,  // a "D" line with a bad escape
};
// One line of the program's answer, without its newline.
AssuanLine parse_assuan_line(std::string_view line, Secret& data);
// |text| as an Assuan command's argument: '%', CR and LF escaped.
std::string assuan_escaped(std::string_view text);

enum class PinAnswer { kGiven, kCancelled, kUnavailable };
// Runs |program| and asks it for a password under |description|, with
// |error| shown above it when not empty (a wrong password before). Waits
// at most |bound| for the whole dialog; past it the program is killed and
// the answer is kUnavailable, as when it cannot run or breaks the protocol.
PinAnswer ask_pinentry(const std::string& program,
                       const std::string& description, const std::string& error,
                       std::chrono::seconds bound, Secret& pin);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_SECRET_SERVICE_PINENTRY_H_
