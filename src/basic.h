// Conversions between the full and the compact entry record.
#ifndef KESSARIN_SRC_BASIC_H_
#define KESSARIN_SRC_BASIC_H_

#include "kessarin.h"

namespace kess {

// Zeroes all of |basic|, then copies each text field up to its size minus
// one byte (stopping at a NUL) and both times. The extension areas are left
// behind.
void entry_to_basic(const kess_entry& entry, kess_entry_basic& basic);

// Zeroes all of |entry|, then copies as above; both extension areas stay
// zero.
void basic_to_entry(const kess_entry_basic& basic, kess_entry& entry);

}  // namespace kess

#endif  // KESSARIN_SRC_BASIC_H_
