// Asking for a master password with pinentry, the dialog programs that
// speak the Assuan protocol: SETDESC, SETPROMPT and GETPIN, the password in
// "D" lines with %-escapes, OK or ERR after each command, BYE at the end.
// The password reaches kess through the child's standard output only, never
// its command line or environment.
#ifndef KESS_PROGRAMS_KESS_SECRET_SERVICE_PINENTRY_H_
#define KESS_PROGRAMS_KESS_SECRET_SERVICE_PINENTRY_H_

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

#include "secrets/secret.h"
#include "sys/file_util.h"
#include "sys/io.h"
#include "sys/process.h"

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

// One dialog with a pinentry that never blocks its caller: the caller
// waits for the descriptors of wait_for() beside its own and calls
// advance() whenever one is ready or wake_by() passes. The Assuan exchange
// moves one step per answer; once GETPIN has its answer the program is
// told BYE and given a second to end before it is killed. The whole dialog
// is bounded by |deadline|: past it the program is killed and the answer
// is kUnavailable, as when it cannot run or breaks the protocol.
class PinentryDialog {
 public:
  // Starts |program| to ask for a password under |description|, with
  // |error| shown above it when not empty (a wrong password before).
  PinentryDialog(const std::string& program, const std::string& description,
                 const std::string& error, IoClock::time_point deadline);
  // A program still running is killed and waited for.
  ~PinentryDialog();
  PinentryDialog(const PinentryDialog&) = delete;
  PinentryDialog& operator=(const PinentryDialog&) = delete;

  // The descriptors to wait for and their events, at most kMostWaits of
  // them put at |room|; how many.
  static constexpr size_t kMostWaits = 2;
  size_t wait_for(pollfd* room) const;
  IoClock::time_point wake_by() const;
  // Reads and writes what the pipes take without waiting; true once the
  // dialog is over and its program waited for.
  bool advance();
  PinAnswer answer() const { return answer_; }
  // The password, once the answer is kGiven.
  Secret take_pin() { return std::move(pin_); }

 private:
  void send(std::string command);
  bool flush();
  void read_available();
  void take_line();
  void end_dialog(PinAnswer answer);
  void finish(bool kill);

  pid_t pid_ = -1;
  Descriptor to_{-1};
  Descriptor from_{-1};
  IgnoreSigpipe ignore_sigpipe_;
  IoClock::time_point deadline_;
  // The commands not yet sent, in order; GETPIN is the last.
  std::deque<std::string> commands_;
  std::string output_;  // what is still to be written of the sent command
  bool asked_pin_ = false;
  Secret incoming_;  // what one read gave
  Secret line_;      // the answer's line read so far
  Secret data_;      // the "D" lines' text of the current answer
  Secret pin_;
  PinAnswer answer_ = PinAnswer::kUnavailable;
  bool ending_ = false;  // the answer known; the program given time to end
  bool output_closed_ = false;  // the program's output at its end
  IoClock::time_point end_by_;
  bool over_ = false;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_SECRET_SERVICE_PINENTRY_H_
