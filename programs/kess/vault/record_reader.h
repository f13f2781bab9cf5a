// The records of a vault, one at a time, in slot order, for the commands
// that go through every record but keep little of each: a copy of every
// full record would take as much memory again as the vault itself.
#ifndef KESS_PROGRAMS_KESS_RECORD_READER_H_
#define KESS_PROGRAMS_KESS_RECORD_READER_H_

#include "kessarin.h"

#include <stddef.h>

#include <array>

#include "secrets/secret.h"
#include "secrets/wiped.h"
#include "vault/vault.h"

namespace kess_cli {

// The ids and the order come from the basic records, which are let go as
// soon as their ids are copied; each full record is then fetched by its id
// into one wiped buffer, so that at most one full record is copied at a
// time.
//
// A vault read from a file may hold an id twice, and a basic record cuts an
// id that fills its field: such ids do not name their own slot. Twice the
// same basic id, or an id that finds nothing, makes the reader take the
// library's copy of every full record instead, whose slot i is record i.
class RecordReader {
 public:
  explicit RecordReader(const Vault& vault);

  size_t size() const { return count_; }

  // The record of slot |i|, valid until the next call.
  const kess_entry& operator[](size_t i);

  // Whether the reader fell back to the copy of every record: only then
  // may two records share an id.
  bool whole_read() const { return whole_read_; }
  // That copy; empty unless whole_read().
  const EntryList& whole() const { return whole_; }

 private:
  using Id = std::array<char, KESS_ID_SIZE>;

  void read_whole();

  const Vault& vault_;
  size_t count_ = 0;
  WipedVector<Id> ids_;
  EntryBox buffer_;
  bool whole_read_ = false;
  EntryList whole_;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_RECORD_READER_H_
