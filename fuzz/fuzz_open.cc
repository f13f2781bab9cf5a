// Property: kess_vault_open never crashes and never leaks, whatever the file
// holds. The input is written to a file of its own and opened with the
// password of the seed vault files, so that seeds and their mutations after
// the ciphertext still authenticate. Whatever the status:
//  - a file shorter than its 80-byte header, or with another magic, gives
//    KESS_ERR_IO, and one whose ciphertext length runs past its end gives
//    KESS_ERR_IO or KESS_ERR_NOMEM;
//  - a failure stores nothing through the out-parameter;
//  - a handle, when produced, carries the file's salt, holds
//    (N - 4) / 43,608 entries for a ciphertext of N bytes, lists exactly
//    that many records, and closes.
// Inputs with a complete file run a full key derivation and so are slow.
#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzz_check.h"
#include "vault.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A private folder per process, so that parallel fuzzers never share a
// file; the file inside is removed after every input, the folder at exit.
std::string& work_dir() {
  static std::string dir;
  return dir;
}

std::string vault_path() { return work_dir() + "/vault.kess"; }

void remove_work_dir() {
  (void)unlink(vault_path().c_str());
  (void)rmdir(work_dir().c_str());
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void check_handle(const kess_vault* vault, const uint8_t* data, size_t size) {
  FUZZ_CHECK(size >= 80);
  uint64_t n = le32(data + 76);
  FUZZ_CHECK(n <= size - 80);
  FUZZ_CHECK(n >= 4 && (n - 4) % KESS_ENTRY_SIZE == 0);
  size_t count = static_cast<size_t>((n - 4) / KESS_ENTRY_SIZE);

  FUZZ_CHECK(memcmp(vault->salt, data + 12, sizeof vault->salt) == 0);
  FUZZ_CHECK(vault->entry_count == count);
  FUZZ_CHECK(vault->entry_capacity ==
             (count == 0 ? size_t{KESS_INITIAL_CAPACITY} : count));
  FUZZ_CHECK(vault->entries != nullptr);

  kess_entry* entries = nullptr;
  size_t listed = 0;
  FUZZ_CHECK(kess_vault_get_entries(vault, &entries, &listed) == KESS_OK);
  FUZZ_CHECK(listed == count);
  FUZZ_CHECK((entries == nullptr) == (count == 0));
  if (count != 0) {
    FUZZ_CHECK(memcmp(entries, vault->entries, count * sizeof(kess_entry)) ==
               0);
  }
  free(entries);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  FUZZ_CHECK(kess_crypto_init() == KESS_OK);
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/kessarin-fuzz-open-XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  work_dir() = pattern;
  FUZZ_CHECK(atexit(remove_work_dir) == 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = vault_path();
  FILE* file = fopen(path.c_str(), "wb");
  FUZZ_CHECK(file != nullptr);
  FUZZ_CHECK(size == 0 || fwrite(data, 1, size, file) == size);
  FUZZ_CHECK(fclose(file) == 0);

  kess_vault sentinel;
  kess_vault* vault = &sentinel;
  kess_status status =
      kess_vault_open(kess_fuzz::kPassword, path.c_str(), &vault);
  FUZZ_CHECK(unlink(path.c_str()) == 0);

  bool header_ok = size >= 80 && memcmp(data, "KESSARIN", 8) == 0;
  if (!header_ok) {
    FUZZ_CHECK(status == KESS_ERR_IO);
  } else if (le32(data + 76) > size - 80) {
    FUZZ_CHECK(status == KESS_ERR_IO || status == KESS_ERR_NOMEM);
  } else {
    FUZZ_CHECK(status == KESS_OK || status == KESS_ERR_IO ||
               status == KESS_ERR_CRYPTO || status == KESS_ERR_NOMEM);
  }

  if (status != KESS_OK) {
    FUZZ_CHECK(vault == &sentinel);
    return 0;
  }
  FUZZ_CHECK(vault != &sentinel && vault != nullptr);
  check_handle(vault, data, size);
  kess_vault_close(vault);
  return 0;
}
