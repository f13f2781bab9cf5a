// The compact record's conversions. The five operations that exchange it
// convert around one call of their full-record twins (c_api.cc).
#include "compact_records.h"

#include <string.h>

#include "entry.h"

namespace kess {
namespace {

// A bounded string copy into a zeroed field: at most N - 1 bytes, stopping at
// the source's NUL, never reading past the source field.
template <class From, class To>
void copy_fields(const From& from, To& to) {
  for_each_text_field(from, to, [](const auto& source, auto& target) {
    static_assert(sizeof source == sizeof target);
    memcpy(target, source, strnlen(source, sizeof source - 1));
  });
  to.created = from.created;
  to.modified = from.modified;
}

}  // namespace

void entry_to_basic(const kess_entry& entry, kess_entry_basic& basic) {
  memset(&basic, 0, sizeof basic);
  copy_fields(entry, basic);
}

void basic_to_entry(const kess_entry_basic& basic, kess_entry& entry) {
  memset(&entry, 0, sizeof entry);
  copy_fields(basic, entry);
}

void entry_to_zeroed_basic(const kess_entry& entry, kess_entry_basic& basic) {
  copy_fields(entry, basic);
}

}  // namespace kess
