/*
 * Builds the exit code paragraph from the table as one long line, then wraps it.
 */
#include "cli/exit_codes.h"

#include <iterator>

namespace kess_cli {
namespace {

constexpr size_t kHelpColumns = 75;

}  // namespace

std::string exit_codes_paragraph() {
  std::string text = "Exit codes:";
  for (const ExitCodeInfo& row : kExitCodeTable) {
    // The last row is known by its code, which works because no two rows share one.
    text +=
        ' ' + std::to_string(row.code) + ' ' + row.summary +
        (row.code == kExitCodeTable[std::size(kExitCodeTable) - 1].code ? "."
                                                                        : ",");
  }
  // Greedy wrapping at the spaces: a word goes to the next line when it
  // would pass the last column.
  std::string wrapped;
  size_t line_start = 0;
  size_t word_start = 0;
  while (word_start < text.size()) {
    size_t word_end = text.find(' ', word_start);
    if (word_end == std::string::npos) {
      word_end = text.size();
    }
    std::string_view word(text.data() + word_start, word_end - word_start);
    // The 1 is the space before the word: after 70 columns a word of 4 makes 75 and fits, one of 5
    // goes to the next line. An empty line takes a word of whatever length.
    if (wrapped.size() > line_start &&
        wrapped.size() - line_start + 1 + word.size() > kHelpColumns) {
      wrapped += '\n';
      line_start = wrapped.size();
    } else if (wrapped.size() > line_start) {
      wrapped += ' ';
    }
    wrapped += word;
    word_start = word_end + 1;
  }
  return wrapped;
}

}  // namespace kess_cli
