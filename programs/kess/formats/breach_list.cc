/*
 * Looks up SHA-1 hashes in a sorted text file of HASH:COUNT lines without loading it whole.
 * Opening checks the first line and those at the end of the file; each lookup then halves a range
 * of byte offsets. Since lines differ in length, an offset is first moved to the next line start,
 * and the line there is parsed, which also tells where the following one begins. A malformed line,
 * or one out of order with those a lookup has met, ends in a Failure.
 */
#include "formats/breach_list.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "cli/errors.h"
#include "entries/hex_digit.h"
#include "output/render.h"
#include "sys/io.h"

namespace kess_cli {
namespace {

// 40 hex digits, ':', a count of at most 20 digits, "\r\n".
constexpr size_t kLongestLine = 40 + 1 + 20 + 2;

}  // namespace

BreachList::BreachList(const std::string& path) : path_(path) {
  file_.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (file_.get() < 0 || fstat(file_.get(), &info) != 0) {
    throw Failure(kExitIo, for_terminal(path) + ": " + file_error_text(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    throw Failure(kExitIo, for_terminal(path) +
                               ": not a file (a breach list is a file of "
                               "HASH:COUNT lines)");
  }
  size_ = info.st_size;
  if (size_ == 0) {
    refuse(0, "the file is empty");
  }
  // The first line and the last, before any password is read: a file of
  // another form fails at once, not halfway through the entries.
  Line first = line_at(0);
  // A last line of at most kLongestLine bytes starts no earlier than that far before the end, so
  // the search from there cannot miss it. In a short file it begins right after the first line.
  off_t start = line_start_from(
      std::max(first.end, size_ - static_cast<off_t>(kLongestLine)));
  start = std::max(start, first.end);
  while (start < size_) {
    Line line = line_at(start);
    // Only the line that ends the file is compared with the first, a cheap test of the order;
    // count_of checks the lines between as it meets them.
    if (line.end >= size_ && line.hash <= first.hash) {
      refuse(start, "the lines are not sorted by hash");
    }
    start = line.end;
  }
}

[[noreturn]] void BreachList::refuse(off_t offset,
                                     const std::string& why) const {
  throw Failure(kExitUsage,
                for_terminal(path_) + ": " + why + " (at byte " +
                    std::to_string(offset) +
                    "); a breach list has one HASH:COUNT line per password, "
                    "40 hex digits of SHA-1, sorted by hash");
}

// Gives the first line start at or after the offset, or size_ when none follows. With lines of 45
// bytes, 45 stays 45, as byte 44 is a newline, while 46 gives 90.
off_t BreachList::line_start_from(off_t offset) const {
  if (offset <= 0) {
    return 0;
  }
  // A line starts after a newline: look from the byte before |offset|.
  char buffer[kLongestLine + 1];
  off_t from = offset - 1;
  size_t want = static_cast<size_t>(
      std::min<off_t>(static_cast<off_t>(sizeof buffer), size_ - from));
  IoResult read = pread_exact(file_.get(), buffer, want, from);
  if (read.end == IoEnd::kError) {
    throw Failure(kExitIo,
                  for_terminal(path_) + ": " + file_error_text(read.error));
  }
  std::string_view text(buffer, read.count);
  size_t newline = text.find('\n');
  if (newline == std::string_view::npos) {
    if (from + static_cast<off_t>(read.count) >= size_) {
      return size_;
    }
    refuse(from, "a line longer than a HASH:COUNT line");
  }
  return from + static_cast<off_t>(newline) + 1;
}

BreachList::Line BreachList::line_at(off_t start) const {
  char buffer[kLongestLine];
  size_t want = static_cast<size_t>(
      std::min<off_t>(static_cast<off_t>(sizeof buffer), size_ - start));
  IoResult read = pread_exact(file_.get(), buffer, want, start);
  if (read.end == IoEnd::kError) {
    throw Failure(kExitIo,
                  for_terminal(path_) + ": " + file_error_text(read.error));
  }
  std::string_view text(buffer, read.count);
  Line line;
  if (text.size() < 42 || text[40] != ':') {
    refuse(start, "not a HASH:COUNT line");
  }
  for (size_t i = 0; i < 40; i += 2) {
    int high = hex_value(text[i]);
    int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      refuse(start, "a hash that is not 40 hex digits");
    }
    line.hash[i / 2] = static_cast<unsigned char>(high * 16 + low);
  }
  size_t at = 41;
  size_t digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    // Tests before multiplying, so the sum cannot wrap: after 1844674407370955161 a 5 still fits
    // and gives UINT64_MAX, while a 6 is refused.
    if (line.count > (UINT64_MAX - digit) / 10) {
      refuse(start, "a count too large");
    }
    line.count = line.count * 10 + digit;
    ++at;
    ++digits;
  }
  if (digits == 0) {
    refuse(start, "a line without its count");
  }
  // The final line may lack its newline. An empty rest before the end of the file means that the
  // line outgrew the buffer, and is refused.
  std::string_view rest = text.substr(at);
  if (rest.starts_with("\r\n")) {
    at += 2;
  } else if (rest.starts_with("\n")) {
    at += 1;
  } else if (!rest.empty() || start + static_cast<off_t>(at) < size_) {
    refuse(start, "not a HASH:COUNT line");
  }
  line.end = start + static_cast<off_t>(at);
  return line;
}

std::optional<uint64_t> BreachList::count_of(const Sha1& hash) const {
  // Every line that starts before |low| has a smaller hash than |hash|,
  // every line that starts at |high| or after a greater one; the lines
  // met on the way must fall between the two bounds' own hashes.
  off_t low = 0;
  off_t high = size_;
  std::optional<Sha1> below;
  std::optional<Sha1> above;
  while (low < high) {
    off_t middle = low + (high - low) / 2;
    off_t start = line_start_from(middle);
    // No line starts from middle up to high, so the search goes on below middle.
    if (start >= high) {
      high = middle;
      continue;
    }
    Line line = line_at(start);
    if ((below && line.hash <= *below) || (above && line.hash >= *above)) {
      refuse(start, "the lines are not sorted by hash");
    }
    if (line.hash == hash) {
      return line.count;
    }
    if (line.hash < hash) {
      below = line.hash;
      low = line.end;
    } else {
      above = line.hash;
      // The bound can drop to middle rather than start, since no line begins between them.
      high = middle;
    }
  }
  return std::nullopt;
}

}  // namespace kess_cli
