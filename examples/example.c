/* A minimal host: creates a vault, fills two entries with the library's
 * generators and clock, searches them, prints what it found and closes. */
#define _DEFAULT_SOURCE /* explicit_bzero */
#include "kessarin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fill_entry(kess_entry* entry, const char* title,
                      const char* username, const char* url) {
  memset(entry, 0, sizeof *entry);
  kess_generate_uuid(entry->id);
  snprintf(entry->title, sizeof entry->title, "%s", title);
  snprintf(entry->username, sizeof entry->username, "%s", username);
  snprintf(entry->url, sizeof entry->url, "%s", url);
  entry->created = entry->modified = kess_current_timestamp();
  return kess_generate_password(20, true, true, true, true, entry->password,
                                sizeof entry->password);
}

int main(void) {
  kess_vault* vault = NULL;
  kess_entry entry;
  kess_entry* found = NULL;
  size_t found_count = 0;
  size_t i;
  kess_status status = kess_crypto_init();

  if (status == KESS_OK) {
    status = kess_vault_create("example master password", &vault);
  }
  if (status == KESS_OK) {
    status = fill_entry(&entry, "Mail", "alice", "https://mail.example");
  }
  if (status == KESS_OK) {
    status = kess_vault_add_entry(vault, &entry);
  }
  if (status == KESS_OK) {
    status = fill_entry(&entry, "Bank", "alice.b", "https://bank.example");
  }
  if (status == KESS_OK) {
    status = kess_vault_add_entry(vault, &entry);
  }
  if (status == KESS_OK) {
    status = kess_vault_search(vault, "mail", &found, &found_count);
  }
  if (status == KESS_OK) {
    printf("%zu entr%s match \"mail\":\n", found_count,
           found_count == 1 ? "y" : "ies");
    for (i = 0; i < found_count; ++i) {
      printf("  %s  %-6s %-8s %s (password of %zu characters)\n", found[i].id,
             found[i].title, found[i].username, found[i].url,
             strlen(found[i].password));
    }
  }
  /* The results hold passwords: wipe them before handing them back.
   * explicit_bzero, unlike memset, is not dropped before free(). */
  if (found != NULL) {
    explicit_bzero(found, found_count * sizeof *found);
    free(found);
  }
  explicit_bzero(&entry, sizeof entry);
  kess_vault_close(vault);
  kess_crypto_cleanup();
  if (status != KESS_OK) {
    fprintf(stderr, "example failed with status %d\n", (int)status);
    return 1;
  }
  return 0;
}
