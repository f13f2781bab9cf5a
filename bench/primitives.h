// The bare OpenSSL and libc primitives that the vault operations are built
// on, each written once: prim/<name> runs one alone, and the paired runs
// run the same step beside the operation.
//
// PBKDF2 with the vault's parameters; AES-256-GCM through EVP over a file's
// payload, in one call or in slices on threads; reading the file from the page
// cache, into memory already touched and into new memory; writing it over the
// previous one, and syncing it; memcpy of the records, into memory already
// touched and into new memory; the bounded substring loop of a search.
//
// A step that cannot be set up (no vault file, no memory) fails when run.
#ifndef KESSARIN_BENCH_PRIMITIVES_H_
#define KESSARIN_BENCH_PRIMITIVES_H_

#include <stddef.h>

#include <memory>
#include <string>

#include "fixtures.h"

namespace kess_bench {

using Buffer = std::shared_ptr<Block>;
Buffer buffer(size_t bytes);

// PBKDF2-HMAC-SHA256 of the password, KESS_KDF_ITERATIONS iterations, a
// 32-byte salt and key, as create and open derive the vault key.
Step pbkdf2_step();

// vault_file(n) read whole: into a buffer touched beforehand, or into one
// allocated for it, as open's new entry array is.
Step read_step(size_t n);
Step read_fresh_step(size_t n);

// AES-256-GCM with a 16-byte IV over a payload of n entries, in one update.
// Encrypt writes after the file header of |file| when given (a buffer of
// file_bytes(n)), as a save's bytes go to its file.
Step encrypt_step(size_t n, Buffer file = nullptr);
Step decrypt_step(size_t n);
// The same decryption with the library's sliced GCM, in slices of 2 MiB on
// as many threads as open uses (every CPU, up to 12).
Step sliced_decrypt_step(size_t n);

// Writes |data| (file_bytes(n) of them; its own when null) over the
// previous file |name| in the run's folder, the plain way: open with
// O_TRUNC, write in 1 MiB pieces, fsync the file and, with |sync_folder|,
// its folder. Truncating the previous file frees its blocks, as the rename
// of a save does. The step's time is that of the open and the writes; the
// fsync calls' goes to the side measurement |fsync_side|.
Step write_step(size_t n, const std::string& name, Buffer data,
                bool sync_folder, const std::string& fsync_side);

// The records of slots 0 .. n - 1 copied into an array of n: one touched
// beforehand, or one allocated for them, as the first write to each page
// finds it (what add and list pay for records in new arrays).
Step copy_step(size_t n);
Step copy_fresh_step(size_t n);
// The records of slots 0 .. n - 1 copied one by one into a new mapping that
// starts on a 2 MiB boundary and is advised MADV_HUGEPAGE, as a mapped
// entry array is: the memory that adds write their records into, faulted
// in the same way, with nothing else of an add. As many bytes are primed
// first (prime_fresh_memory), as before the adds; that and the unmapping
// are not timed.
Step copy_fresh_mapped_step(size_t n);
// The records of slots 0 .. n - 1, held in one array as a vault holds them,
// copied in one memcpy into new memory whose whole huge pages are advised
// MADV_HUGEPAGE before the copy, as the arrays that list hands out are.
Step copy_fresh_huge_step(size_t n);

// Writes and frees |bytes| of new memory advised huge pages, untimed, before
// an operation that runs first in each iteration of a paired run and gets
// new memory. Its baselines run right after it, in the memory it has just
// freed; without this, only the operation would meet memory that has lain
// free for a while, which a virtual machine with free page reporting has
// handed back to its host and must fault in again, several times slower.
void prime_fresh_memory(size_t bytes);

// A step that takes |seconds| and does nothing: an absolute limit ("1 ms")
// as a baseline of a paired run.
Step fixed_step(const std::string& name, const std::string& what,
                double seconds);

// The loop of a search for |query| over the title, username and url of
// store_vault(n)'s records, held in one array as the vault holds them.
// |name| is its benchmark's.
Step substring_step(size_t n, const char* query, const std::string& name);

}  // namespace kess_bench

#endif  // KESSARIN_BENCH_PRIMITIVES_H_
