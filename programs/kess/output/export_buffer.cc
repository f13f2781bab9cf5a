#include "output/export_buffer.h"

#include <utility>

namespace kess_cli {

// Room for the one entry that takes the buffer past |flush_at|, so that it
// rarely has to grow.
constexpr size_t kEntryRoom = size_t{256} << 10;

ExportBuffer::ExportBuffer(Sink sink, size_t flush_at)
    : sink_(std::move(sink)),
      flush_at_(flush_at),
      text_(flush_at + kEntryRoom) {}

void ExportBuffer::flush() {
  if (text_.empty()) {
    return;
  }
  sink_(text_.view());
  wipe_secret(text_.data(), text_.size());
  text_.set_size(0);
}

}  // namespace kess_cli
