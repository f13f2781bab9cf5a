// Writes the seed corpus of the vault file fuzzers: small valid vault files
// (no entry, one, two) saved under the fuzzers' fixed password, into the
// folder named on the command line. The build runs it, so no binary seed is
// kept in the source tree.
#include "kessarin.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "fuzz_check.h"

namespace {

kess_entry seed_entry(const char* title, const char* username, const char* url,
                      uint8_t fill) {
  kess_entry entry;
  memset(&entry, 0, sizeof entry);
  kess_generate_uuid(entry.id);
  snprintf(entry.title, sizeof entry.title, "%s", title);
  snprintf(entry.username, sizeof entry.username, "%s", username);
  snprintf(entry.url, sizeof entry.url, "%s", url);
  snprintf(entry.notes, sizeof entry.notes, "seed notes for %s", title);
  FUZZ_CHECK(kess_generate_password(20, true, true, true, true, entry.password,
                                    sizeof entry.password) == KESS_OK);
  // The extension areas are carried as they are: give them bytes to carry.
  memset(entry.extension_a, fill, sizeof entry.extension_a);
  memset(entry.extension_b, fill ^ 0xFF, sizeof entry.extension_b);
  entry.created = 1700000000;
  entry.modified = 1700000000 + fill;
  return entry;
}

void save_seed(const std::string& dir, const char* name,
               const kess_entry* entries, size_t count) {
  kess_vault* vault = nullptr;
  FUZZ_CHECK(kess_vault_create(kess_fuzz::kPassword, &vault) == KESS_OK);
  for (size_t i = 0; i < count; ++i) {
    FUZZ_CHECK(kess_vault_add_entry(vault, &entries[i]) == KESS_OK);
  }
  std::string path = dir + "/" + name;
  kess_status status = kess_vault_save(vault, path.c_str());
  kess_vault_close(vault);
  if (status != KESS_OK) {
    fprintf(stderr, "make_seeds: cannot save %s: status %d\n", path.c_str(),
            static_cast<int>(status));
    FUZZ_CHECK(status == KESS_OK);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  FUZZ_CHECK(kess_crypto_init() == KESS_OK);
  std::string dir = argv[1];
  kess_entry entries[2] = {
      seed_entry("mail", "alice", "https://mail.example", 0x11),
      seed_entry("bank", "alice@example.org", "https://bank.example", 0x5A),
  };
  save_seed(dir, "empty.kess", entries, 0);
  save_seed(dir, "one.kess", entries, 1);
  save_seed(dir, "two.kess", entries, 2);
  memset(entries, 0, sizeof entries);
  kess_crypto_cleanup();
  return 0;
}
