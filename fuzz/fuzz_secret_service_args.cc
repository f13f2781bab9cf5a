// Property: the Secret Service's decoding of what callers send never
// crashes and never reads outside the input: object paths, item
// properties (labels, attributes), secrets opened with a session's key
// (plain and AES-128-CBC), DH public keys and pinentry's answer lines are
// accepted or refused with CallRefused. What is accepted is within what an
// entry holds, and an item path decodes to the id that encodes to it.
//
// The first byte chooses the decoder, the rest is its input.
#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "secret_service/call_arguments.h"
#include "secret_service/pinentry.h"
#include "secret_service/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// |bytes| cut into strings at NUL bytes, as D-Bus strings are.
std::vector<std::string> pieces(std::string_view bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == '\0') {
      out.emplace_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kess_cli;
  if (size == 0) {
    return 0;
  }
  std::vector<char> input(data + 1, data + size);
  std::string_view bytes(input.data(), input.size());
  try {
    switch (data[0] % 6) {
      case 0: {
        std::optional<std::string> id = entry_id_of_path(bytes);
        if (id) {
          FUZZ_CHECK(!id->empty() && id->size() < KESS_ID_SIZE);
          std::string again = item_path_of(*id);
          FUZZ_CHECK(entry_id_of_path(again) == id);
        }
        (void)object_number(bytes, kSessionPrefix);
        break;
      }
      case 1: {
        std::vector<std::string> parts = pieces(bytes);
        std::vector<ItemProperty> properties;
        for (size_t i = 0; i + 1 < parts.size(); i += 2) {
          ItemProperty property;
          property.name = parts[i].size() % 2 == 0
                              ? "org.freedesktop.Secret.Item.Label"
                              : "org.freedesktop.Secret.Item.Attributes";
          property.type = parts[i].size() % 3 == 0 ? "s" : "a{ss}";
          property.text = parts[i + 1];
          property.attributes.emplace_back(parts[i], parts[i + 1]);
          properties.push_back(std::move(property));
        }
        ItemProperties decoded = decode_item_properties(std::move(properties));
        if (decoded.label) {
          FUZZ_CHECK(decoded.label->size() < KESS_TITLE_SIZE);
        }
        if (decoded.attributes) {
          FUZZ_CHECK(decoded.attributes->size() <= kMaxAttributes);
        }
        break;
      }
      case 2: {
        // A fixed key: the first 16 bytes are the IV, the rest the value.
        Secret key;
        key.append("0123456789abcdef");
        std::string_view iv =
            bytes.substr(0, std::min<size_t>(16, bytes.size()));
        Secret opened =
            open_secret(Transport::kDhAes, key, iv, bytes.substr(iv.size()));
        FUZZ_CHECK(opened.size() <= KESS_PASSWORD_SIZE + 16);
        check_secret_text(opened.view());
        SealedSecret sealed =
            seal_secret(Transport::kDhAes, key, opened.view());
        FUZZ_CHECK(open_secret(Transport::kDhAes, key, sealed.parameters,
                               sealed.value.view())
                       .view() == opened.view());
        break;
      }
      case 3: {
        KeyAgreement agreement = agree_key(bytes);
        FUZZ_CHECK(agreement.our_public.size() == 128);
        FUZZ_CHECK(agreement.key.size() == 16);
        break;
      }
      case 4: {
        Secret text;
        (void)parse_assuan_line(bytes, text);
        FUZZ_CHECK(text.size() <= bytes.size());
        break;
      }
      default: {
        std::vector<std::string> parts = pieces(bytes);
        check_content_type(parts[0]);
        Attributes attributes;
        for (size_t i = 1; i + 1 < parts.size(); i += 2) {
          attributes.emplace_back(parts[i], parts[i + 1]);
        }
        check_attributes(attributes);
        (void)attributes_match(attributes, attributes);
        break;
      }
    }
  } catch (const CallRefused&) {
  }
  return 0;
}
