// The EFF long word list (7,776 words, five dice a word) that passphrases
// are drawn from. The build takes it from the system's diceware package,
// checks its word count and SHA-256, and compiles it in (eff_wordlist.cmake),
// so kess reads no word file at run time.
#ifndef KESS_PROGRAMS_KESS_WORDLIST_H_
#define KESS_PROGRAMS_KESS_WORDLIST_H_

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace kess_cli {

constexpr size_t kWordCount = 7776;

// Lower-case ASCII words, some with a hyphen, in the list's order, one
// after another without a separator; word k runs from kEffWordStart[k] up
// to kEffWordStart[k + 1]. Offsets, not pointers: a table of pointers would
// be relocated, page by page, at every start of kess.
extern const char kEffWordText[];
extern const uint32_t kEffWordStart[kWordCount + 1];

// Word |k| of the list, k < kWordCount.
inline std::string_view eff_word(size_t k) {
  return std::string_view(kEffWordText + kEffWordStart[k],
                          kEffWordStart[k + 1] - kEffWordStart[k]);
}
// The length in bytes of the longest of them.
extern const size_t kLongestWord;

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_WORDLIST_H_
