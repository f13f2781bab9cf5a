// Property: kess's decoder of the rich-data area never crashes, never reads
// outside the area and never trusts it: on any bytes it says empty, ours,
// foreign, newer or damaged. What it reads as ours encodes again, when it
// fits, into an area that reads back as ours and encodes to the same bytes.
//
// The input is the start of a 34,840-byte area, the rest of which is zero;
// an input of more bytes is cut to the area's size.
#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_check.h"
#include "rich/rich_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kess_cli;
  constexpr size_t kArea = KESS_EXTENSION_B_SIZE;
  // On the heap, exactly the area's size, so that ASan sees any read past it.
  std::vector<unsigned char> area(kArea);
  memcpy(area.data(), data, size < kArea ? size : kArea);

  RichBox rich = new_rich();
  AreaRead read = decode_area(area.data(), kArea, *rich);
  if (read.state != AreaState::kOurs) {
    FUZZ_CHECK(rich->empty());
    FUZZ_CHECK(read.state != AreaState::kEmpty || size == 0 ||
               area == std::vector<unsigned char>(kArea));
    return 0;
  }
  std::vector<unsigned char> again(kArea);
  size_t encoded = encode_area(*rich, again.data(), kArea);
  // What the decoder accepts keeps every limit the encoder checks.
  FUZZ_CHECK(encoded != kRichRefused);
  if (encoded > rich_capacity(kArea)) {
    return 0;  // a wider encoding of floats it carries: refused, not cut
  }
  RichBox reread = new_rich();
  FUZZ_CHECK(decode_area(again.data(), kArea, *reread).state ==
             (rich->empty() ? AreaState::kEmpty : AreaState::kOurs));
  std::vector<unsigned char> third(kArea);
  FUZZ_CHECK(encode_area(*reread, third.data(), kArea) == encoded);
  FUZZ_CHECK(third == again);
  return 0;
}
