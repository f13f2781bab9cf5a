// How secrets travel between the Secret Service and its callers: as they
// are (the "plain" algorithm), or encrypted with a key that a
// Diffie-Hellman exchange in the 1024-bit MODP group of RFC 2409 agreed
// ("dh-ietf1024-sha256-aes128-cbc-pkcs7"): the shared value, padded to
// 128 bytes, through HKDF-SHA256 with no salt and no info into a 16-byte
// AES-128-CBC key, PKCS#7 padding, a fresh IV for each secret. All through
// libcrypto; no bus is needed here.
#ifndef KESS_PROGRAMS_KESS_SECRET_SERVICE_TRANSPORT_H_
#define KESS_PROGRAMS_KESS_SECRET_SERVICE_TRANSPORT_H_

#include <optional>
#include <string>
#include <string_view>

#include "secrets/secret.h"

namespace kess_cli {

enum class Transport { kPlain, kDhAes };

inline constexpr char kPlainAlgorithm[] = "plain";
inline constexpr char kDhAlgorithm[] = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

std::optional<Transport> transport_named(std::string_view algorithm);

struct KeyAgreement {
  std::string our_public;  // big-endian, 128 bytes
  Secret key;              // the AES-128 key
};
// Agrees on a key with the caller's public value |peer_public| (big-endian
// bytes); refuses (CallRefused, InvalidArgs) a value outside 2..p-2.
KeyAgreement agree_key(std::string_view peer_public);

// A secret as it travels: the IV (none for plain) and the bytes.
struct SealedSecret {
  std::string parameters;
  Secret value;
};
SealedSecret seal_secret(Transport transport, const Secret& key,
                         std::string_view secret);
// The secret that |parameters| and |value| carry; refused (CallRefused,
// InvalidArgs) when they are not what |transport| sends: an IV that is not
// 16 bytes, a length that is no whole number of blocks, bad padding.
Secret open_secret(Transport transport, const Secret& key,
                   std::string_view parameters, std::string_view value);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_SECRET_SERVICE_TRANSPORT_H_
