// Where passwords come from: the terminal with echo off, or the first line
// of a file or an open file descriptor. Never the command line or the
// environment.
#ifndef KESS_PROGRAMS_KESS_SECRET_INPUT_H_
#define KESS_PROGRAMS_KESS_SECRET_INPUT_H_

#include <stddef.h>

#include <string>

#include "secrets/secret.h"

namespace kess_cli {

// One password of a command: a file, a descriptor, or (neither given) the
// terminal.
struct SecretSource {
  std::string file;  // empty: not given
  int fd = -1;       // -1: not given
  // What the password is, for prompts and messages ("master password").
  std::string what;
  // The options that give it, for the message when there is no terminal.
  std::string options;
  // How long a FIFO named by |file| may go without a writer before it is
  // refused: a script that never starts its writer must not hang kess.
  double writer_wait_seconds = 10;
  // A password file that others may read is refused unless this is set
  // (--allow-readable-password-file).
  bool allow_readable_file = false;
};

// Reads one password from |source|: the first line of the file or the
// descriptor without its "\n" or "\r\n", or a line typed at the terminal
// after |prompt| with echo off. A descriptor that is a terminal is asked as
// the terminal is, echo off. A regular file whose mode lets its group or
// others in, or that another user owns, is refused (kExitUsage) unless
// |source| allows it. A file or descriptor that ends before its
// first line is refused (kExitUsage); an empty password is an empty line. At
// the terminal, the end of input (Ctrl-D) cancels (kExitCancelled). A
// non-empty |repeat_prompt| asks the terminal a second time and refuses a
// mismatch. A password over |limit| bytes or holding a NUL byte is refused.
// The descriptor is read one byte at a time, so nothing after the newline is
// consumed: one descriptor can carry several passwords, one per line, in the
// order the command reads them.
Secret read_secret(const SecretSource& source, const std::string& prompt,
                   const std::string& repeat_prompt, size_t limit);

// Reads the whole of the file or the descriptor of |source| (the terminal is
// not asked): a text field such as notes, which may have several lines. One
// "\n" or "\r\n" at the very end is dropped. Text over |limit| bytes, and an
// input that ends before its first byte, are refused.
Secret read_text_input(const SecretSource& source, size_t limit);

// Writes |question| on the terminal and reads the answer, with echo on:
// true for "y" or "yes" in any case. Refused with kExitUsage when there is
// no terminal; the end of input (Ctrl-D) cancels (kExitCancelled).
bool confirm_on_terminal(const std::string& question);

// Whether kess has a terminal to ask on (/dev/tty opens).
bool terminal_available();

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_SECRET_INPUT_H_
