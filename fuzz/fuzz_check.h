// What the fuzz targets and their seed writer share: a check that stays on
// in every build, and the master password of the seed vault files.
#ifndef KESSARIN_FUZZ_FUZZ_CHECK_H_
#define KESSARIN_FUZZ_FUZZ_CHECK_H_

#include <stdio.h>
#include <stdlib.h>

// Unlike assert(), never compiled out: a failed property aborts, and
// libFuzzer keeps the input that did it.
#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      abort();                                                                 \
    }                                                                          \
  } while (0)

namespace kess_fuzz {

// make_seeds saves its vault files under this password, and fuzz_open opens
// every input with it, so that mutations of a seed can still authenticate.
constexpr char kPassword[] = "fuzz master password";

}  // namespace kess_fuzz

#endif  // KESSARIN_FUZZ_FUZZ_CHECK_H_
