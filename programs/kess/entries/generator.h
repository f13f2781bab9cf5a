// Generated entry passwords and passphrases. Plain class selections go to
// the library's generator; where characters are left out, or words are
// drawn, kess draws itself from OpenSSL's RAND_bytes with the same kind of
// rejection sampling, over exactly the characters or words allowed, so
// every one of them is equally likely at every position.
#ifndef KESS_PROGRAMS_KESS_GENERATOR_H_
#define KESS_PROGRAMS_KESS_GENERATOR_H_

#include "kessarin.h"

#include <stdint.h>

#include <string>

#include "secrets/secret.h"

namespace kess_cli {

// Entry password lengths that kess generates by default and at most: the
// password field of a record holds 1023 bytes and its NUL. gen keeps to
// the same limit, so that whatever it prints can be stored.
constexpr uint32_t kDefaultPasswordLength = 20;
constexpr uint32_t kMaxEntryPasswordLength = KESS_PASSWORD_SIZE - 1;

// The look-alikes that --exclude-similar leaves out: zero, capital O,
// small o, one, small L, capital I, small i and the vertical bar.
constexpr const char* kSimilarCharacters = "0Oo1lIi|";
constexpr const char* kDefaultSeparator = "-";

struct GeneratorOptions {
  uint32_t length = kDefaultPasswordLength;
  bool upper = true;
  bool lower = true;
  bool digits = true;
  bool symbols = true;
  // Draw whole passwords again until each selected class occurs.
  bool every_class = false;
  bool exclude_similar = false;
  std::string exclude;  // characters left out, besides the similar ones
  // Words of a passphrase; 0: a password of |length| characters.
  uint32_t words = 0;
  std::string separator = kDefaultSeparator;
  bool capitalize = false;  // first letter of every word upper-case
};

struct Generated {
  Secret password;
  // log2 of the number of equally likely results the options allow.
  double entropy_bits = 0;
};

// Refuses (kExitUsage, kExitTooLong) options that cannot give a password
// a record can hold, before any password is asked.
void check_generator(const GeneratorOptions& options);

Generated generate(const GeneratorOptions& options);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_GENERATOR_H_
