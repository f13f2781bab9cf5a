// Caseless comparison of entry text, for search --ignore-case and for
// finding an entry by its title in any case.
#ifndef KESS_PROGRAMS_KESS_TEXT_FOLD_H_
#define KESS_PROGRAMS_KESS_TEXT_FOLD_H_

#include <string_view>

#include "secrets/secret.h"

namespace kess_cli {

// |text| with its case folded, for comparing. Valid UTF-8 is folded as
// Unicode defines it (libunistring's u8_casefold, then NFC, so "ÄRZTE" and
// "ärzte", or "STRASSE" and "straße", fold alike). Text that is not valid
// UTF-8 is folded in its ASCII letters only and kept byte for byte
// otherwise: a stray byte matches itself and nothing else. Folded text may
// be longer than |text|. It lives in wiped memory, since notes are folded
// too.
Secret fold_case(std::string_view text);
// The same into |folded|, whose block is kept when it is large enough.
void fold_case_into(std::string_view text, Secret& folded);

// Finds one text in others: byte for byte, or with both folded.
class TextMatcher {
 public:
  TextMatcher(std::string_view part, bool ignore_case);
  bool found_in(std::string_view text) const;

 private:
  bool ignore_case_;
  Secret part_;  // folded when ignore_case_
  // The text last looked in, folded: one block for every field searched,
  // since each block of a Secret is pages of its own.
  mutable Secret folded_;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_TEXT_FOLD_H_
