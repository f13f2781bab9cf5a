// kess gen and add --generate: characters left out, passphrases from the
// EFF word list, the entropy that --json reports and the one length limit.
#include "kessarin.h"

#include <math.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

namespace kess_test {
namespace {

using Json = nlohmann::json;

// The 88 characters gen may draw from when no option narrows the set: 26 lower-case, 26
// upper-case, 10 digits and 26 symbols. The tests derive each expected alphabet and its entropy
// from this string.
constexpr char kAll[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    "!@#$%^&*()-_=+[]{}|;:,.<>?";
// Eight of the 88: two digits, two capitals, three small letters and one symbol. That leaves 80,
// split into 8 digits, 24 upper-case, 23 lower-case and 25 symbols, the sizes the entropy sums
// below rely on.
constexpr char kSimilar[] = "0Oo1lIi|";

// Works on its own copy of the alphabet. Characters in left_out that the alphabet lacks change
// nothing, so a caller may pass an option's value as it stands.
std::string without(std::string alphabet, const std::string& left_out) {
  std::erase_if(alphabet,
                [&](char c) { return left_out.find(c) != std::string::npos; });
  return alphabet;
}

// The words of the list the build compiled in.
std::set<std::string> eff_words() {
  std::ifstream in(KESS_EFF_WORDLIST);
  // A set drops duplicates, and a file that cannot be opened leaves it empty. The caller's check
  // for 7776 words therefore catches a missing, cut or repeated list.
  std::set<std::string> words;
  std::string dice, word;
  // Each line is a dice number followed by its word. The number is read just to step over it.
  while (in >> dice >> word) {
    words.insert(word);
  }
  return words;
}

// Returns one piece more than there are separators, so an empty text gives one empty piece and a
// trailing separator gives an empty last one. The separator must not be empty, because start would
// then stand still.
std::vector<std::string> split(const std::string& text,
                               const std::string& separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos;
       start = at + separator.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

TEST(KessGeneratorTest, LeftOutCharactersNeverAppearAndEntropyCountsTheRest) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    size_t length;
    std::string alphabet;
    // With every class required, strings that miss a class cannot be drawn, so the figure falls
    // below the plain product.
    double bits;  // log2(alphabet) x length, or less with --every-class
  };
  // The first row gives no --length and so pins the default of 20. In the second, the double quote
  // is not among the 88 characters, so seven are lost and 81 remain. The every-class sum is
  // inclusion and exclusion: 56 is 80 without the 24 capitals, 33 is digits plus symbols, and 8 is
  // digits alone.
  const Row rows[] = {
      {"similar",
       {"--exclude-similar"},
       20,
       without(kAll, kSimilar),
       20 * log2(80.0)},
      {"given set",
       {"--exclude", "aeiou\"{}", "--length", "64"},
       64,
       without(kAll, "aeiou{}"),
       64 * log2(81.0)},
      {"both, digits only",
       {"--exclude-similar", "--exclude", "9", "--no-upper", "--no-lower",
        "--no-symbols", "--length", "30"},
       30,
       "2345678",
       30 * log2(7.0)},
      // 8 of 80 characters with every class: of 80^8 strings, those that
      // miss no class (digits 8, letters 24 and 23, symbols 25).
      {"every class",
       {"--exclude-similar", "--every-class", "--length", "8"},
       8,
       without(kAll, kSimilar),
       log2(pow(80, 8) - pow(56, 8) - pow(57, 8) - pow(72, 8) - pow(55, 8) +
            pow(33, 8) + pow(32, 8) + pow(48, 8) + pow(31, 8) + pow(47, 8) +
            pow(49, 8) - pow(8, 8) - pow(24, 8) - pow(23, 8) - pow(25, 8))},
      {"library's generator",
       {"--no-symbols", "--length", "1023"},
       1023,
       without(kAll, "!@#$%^&*()-_=+[]{}|;:,.<>?"),
       1023 * log2(62.0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"gen", "--json"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // The draws are random, so several runs give a character that should be left out more chances
    // to show up.
    for (int i = 0; i < 5; ++i) {
      Outcome run = run_kess(args);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      Json json = Json::parse(run.out);
      std::string password = json.at("password");
      EXPECT_EQ(password.size(), row.length);
      EXPECT_EQ(password.find_first_not_of(row.alphabet), std::string::npos)
          << password;
      // The tolerance admits a figure rounded to one decimal place, which is off by at most 0.05,
      // plus a little for floating point.
      EXPECT_NEAR(json.at("entropy_bits").get<double>(), row.bits, 0.051);
    }
  }
}

TEST(KessGeneratorTest, DrawsEveryAllowedCharacterEquallyOften) {
  // Three digits are left; 10 x 1023 draws give each about 3410 times
  // (standard deviation 48). A sampler that skips or favours one, as a
  // modulo without rejection or an off-by-one would, is far outside.
  std::map<char, int> counts;
  for (int i = 0; i < 10; ++i) {
    Outcome run = run_kess({"gen", "--no-upper", "--no-lower", "--no-symbols",
                            "--exclude", "0123456", "--length", "1023"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Cutting at 1023 keeps the newline after the password out of the counts.
    for (char c : run.out.substr(0, 1023)) {
      ++counts[c];
    }
  }
  // This has to come before the loop, since counts[c] would insert a missing digit with a count of
  // zero.
  ASSERT_EQ(counts.size(), 3u);
  for (char c : {'7', '8', '9'}) {
    // A margin of 300 is about six standard deviations, so a fair generator practically never
    // fails here.
    EXPECT_NEAR(counts[c], 3410, 300) << c;
  }
}

TEST(KessGeneratorTest, PassphrasesAreWordsOfTheListAndNeverCut) {
  std::set<std::string> list = eff_words();
  ASSERT_EQ(list.size(), 7776u);
  struct Row {
    std::vector<std::string> args;
    std::string separator;
    size_t words;
    bool capitalized;
  };
  const Row rows[] = {
      {{"--words", "6"}, "-", 6, false},
      {{"--words", "4", "--separator", " ", "--capitalize"}, " ", 4, true},
      {{"--words", "3", "--separator", "%%"}, "%%", 3, false},
      {{"--words", "102"}, "-", 102, false},  // 102 x 9 + 101 fits 1023
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"gen", "--json"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Outcome run = run_kess(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    Json json = Json::parse(run.out);
    // Four words of the list hold a "-" ("yo-yo"), so the pieces between
    // separators are joined back into words: the passphrase must split
    // into exactly row.words words of the list.
    std::vector<std::string> pieces = split(json.at("password"), row.separator);
    // The first letter's case must agree with the row before it is lowered for the lookup. A
    // capital in a plain passphrase, or a small letter in a capitalized one, thus makes the piece
    // no word.
    auto is_word = [&](std::string word) {
      if (word.empty() ||
          (word[0] >= 'A' && word[0] <= 'Z') != row.capitalized) {
        return false;
      }
      word[0] = static_cast<char>(tolower(word[0]));
      return list.count(word) != 0;
    };
    // counts[i]: the numbers of words the first i pieces can make.
    std::vector<std::set<size_t>> counts(pieces.size() + 1);
    counts[0].insert(0);
    // Each end is reached from the starts before it, whose counts are already complete. For
    // "yo-yo" split at "-", the joined piece from start 0 to end 2 is a word, so counts[2] gains 0
    // + 1 = 1.
    for (size_t end = 1; end <= pieces.size(); ++end) {
      std::string word;
      for (size_t start = end; start-- > 0;) {
        // The word grows to the left by one piece per step, with the separator put back between
        // pieces.
        word = start + 1 == end ? pieces[start]
                                : pieces[start] + row.separator + word;
        if (is_word(word)) {
          for (size_t n : counts[start]) {
            counts[end].insert(n + 1);
          }
        }
      }
    }
    // One passphrase can be read in more than one way, so it is enough that the expected number is
    // among the counts.
    EXPECT_TRUE(counts.back().count(row.words)) << run.out;
    // Each word adds log2(7776), about 12.9 bits, so six words give about 77.5. Separator and
    // capitals are fixed by the options and add nothing.
    EXPECT_NEAR(json.at("entropy_bits").get<double>(), row.words * log2(7776.0),
                0.051);
  }
  // A passphrase that could be longer than a record holds is refused
  // before it is drawn, whatever words it would get.
  Outcome long_one = run_kess({"gen", "--words", "103"});
  // The bound assumes nine letters for each word: 103 x 9 + 102 separators = 1029, while 102 words
  // need at most 1019.
  EXPECT_EQ(long_one.exit_code, 7);
  EXPECT_EQ(long_one.out, "");
  EXPECT_NE(long_one.err.find("up to 1029 bytes; the limit is 1023"),
            std::string::npos)
      << long_one.err;
}

TEST(KessGeneratorTest, AddGeneratesUpToTheSameLimitAsGen) {
  TempDir dir;
  std::string vault = dir.file("v.kess");
  write_text(dir.file("master"), "master\n");
  auto kess = [&](std::vector<std::string> args) {
    args.push_back("--password-file");
    args.push_back(dir.file("master"));
    return run_kess(args);
  };
  ASSERT_EQ(kess({"init", vault}).exit_code, 0);
  Outcome longest = kess({"add", vault, "--title", "long", "--generate",
                          "--length", "1023", "--exclude-similar"});
  ASSERT_EQ(longest.exit_code, 0) << longest.err;
  Outcome phrase = kess({"add", vault, "--title", "phrase", "--generate",
                         "--words", "5", "--separator", "."});
  ASSERT_EQ(phrase.exit_code, 0) << phrase.err;
  // The add command prints the new entry's id first, and 36 characters is the length of a UUID in
  // text form.
  Outcome shown =
      kess({"show", vault, longest.out.substr(0, 36), "--field", "password"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // The 1023 characters and a newline: the password came back from the vault uncut.
  EXPECT_EQ(shown.out.size(), 1024u);
  EXPECT_EQ(shown.out.find_first_of(kSimilar), std::string::npos);
  shown =
      kess({"show", vault, phrase.out.substr(0, 36), "--field", "password"});
  // The final newline is dropped before splitting. A word may hold a "-" but no ".", so the pieces
  // are the words themselves.
  EXPECT_EQ(split(shown.out.substr(0, shown.out.size() - 1), ".").size(), 5u);
  for (const char* length : {"1024"}) {
    for (const char* command : {"gen", "add"}) {
      std::vector<std::string> args = {command};
      // The same bad length goes through both commands, and add needs its vault and title first or
      // it would fail for another reason.
      if (std::string(command) == "add") {
        args.insert(args.end(), {vault, "--title", "t", "--generate"});
      }
      args.insert(args.end(), {"--length", length});
      Outcome run = kess(args);
      EXPECT_EQ(run.exit_code, 1) << command;
      EXPECT_NE(run.err.find("not in range 8 to 1023"), std::string::npos)
          << run.err;
    }
  }
}

TEST(KessGeneratorTest, RefusesOptionsThatCannotWork) {
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  // Excluding every character of a class that is still switched on is an error, not a silent way
  // to switch it off. The other rows pair options that belong to different modes, or ask for no
  // words.
  const Row rows[] = {
      {{"--exclude", "0123456789"}, 1, "every digit is excluded"},
      {{"--no-upper", "--no-digits", "--no-symbols", "--exclude",
        "abcdefghijklmnopqrstuvwxyz"},
       1,
       "every lower-case letter is excluded"},
      {{"--words", "4", "--length", "9"}, 1, "--length excludes --words"},
      {{"--words", "4", "--exclude-similar"}, 1, "excludes --words"},
      {{"--separator", "."}, 1, "--separator requires --words"},
      {{"--words", "0"}, 1, "--words"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"gen"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Outcome run = run_kess(args);
    SCOPED_TRACE(row.message);
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    // A refusal must leave standard output empty, so that a script capturing it cannot take
    // something else for a password.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kess_test
