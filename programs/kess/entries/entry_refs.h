// Entries handed from one part of kess to another by pointer: the records
// stay in the array the library returned (or in a listing), and a selection
// of them, sorted or filtered, is only a vector of pointers into it.
#ifndef KESS_PROGRAMS_KESS_ENTRY_REFS_H_
#define KESS_PROGRAMS_KESS_ENTRY_REFS_H_

#include "kessarin.h"

#include <vector>

namespace kess_cli {

using EntryRefs = std::vector<const kess_entry*>;
struct ListedEntry;  // vault/listed_entry.h
using ListedRefs = std::vector<const ListedEntry*>;

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_ENTRY_REFS_H_
