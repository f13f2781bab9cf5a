// The EFF long word list (7,776 words, five dice a word) that passphrases
// are drawn from. The build takes it from the system's diceware package,
// checks its word count and SHA-256, and compiles it in (eff_wordlist.cmake),
// so kess reads no word file at run time.
#ifndef KESS_PROGRAMS_KESS_WORDLIST_H_
#define KESS_PROGRAMS_KESS_WORDLIST_H_

#include <stddef.h>

#include <array>
#include <string_view>

namespace kess_cli {

constexpr size_t kWordCount = 7776;

// Lower-case ASCII words, some with a hyphen, in the list's order.
extern const std::array<std::string_view, kWordCount> kEffWords;
// The length in bytes of the longest of them.
extern const size_t kLongestWord;

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_WORDLIST_H_
