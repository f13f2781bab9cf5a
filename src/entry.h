// The entry records, the list of their text fields, and the bounded reads of
// those fields.
//
// A caller, or a vault file, may hand over a record whose id, title,
// username or url fills its field with no NUL. Every read of those fields
// goes through the helpers below, which never look past the field: such a
// field reads as all of its bytes.
#ifndef KESSARIN_SRC_ENTRY_H_
#define KESSARIN_SRC_ENTRY_H_

#include "kessarin.h"

#include <stddef.h>
#include <string.h>

namespace kess {

static_assert(sizeof(kess_entry) == KESS_ENTRY_SIZE);
static_assert(alignof(kess_entry) == 8);
static_assert(sizeof(kess_entry_basic) == KESS_ENTRY_BASIC_SIZE);
static_assert(alignof(kess_entry_basic) == 8);
static_assert(offsetof(kess_entry, extension_b) + KESS_EXTENSION_B_SIZE ==
              KESS_ENTRY_SIZE);

// Calls |visit| on each text field of |a| paired with the same field of |b|,
// in record order. Both records have the six text fields, kess_entry and
// kess_entry_basic alike: this is the one list of them.
template <class A, class B, class Visit>
void for_each_text_field(A& a, B& b, Visit visit) {
  visit(a.id, b.id);
  visit(a.title, b.title);
  visit(a.username, b.username);
  visit(a.password, b.password);
  visit(a.notes, b.notes);
  visit(a.url, b.url);
}

// A field's text: up to its first NUL, or the whole field when it has none.
struct FieldText {
  const char* data;
  size_t size;
};

template <size_t N>
inline FieldText field_text(const char (&field)[N]) {
  return FieldText{field, strnlen(field, N)};
}

// The text of an id given as an argument, read no further than the field's
// size: up to its NUL, or its first 37 bytes when it has none there. Those
// can equal only a stored id that fills its field with no NUL.
inline FieldText id_text(const char* id) {
  return FieldText{id, strnlen(id, KESS_ID_SIZE)};
}

// True when the id field's text equals |id|, byte for byte.
inline bool id_equals(const char (&field)[KESS_ID_SIZE], FieldText id) {
  FieldText stored = field_text(field);
  return stored.size == id.size && memcmp(stored.data, id.data, id.size) == 0;
}

// True when |needle| (of |needle_size| bytes, not empty) occurs in |text|.
inline bool text_contains(FieldText text, const char* needle,
                          size_t needle_size) {
  return needle_size <= text.size &&
         memmem(text.data, text.size, needle, needle_size) != nullptr;
}

}  // namespace kess

#endif  // KESSARIN_SRC_ENTRY_H_
