// The compact 6,712-byte record: conversions to and from the full record.
//
// The conversions zero the target first and copy each text field no further
// than its size minus one, so every field they produce ends with a NUL
// inside it, whatever the source held.
#ifndef KESSARIN_SRC_COMPACT_RECORDS_H_
#define KESSARIN_SRC_COMPACT_RECORDS_H_

#include "kessarin.h"

#include "store.h"

namespace kess {

// Zeroes all of |basic|, then copies each text field up to its size minus
// one byte (stopping at a NUL) and both times. The extension areas are left
// behind.
void entry_to_basic(const kess_entry& entry, kess_entry_basic& basic);

// Zeroes all of |entry|, then copies as above; both extension areas stay
// zero.
void basic_to_entry(const kess_entry_basic& basic, kess_entry& entry);

// entry_to_basic into a |basic| that is already all zeros, as the records
// of a freshly calloc'd array are.
void entry_to_zeroed_basic(const kess_entry& entry, kess_entry_basic& basic);

}  // namespace kess

#endif  // KESSARIN_SRC_COMPACT_RECORDS_H_
