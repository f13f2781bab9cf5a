// The compact record's conversions. The five operations that exchange it
// convert around one call of their full-record twins (c_api.cc).
#include "compact_records.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "entry.h"
#include "secure.h"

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

kess_status to_basic_array(RecordArray<kess_entry> full,
                           RecordArray<kess_entry_basic>* out) {
  // The full records hold passwords: wiped before they are freed, on every
  // path.
  WipeOnExit wipe_full(full.records.get(), full.count * sizeof(kess_entry));
  if (full.count == 0) {
    *out = RecordArray<kess_entry_basic>{};
    return KESS_OK;
  }
  MallocPtr<kess_entry_basic> basic(static_cast<kess_entry_basic*>(
      calloc(full.count, sizeof(kess_entry_basic))));
  if (basic == nullptr) {
    return KESS_ERR_NOMEM;
  }
  for (size_t i = 0; i < full.count; ++i) {
    copy_fields(full.records.get()[i], basic.get()[i]);
  }
  out->records = std::move(basic);
  out->count = full.count;
  return KESS_OK;
}

}  // namespace kess
