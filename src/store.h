// Lookups in the entry store that the other parts of the vault share.
#ifndef KESSARIN_SRC_STORE_H_
#define KESSARIN_SRC_STORE_H_

#include "kessarin.h"

#include <stddef.h>

#include "entry.h"

namespace kess {

constexpr size_t kNoSlot = static_cast<size_t>(-1);

// The first slot in use, in slot order, whose id equals |id|; kNoSlot when
// there is none.
size_t find_slot(const kess_vault& vault, FieldText id);

}  // namespace kess

#endif  // KESSARIN_SRC_STORE_H_
