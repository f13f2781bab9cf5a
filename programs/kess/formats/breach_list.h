// A breach list: the SHA-1 hashes of known passwords, one "HASH:COUNT" line
// each (40 hex digits, a colon, how often the password was seen), sorted
// by hash, as the published corpus of breached passwords is. The file runs
// to tens of gigabytes: it is searched where it lies, by bisection on its
// bytes, never read whole, and every line the search meets is checked, its
// form and its order against the lines around it.
#ifndef KESS_PROGRAMS_KESS_BREACH_LIST_H_
#define KESS_PROGRAMS_KESS_BREACH_LIST_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>

#include "sys/file_util.h"

namespace kess_cli {

using Sha1 = std::array<unsigned char, 20>;

class BreachList {
 public:
  // Opens |path| and checks its first and last lines; refused with kExitIo
  // when it cannot be read, kExitUsage when it is not a breach list.
  explicit BreachList(const std::string& path);

  // How often the password of |hash| was seen; nullopt when the list does
  // not hold it. Refused (kExitUsage) at a line out of form or order.
  std::optional<uint64_t> count_of(const Sha1& hash) const;

 private:
  struct Line {
    Sha1 hash{};
    uint64_t count = 0;
    off_t end = 0;  // where the next line starts
  };
  // The start of the first line at or after |offset|.
  off_t line_start_from(off_t offset) const;
  Line line_at(off_t start) const;
  [[noreturn]] void refuse(off_t offset, const std::string& why) const;

  std::string path_;
  Descriptor file_{-1};
  off_t size_ = 0;
};

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_BREACH_LIST_H_
