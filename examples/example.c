/* The smallest host, shown in full in the README: creates a vault with one
 * entry, saves it to vault.kess in the current folder, opens that file again
 * and searches it. */
#define _DEFAULT_SOURCE /* explicit_bzero */
#include "kessarin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  kess_vault* vault = NULL;
  kess_entry entry = {0};
  kess_entry* found = NULL;
  size_t found_count = 0;
  kess_status status = kess_crypto_init();

  if (status == KESS_OK) {
    status = kess_vault_create("master password", &vault);
  }
  if (status == KESS_OK) {
    kess_generate_uuid(entry.id);
    strcpy(entry.title, "mail");
    strcpy(entry.username, "alice");
    entry.created = entry.modified = kess_current_timestamp();
    status = kess_generate_password(20,  // upper, lower, digits, no symbols
                                    true, true, true, false, entry.password,
                                    sizeof entry.password);
  }
  if (status == KESS_OK) {
    status = kess_vault_add_entry(vault, &entry);  // copies the record
  }
  if (status == KESS_OK) {
    status = kess_vault_save(vault, "vault.kess");
  }
  kess_vault_close(vault);  // wipes key, salt and entries
  vault = NULL;
  explicit_bzero(&entry, sizeof entry);

  if (status == KESS_OK) {
    status = kess_vault_open("master password", "vault.kess", &vault);
  }
  if (status == KESS_OK) {
    status = kess_vault_search(vault, "mail", &found, &found_count);
  }
  if (status == KESS_OK) {
    for (size_t i = 0; i < found_count; ++i) {
      printf("%s  %s  %s\n", found[i].id, found[i].title, found[i].username);
    }
    // The caller owns the array, which holds passwords: wipe, then free.
    if (found != NULL) {
      explicit_bzero(found, found_count * sizeof *found);
      free(found);
    }
  }
  kess_vault_close(vault);
  kess_crypto_cleanup();
  if (status != KESS_OK) {
    fprintf(stderr, "kessarin: status %d\n", (int)status);
    return 1;
  }
  return 0;
}
