#include "entries/text_fold.h"

#include <stdint.h>
#include <stdlib.h>
#include <unicase.h>
#include <uninorm.h>
#include <unistr.h>

#include <algorithm>
#include <new>

namespace kess_cli {

void fold_case_into(std::string_view text, Secret& folded) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // ASCII text folds to its ASCII lower case under Unicode's folding too,
  // and NFC leaves it as it is: the common case skips the library.
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
  if (ascii || u8_check(bytes, text.size()) != nullptr) {
    folded.reserve(text.size());
    std::transform(text.begin(), text.end(), folded.data(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    folded.set_size(text.size());
    return;
  }
  if (text.size() > (SIZE_MAX - 16) / 2) {
    throw std::bad_alloc();
  }
  // Folding rarely makes text longer than this (ß becomes ss); when it
  // does, the library returns a block of its own, which is wiped and freed
  // once copied.
  folded.reserve(text.size() * 2 + 16);
  folded.set_size(0);
  size_t size = folded.capacity();
  uint8_t* result =
      u8_casefold(bytes, text.size(), nullptr, UNINORM_NFC,
                  reinterpret_cast<uint8_t*>(folded.data()), &size);
  if (result == nullptr) {
    throw std::bad_alloc();
  }
  if (result != reinterpret_cast<uint8_t*>(folded.data())) {
    folded.append({reinterpret_cast<const char*>(result), size});
    wipe_secret(result, size);
    free(result);
    return;
  }
  folded.set_size(size);
}

Secret fold_case(std::string_view text) {
  Secret folded;
  fold_case_into(text, folded);
  return folded;
}

TextMatcher::TextMatcher(std::string_view part, bool ignore_case)
    : ignore_case_(ignore_case) {
  if (ignore_case) {
    part_ = fold_case(part);
  } else {
    part_.append(part);
  }
}

bool TextMatcher::found_in(std::string_view text) const {
  if (!ignore_case_) {
    return text.find(part_.view()) != std::string_view::npos;
  }
  fold_case_into(text, folded_);
  return folded_.view().find(part_.view()) != std::string_view::npos;
}

}  // namespace kess_cli
