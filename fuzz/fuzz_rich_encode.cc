// Property: whatever rich data kess's encoder accepts, its decoder reads
// back equal. The input builds the rich data (tags, a TOTP secret, custom
// fields, earlier passwords, a trash time and carried keys, with lengths
// and values around every limit); when the encoder writes it, the decoder
// must read it as kess's own and give the same values; when the encoder
// refuses, the limit check names why, or the encoding is past the area,
// and the area is left as it was.
#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "rich/rich_data.h"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using namespace kess_cli;

// A length near one of the limits more often than chance would give.
size_t length(FuzzedDataProvider& input) {
  constexpr size_t kEdges[] = {0, 1, 254, 255, 256, 257, 1022, 1023, 1024};
  if (input.ConsumeBool()) {
    return input.PickValueInArray(kEdges);
  }
  return input.ConsumeIntegralInRange<size_t>(0, 1100);
}

WipedString text(FuzzedDataProvider& input) {
  size_t size = length(input);
  // A repeated byte reaches the long lengths from a short input; the
  // fuzzer's own bytes give NUL, '=' and broken UTF-8.
  if (input.ConsumeBool()) {
    return WipedString(size, input.ConsumeIntegral<char>());
  }
  std::string bytes = input.ConsumeBytesAsString(size);
  return WipedString(bytes.begin(), bytes.end());
}

RichJson carried_value(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return RichJson(input.ConsumeIntegral<int64_t>());
    case 1:
      return RichJson(input.ConsumeBool());
    case 2:
      return RichJson(text(input));
    case 3: {
      std::string bytes = input.ConsumeBytesAsString(length(input));
      return RichJson::binary(WipedBytes(bytes.begin(), bytes.end()));
    }
    case 4: {
      double value = input.ConsumeFloatingPoint<double>();
      return std::isnan(value) ? RichJson(nullptr) : RichJson(value);
    }
    default: {
      RichJson nested = RichJson::array();
      size_t depth = input.ConsumeIntegralInRange<size_t>(0, 10);
      for (size_t i = 0; i < depth; ++i) {
        nested = input.ConsumeBool() ? RichJson::array({nested})
                                     : RichJson::object({{"k", nested}});
      }
      return nested;
    }
  }
}

void build(FuzzedDataProvider& input, RichData& rich) {
  size_t tags = input.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < tags; ++i) {
    rich.tags.push_back(text(input));
  }
  if (input.ConsumeBool()) {
    constexpr unsigned kPeriods[] = {0, 1, 30, 86400, 86401};
    Totp totp;
    totp.key = text(input);
    totp.algorithm =
        static_cast<TotpAlgorithm>(input.ConsumeIntegralInRange<int>(0, 2));
    totp.digits = input.ConsumeIntegralInRange<unsigned>(4, 10);
    totp.period = input.ConsumeBool() ? input.PickValueInArray(kPeriods)
                                      : input.ConsumeIntegral<unsigned>();
    rich.totp = std::move(totp);
  }
  size_t fields = input.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < fields; ++i) {
    CustomField field;
    field.name = text(input);
    field.value = text(input);
    field.secret = input.ConsumeBool();
    rich.fields.push_back(std::move(field));
  }
  size_t history = input.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < history; ++i) {
    rich.history.push_back({text(input), input.ConsumeIntegral<int64_t>()});
  }
  if (input.ConsumeBool()) {
    rich.trashed = input.ConsumeIntegral<int64_t>();
  }
  size_t carried = input.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < carried; ++i) {
    constexpr const char* kKeys[] = {"later", "tags", "totp", "x", ""};
    WipedString key = input.ConsumeBool()
                          ? WipedString(input.PickValueInArray(kKeys))
                          : text(input);
    rich.extra[key] = carried_value(input);
  }
}

bool same(const RichData& a, const RichData& b) {
  if (a.tags != b.tags || a.totp.has_value() != b.totp.has_value() ||
      a.fields.size() != b.fields.size() ||
      a.history.size() != b.history.size() || a.trashed != b.trashed ||
      a.extra != b.extra) {
    return false;
  }
  if (a.totp &&
      (a.totp->key != b.totp->key || a.totp->algorithm != b.totp->algorithm ||
       a.totp->digits != b.totp->digits || a.totp->period != b.totp->period)) {
    return false;
  }
  for (size_t i = 0; i < a.fields.size(); ++i) {
    if (a.fields[i].name != b.fields[i].name ||
        a.fields[i].value != b.fields[i].value ||
        a.fields[i].secret != b.fields[i].secret) {
      return false;
    }
  }
  for (size_t i = 0; i < a.history.size(); ++i) {
    if (a.history[i].password != b.history[i].password ||
        a.history[i].changed != b.history[i].changed) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kArea = KESS_EXTENSION_B_SIZE;
  FuzzedDataProvider input(data, size);
  RichBox rich = new_rich();
  build(input, *rich);

  const std::vector<unsigned char> untouched(kArea, 0xee);
  std::vector<unsigned char> area = untouched;
  size_t encoded = encode_area(*rich, area.data(), kArea);
  bool breaks_limit = check_rich_limits(*rich).has_value();
  FUZZ_CHECK((encoded == kRichRefused) == breaks_limit);
  if (encoded > rich_capacity(kArea)) {
    FUZZ_CHECK(area == untouched);
    return 0;
  }
  RichBox read = new_rich();
  AreaRead result = decode_area(area.data(), kArea, *read);
  if (result.state != (rich->empty() ? AreaState::kEmpty : AreaState::kOurs)) {
    fprintf(stderr, "the decoder refused what the encoder wrote: %s\n",
            result.problem.c_str());
    abort();
  }
  FUZZ_CHECK(same(*rich, *read));
  return 0;
}
