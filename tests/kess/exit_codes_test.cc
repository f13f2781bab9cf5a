// The README's table of exit codes, held to kess's own table: the same
// codes, each with the same meaning, however the Markdown is laid out; and
// the man page's EXIT STATUS, held to the same codes.
#include "cli/exit_codes.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kess_cli {
namespace {

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t");
  return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

// A cell's text without its Markdown: code spans and bold marks dropped,
// \| unescaped, runs of white space made one space.
std::string plain(const std::string& cell) {
  std::string text;
  for (size_t i = 0; i < cell.size(); ++i) {
    char c = cell[i];
    if (c == '`' || (c == '*' && i + 1 < cell.size() && cell[i + 1] == '*')) {
      i += c == '*' ? 1 : 0;
      continue;
    }
    if (c == '\\' && i + 1 < cell.size() && cell[i + 1] == '|') {
      continue;
    }
    bool space = c == ' ' || c == '\t';
    if (!space || (!text.empty() && text.back() != ' ')) {
      text += space ? ' ' : c;
    }
  }
  return trimmed(text);
}

// The cells of a table row "| a | b |", split at the pipes that are not
// escaped.
std::vector<std::string> cells_of(const std::string& row) {
  std::string line = trimmed(row);
  if (!line.empty() && line.front() == '|') {
    line.erase(0, 1);
  }
  if (!line.empty() && line.back() == '|' &&
      (line.size() < 2 || line[line.size() - 2] != '\\')) {
    line.pop_back();
  }
  std::vector<std::string> cells(1);
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
      cells.back() += "\\|";
      ++i;
    } else if (line[i] == '|') {
      cells.emplace_back();
    } else {
      cells.back() += line[i];
    }
  }
  return cells;
}

bool is_heading(const std::string& line, const std::string& title) {
  size_t hashes = line.find_first_not_of('#');
  return hashes != 0 && hashes != std::string::npos &&
         trimmed(line.substr(hashes)) == title;
}

// Code -> meaning, from the first table under the heading "Exit codes";
// empty when there is none.
std::map<int, std::string> readme_exit_codes(const std::string& markdown) {
  std::map<int, std::string> codes;
  std::istringstream lines(markdown);
  std::string line;
  while (std::getline(lines, line) && !is_heading(line, "Exit codes")) {
  }
  bool in_table = false;
  size_t row = 0;
  while (std::getline(lines, line)) {
    // A row may leave out its outer pipes once the table has begun.
    bool table_line = trimmed(line).rfind('|', 0) == 0 ||
                      (in_table && line.find('|') != std::string::npos);
    if (!table_line) {
      if (in_table || trimmed(line).rfind('#', 0) == 0) {
        break;
      }
      continue;
    }
    in_table = true;
    if (row++ < 2) {  // the header and the |---|---| line
      continue;
    }
    std::vector<std::string> cells = cells_of(line);
    EXPECT_EQ(cells.size(), 2u) << line;
    if (cells.size() == 2) {
      EXPECT_TRUE(
          codes.emplace(std::stoi(plain(cells[0])), plain(cells[1])).second)
          << "code listed twice: " << line;
    }
  }
  return codes;
}

std::string read_file(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(ExitCodeTableTest, ReadmeListsEveryCodeWithItsMeaning) {
  std::string readme = read_file(KESS_README);
  ASSERT_FALSE(readme.empty()) << KESS_README;
  std::map<int, std::string> listed = readme_exit_codes(readme);
  for (const ExitCodeInfo& row : kExitCodeTable) {
    auto found = listed.find(row.code);
    if (found == listed.end()) {
      ADD_FAILURE() << "the README does not list exit code " << row.code;
      continue;
    }
    EXPECT_EQ(found->second, row.meaning) << "exit code " << row.code;
    listed.erase(found);
  }
  for (const auto& [code, meaning] : listed) {
    ADD_FAILURE() << "the README lists exit code " << code
                  << ", which kess does not have: " << meaning;
  }
}

// The codes of the man page's EXIT STATUS section: one ".B N" after each
// ".TP" up to the next section.
std::vector<int> man_page_exit_codes(const std::string& page) {
  std::vector<int> codes;
  size_t start = page.find("\n.SH \"EXIT STATUS\"\n");
  if (start == std::string::npos) {
    return codes;
  }
  size_t end = page.find("\n.SH ", start + 1);
  std::istringstream section(page.substr(start, end - start));
  std::string line;
  bool after_tp = false;
  while (std::getline(section, line)) {
    if (after_tp && line.rfind(".B ", 0) == 0) {
      codes.push_back(std::stoi(line.substr(3)));
    }
    after_tp = line == ".TP";
  }
  return codes;
}

TEST(ExitCodeTableTest, ManPageListsEveryCodeInOrder) {
  std::string page = read_file(KESS_MAN_PAGE);
  ASSERT_FALSE(page.empty()) << KESS_MAN_PAGE;
  std::vector<int> expected;
  for (const ExitCodeInfo& row : kExitCodeTable) {
    expected.push_back(row.code);
  }
  EXPECT_EQ(man_page_exit_codes(page), expected);
}

TEST(ExitCodeTableTest, ReadsTheTableWhateverItsLayout) {
  const std::string markdown =
      "## Other\n| 9 | not this table |\n"
      "#### Exit codes\n\nText before the table.\n\n"
      "|Code|Meaning|\n| :-- | --: |\n"
      "|   0   |   **success**   |\n"
      "| 1 | `rm` without a\tterminal, a \\| in a cell |\n"
      "3 | no leading pipe\n"
      "\nAfter the table.\n| 4 | a later table |\n";
  std::map<int, std::string> expected = {
      {0, "success"},
      {1, "rm without a terminal, a | in a cell"},
      {3, "no leading pipe"}};
  EXPECT_EQ(readme_exit_codes(markdown), expected);
}

}  // namespace
}  // namespace kess_cli
