// Property: the agent's decoder of a request, and the client's of a listing
// row, never crash and never read outside the message: on any bytes they
// give a request or refuse it with WireError. A request they accept encodes
// nothing it did not read: its path is absolute, its times in range, and a
// row's tags no more than the message could hold.
//
// The first byte chooses the decoder, the rest is the payload.
#include <stddef.h>
#include <stdint.h>

#include <string_view>
#include <vector>

#include "agent/messages.h"
#include "agent/requests.h"
#include "agent/wire.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kess_cli;
  if (size == 0) {
    return 0;
  }
  // On the heap, exactly the payload's size, so that ASan sees any read past
  // it.
  std::vector<char> payload(data + 1, data + size);
  std::string_view bytes(payload.data(), payload.size());
  try {
    if (data[0] % 2 == 0) {
      Request request = parse_request(bytes);
      FUZZ_CHECK(request.path.empty() || request.path[0] == '/');
      FUZZ_CHECK(request.path.size() <= kMaxWireText);
      FUZZ_CHECK(request.idle_seconds >= 0 &&
                 request.idle_seconds <= kMaxUnlockSeconds);
      FUZZ_CHECK(request.id[KESS_ID_SIZE] == '\0');
    } else {
      MessageReader reader(bytes);
      Listing rows;
      get_listed(reader, rows);
      const ListedEntry& row = rows.back();
      FUZZ_CHECK(row.tags.size() <= payload.size() / 4);
      FUZZ_CHECK(row.id.size() <= kMaxWireText);
    }
  } catch (const WireError&) {
  }
  return 0;
}
