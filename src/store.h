// Lookups in the entry store that the other parts of the vault share.
#ifndef KESSARIN_SRC_STORE_H_
#define KESSARIN_SRC_STORE_H_

#include "kessarin.h"

#include <stddef.h>

#include "entry.h"
#include "id_index.h"

namespace kess {

// The first slot in use, in slot order, whose id equals |id|; kNoSlot when
// there is none. Constant time on average, through the handle's id index.
size_t find_slot(const kess_vault& vault, FieldText id);

}  // namespace kess

#endif  // KESSARIN_SRC_STORE_H_
