#include "entries/generator.h"

#include <math.h>
#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#include <openssl/rand.h>

#include "cli/errors.h"
#include "entries/wordlist.h"

namespace kess_cli {
namespace {

// The library's classes, in the order in which its pool holds them.
struct CharacterClass {
  const char* name;
  std::string_view characters;
  bool GeneratorOptions::*selected;
};
constexpr CharacterClass kClasses[] = {
    {"lower-case letter", "abcdefghijklmnopqrstuvwxyz",
     &GeneratorOptions::lower},
    {"upper-case letter", "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
     &GeneratorOptions::upper},
    {"digit", "0123456789", &GeneratorOptions::digits},
    {"symbol", "!@#$%^&*()-_=+[]{}|;:,.<>?", &GeneratorOptions::symbols},
};

// Redraws of --every-class before giving up. The rarest selection that
// check_generator lets through (three classes cut to one character each
// beside 26 letters, 8 characters) still qualifies in over 1 draw of 70,
// so a working random generator never meets this bound.
constexpr int kMaxDraws = 10000;

bool left_out(char c, const GeneratorOptions& options) {
  return (options.exclude_similar &&
          std::string_view(kSimilarCharacters).find(c) !=
              std::string_view::npos) ||
         options.exclude.find(c) != std::string::npos;
}

// The characters of each selected class that are not left out, in pool
// order; an unselected class is empty.
struct Alphabet {
  std::vector<std::string> classes;
  std::string all;
};

Alphabet alphabet_of(const GeneratorOptions& options) {
  Alphabet alphabet;
  for (const CharacterClass& character_class : kClasses) {
    std::string kept;
    if (options.*character_class.selected) {
      for (char c : character_class.characters) {
        if (!left_out(c, options)) {
          kept.push_back(c);
        }
      }
    }
    alphabet.all += kept;
    alphabet.classes.push_back(std::move(kept));
  }
  return alphabet;
}

bool draws_itself(const GeneratorOptions& options) {
  return options.exclude_similar || !options.exclude.empty();
}

// The share of all |length|-character strings over |alphabet| that hold
// every selected class at least once, by inclusion and exclusion over the
// classes that might be missing.
double every_class_share(const Alphabet& alphabet, uint32_t length) {
  double n = static_cast<double>(alphabet.all.size());
  size_t count = alphabet.classes.size();
  double share = 0;
  for (unsigned missing = 0; missing < (1u << count); ++missing) {
    double left = n;
    int sign = 1;
    bool possible = true;
    for (size_t c = 0; c < count; ++c) {
      if ((missing & (1u << c)) == 0) {
        continue;
      }
      if (alphabet.classes[c].empty()) {
        possible = false;  // an unselected class is never required
        break;
      }
      left -= static_cast<double>(alphabet.classes[c].size());
      sign = -sign;
    }
    if (possible) {
      share += sign * pow(left / n, static_cast<double>(length));
    }
  }
  return share;
}

// A uniform number below |bound| (at most 2^32 - 1): four bytes from
// RAND_bytes at a time, drawn again when they fall in the incomplete last
// block of |bound| values, so no value is more likely than another. A
// draw is rejected with a probability under 1/2, so the expected number of
// draws is under two.
uint32_t uniform_below(uint32_t bound) {
  const uint64_t range = uint64_t{1} << 32;
  const uint64_t limit = range - range % bound;
  for (;;) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      throw Failure(kExitCrypto, "the random generator failed");
    }
    uint64_t value = uint64_t{bytes[0]} | uint64_t{bytes[1]} << 8 |
                     uint64_t{bytes[2]} << 16 | uint64_t{bytes[3]} << 24;
    wipe_secret(bytes, sizeof bytes);
    if (value < limit) {
      uint32_t result = static_cast<uint32_t>(value % bound);
      value = 0;
      return result;
    }
  }
}

bool has_every_class(std::string_view password, const Alphabet& alphabet) {
  for (const std::string& characters : alphabet.classes) {
    if (!characters.empty() &&
        password.find_first_of(characters) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void draw_characters(const GeneratorOptions& options, const Alphabet& alphabet,
                     Secret& password) {
  if (!draws_itself(options)) {
    check_status(
        kess_generate_password(options.length, options.upper, options.lower,
                               options.digits, options.symbols, password.data(),
                               password.capacity() + 1),
        "generating a password");
    password.set_size(options.length);
    return;
  }
  password.set_size(0);
  const auto n = static_cast<uint32_t>(alphabet.all.size());
  for (uint32_t i = 0; i < options.length; ++i) {
    password.push_back(alphabet.all[uniform_below(n)]);
  }
}

// The longest passphrase that the options can give.
size_t longest_passphrase(const GeneratorOptions& options) {
  return options.words * kLongestWord +
         (options.words - 1) * options.separator.size();
}

Generated passphrase(const GeneratorOptions& options) {
  Generated result;
  result.password.reserve(longest_passphrase(options));
  for (uint32_t w = 0; w < options.words; ++w) {
    if (w != 0) {
      result.password.append(options.separator);
    }
    std::string_view word = eff_word(uniform_below(kWordCount));
    size_t start = result.password.size();
    result.password.append(word);
    if (options.capitalize) {
      char& first = result.password.data()[start];
      first = static_cast<char>(first - 'a' + 'A');
    }
  }
  result.entropy_bits = options.words * log2(static_cast<double>(kWordCount));
  return result;
}

}  // namespace

void check_generator(const GeneratorOptions& options) {
  if (options.words > 0) {
    if (options.separator.find('\0') != std::string::npos) {
      throw Failure(kExitUsage, "the separator holds a NUL byte");
    }
    size_t longest = longest_passphrase(options);
    if (longest > kMaxEntryPasswordLength) {
      throw Failure(kExitTooLong, std::to_string(options.words) +
                                      " words can make a passphrase of up to " +
                                      std::to_string(longest) +
                                      " bytes; the limit is " +
                                      std::to_string(kMaxEntryPasswordLength));
    }
    return;
  }
  if (!options.upper && !options.lower && !options.digits && !options.symbols) {
    throw Failure(kExitUsage,
                  "every character class is turned off; keep at least one");
  }
  Alphabet alphabet = alphabet_of(options);
  for (size_t c = 0; c < alphabet.classes.size(); ++c) {
    if (options.*kClasses[c].selected && alphabet.classes[c].empty()) {
      throw Failure(kExitUsage, std::string("every ") + kClasses[c].name +
                                    " is excluded; add --no-" +
                                    (c == 0   ? "lower"
                                     : c == 1 ? "upper"
                                     : c == 2 ? "digits"
                                              : "symbols") +
                                    " or exclude fewer");
    }
  }
}

Generated generate(const GeneratorOptions& options) {
  check_generator(options);
  if (options.words > 0) {
    return passphrase(options);
  }
  Alphabet alphabet = alphabet_of(options);
  Generated result;
  result.password.reserve(options.length);
  double bits = options.length * log2(static_cast<double>(alphabet.all.size()));
  if (options.every_class) {
    bits += log2(every_class_share(alphabet, options.length));
  }
  result.entropy_bits = bits;
  // With every_class the whole password is drawn again until each selected
  // class occurs: every password that qualifies stays exactly as likely as
  // any other, which patching characters into a drawn password would not
  // keep.
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    draw_characters(options, alphabet, result.password);
    if (!options.every_class ||
        has_every_class(result.password.view(), alphabet)) {
      return result;
    }
  }
  throw Failure(kExitCrypto, "no password with every class after " +
                                 std::to_string(kMaxDraws) +
                                 " draws; the random generator is not working");
}

}  // namespace kess_cli
