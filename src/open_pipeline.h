// The read, key derivation and decryption of an opened vault file, run
// side by side where the machine has a second CPU.
//
// The key derivation takes as long as reading tens of megabytes, and the
// decryption of a slice can start as soon as that slice is read. So the
// file is read straight into its final place while the key is derived, and
// each slice is decrypted where it lies once both it and the key are there.
// Where the CPU runs AES and GHASH in hardware and the file is large, every
// CPU the calling thread may use (up to a dozen) reads and decrypts slices,
// with the sliced cipher of sliced_gcm.h. Elsewhere a second thread derives
// the key and then decrypts behind the calling thread's reads, with the
// single-call cipher. With one CPU, or for a file of a few MiB, the three
// steps run one after the other in the calling thread. The threads are made for
// the call and joined before it returns.
//
// The statuses are those of the three steps in their file order: a short
// read is KESS_ERR_IO whatever the other threads found, then a failed
// derivation or cipher step (authentication included) is KESS_ERR_CRYPTO.
// On failure the spans may hold plaintext: the caller wipes them.
#ifndef KESSARIN_SRC_OPEN_PIPELINE_H_
#define KESSARIN_SRC_OPEN_PIPELINE_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include "call_threads.h"
#include "file_format.h"
#include "posix_file.h"
#include "vault.h"

namespace kess {

// Bytes of ciphertext in place, decrypted where they lie.
struct Span {
  uint8_t* data;
  size_t size;
};

// Below this many bytes in all, the calling thread does everything: such a
// file is read and decrypted in about a millisecond, less than a second
// thread costs when the key derivation then runs on another CPU.
constexpr size_t kPipelinedOpenBytes = size_t{4} << 20;

// From this many bytes in all, the sliced cipher runs the open on every CPU
// it may use. Below it the file is read long before the key is derived, and
// one thread decrypts it in a few milliseconds.
constexpr size_t kSlicedOpenBytes = size_t{8} << 20;

// Reads |count| spans, in this order, from |file| at its current offset on,
// then closes it; derives |key| from |password| and |header|'s salt;
// decrypts the spans in place as one GCM message under |header|'s IV and
// verifies its tag.
[[nodiscard]] kess_status read_and_decrypt(
    Fd& file, const char* password, const FileHeader& header, const Span* spans,
    size_t count, uint8_t (&key)[kKeySize],
    Threads threads = Threads::kAsAvailable);

}  // namespace kess

#endif  // KESSARIN_SRC_OPEN_PIPELINE_H_
