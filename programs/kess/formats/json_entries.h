// kess's own JSON export, read back: every part of every entry, rich data
// included, as export --json writes it.
#ifndef KESS_PROGRAMS_KESS_JSON_ENTRIES_H_
#define KESS_PROGRAMS_KESS_JSON_ENTRIES_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "secrets/secret.h"

namespace kess_cli {

// Whether |text| is a JSON array (after a byte order mark and white space)
// rather than CSV, whose header never starts with '['.
bool looks_like_json(const Secret& text);

// The entries of an export --json file named |file|, each checked to fit
// (texts and rich data) and given a fresh id. Throws a Failure naming the
// file and the entry; a file of more than |most| entries is refused
// (kExitTooLong) before any of them is made.
std::vector<EntryBox> parse_entries_json(const Secret& text,
                                         const std::string& file,
                                         size_t most = SIZE_MAX);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_JSON_ENTRIES_H_
