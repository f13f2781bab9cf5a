// The text of an export on its way to its file: gathered in one wiped
// buffer that goes out whenever an entry leaves it full, so that the text
// is never held whole, however large the vault.
#ifndef KESS_PROGRAMS_KESS_EXPORT_BUFFER_H_
#define KESS_PROGRAMS_KESS_EXPORT_BUFFER_H_

#include <stddef.h>

#include <functional>
#include <string_view>

#include "secrets/secret.h"

namespace kess_cli {

class ExportBuffer {
 public:
  // Takes each full buffer; a failure throws.
  using Sink = std::function<void(std::string_view)>;

  // A MiB of text a write: few calls, and a small part of any vault.
  static constexpr size_t kDefaultFlushAt = size_t{1} << 20;

  explicit ExportBuffer(Sink sink, size_t flush_at = kDefaultFlushAt);

  // Where a writer appends the text of the entry at hand.
  Secret& text() { return text_; }
  // After each entry: hands the buffer on once it holds |flush_at| bytes.
  void entry_done() {
    if (text_.size() >= flush_at_) {
      flush();
    }
  }
  // Hands what the buffer holds on, and wipes it.
  void flush();

 private:
  Sink sink_;
  size_t flush_at_;
  Secret text_;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_EXPORT_BUFFER_H_
