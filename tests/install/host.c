/* A host built against an installed kessarin: creates a vault, adds an
 * entry, saves, opens it again and finds the entry. */
#include "kessarin.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  kess_vault* vault = NULL;
  kess_vault* reopened = NULL;
  kess_entry entry;
  kess_entry found;
  if (argc != 2 || kess_crypto_init() != KESS_OK ||
      kess_vault_create("installed", &vault) != KESS_OK) {
    return 1;
  }
  memset(&entry, 0, sizeof entry);
  kess_generate_uuid(entry.id);
  strcpy(entry.title, "installed host");
  if (kess_vault_add_entry(vault, &entry) != KESS_OK ||
      kess_vault_save(vault, argv[1]) != KESS_OK) {
    return 1;
  }
  kess_vault_close(vault);
  if (kess_vault_open("installed", argv[1], &reopened) != KESS_OK ||
      kess_vault_get_entry(reopened, entry.id, &found) != KESS_OK ||
      strcmp(found.title, "installed host") != 0) {
    return 1;
  }
  kess_vault_close(reopened);
  puts("installed host: ok");
  return 0;
}
