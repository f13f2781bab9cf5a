/* Calls every exported operation through the shared object, from C99 built
 * with -pedantic: proves that the public header is C-clean and that the
 * binary interface works end to end without any C++ in the host. */
#define _DEFAULT_SOURCE /* mkdtemp */
#include "kessarin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int failures = 0;
static int checks = 0;

/* The condition is evaluated once, so calls that change the vault can stand inside it. A failed
   check is counted and reported but does not stop the run, so later checks still execute. The
   do-while wrapper makes the macro a single statement that takes a semicolon. */
#define CHECK(cond)                                                      \
  do {                                                                   \
    ++checks;                                                            \
    if (!(cond)) {                                                       \
      ++failures;                                                        \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                    \
  } while (0)

int main(void) {
  /* mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
     pointer to a literal. */
  char dir[] = "/tmp/kessarin-abi-XXXXXX";
  char path[64];
  char password[33];
  kess_vault* vault = NULL;
  kess_vault* reopened = NULL;
  kess_entry entry;
  kess_entry fetched;
  kess_entry_basic basic;
  kess_entry_basic basic_fetched;
  kess_entry* entries = NULL;
  kess_entry_basic* basics = NULL;
  size_t count = 0;
  int64_t now;

  CHECK(mkdtemp(dir) != NULL);
  snprintf(path, sizeof path, "%s/abi.kess", dir);

  CHECK(kess_crypto_init() == KESS_OK);
  now = kess_current_timestamp();
  CHECK(now > 1600000000);

  CHECK(kess_vault_create("abi", &vault) == KESS_OK);

  /* Zeroing the whole record fixes the bytes after each text and any padding, which lets the
     memcmp calls below compare complete records. */
  memset(&entry, 0, sizeof entry);
  kess_generate_uuid(entry.id);
  /* A UUID in text form has 36 characters in groups of 8-4-4-4-12. Index 14 (8 + 1 + 4 + 1) starts
     the third group and holds the version digit. */
  CHECK(strlen(entry.id) == 36 && entry.id[14] == '4');
  strcpy(entry.title, "Full record");
  CHECK(kess_generate_password(32, true, true, true, true, password,
                               sizeof password) == KESS_OK);
  CHECK(strlen(password) == 32);
  strcpy(entry.password, password);
  entry.extension_b[100] = 0xAB;
  entry.created = entry.modified = now;
  CHECK(kess_vault_add_entry(vault, &entry) == KESS_OK);
  CHECK(kess_vault_add_entry(vault, &entry) == KESS_ERR_DUPLICATE);
  /* The changed time makes the comparison below fail if the update reports success without storing
     anything. */
  entry.modified = now + 1;
  CHECK(kess_vault_update_entry(vault, &entry) == KESS_OK);
  CHECK(kess_vault_get_entry(vault, entry.id, &fetched) == KESS_OK);
  CHECK(memcmp(&fetched, &entry, sizeof entry) == 0);

  memset(&basic, 0, sizeof basic);
  strcpy(basic.id, "basic-1");
  strcpy(basic.title, "Basic record");
  CHECK(kess_vault_add_entry_basic(vault, &basic) == KESS_OK);
  strcpy(basic.username, "bob");
  CHECK(kess_vault_update_entry_basic(vault, &basic) == KESS_OK);
  CHECK(kess_vault_get_entry_basic(vault, "basic-1", &basic_fetched) ==
        KESS_OK);
  CHECK(strcmp(basic_fetched.username, "bob") == 0);

  /* The vault now holds one full and one compact record. Each returned array belongs to the caller
     and is released with free before the pointer is reused. */
  CHECK(kess_vault_get_entries(vault, &entries, &count) == KESS_OK);
  CHECK(count == 2 && entries != NULL);
  free(entries);
  CHECK(kess_vault_search(vault, "record", &entries, &count) == KESS_OK);
  CHECK(count == 2 && entries != NULL);
  free(entries);
  CHECK(kess_vault_get_entries_basic(vault, &basics, &count) == KESS_OK);
  CHECK(count == 2 && basics != NULL);
  free(basics);
  CHECK(kess_vault_search_basic(vault, "Basic", &basics, &count) == KESS_OK);
  CHECK(count == 1 && basics != NULL && strcmp(basics[0].id, "basic-1") == 0);
  free(basics);

  CHECK(kess_vault_save(vault, path) == KESS_OK);
  /* The delete follows the save, so the file was written while both records were present. The
     second delete shows that the first one removed the id. */
  CHECK(kess_vault_delete_entry(vault, "basic-1") == KESS_OK);
  CHECK(kess_vault_delete_entry(vault, "basic-1") == KESS_ERR_NOT_FOUND);
  kess_vault_close(vault);

  /* A wrong password must give the crypto status and store no handle, so the pointer keeps its
     initial NULL. */
  CHECK(kess_vault_open("wrong", path, &reopened) == KESS_ERR_CRYPTO);
  CHECK(reopened == NULL);
  CHECK(kess_vault_open("abi", path, &reopened) == KESS_OK);
  /* The local entry still carries now + 1 and the extension byte, so this comparison proves that
     the updated record went through the file unchanged. */
  CHECK(kess_vault_get_entry(reopened, entry.id, &fetched) == KESS_OK);
  CHECK(memcmp(&fetched, &entry, sizeof entry) == 0);
  kess_vault_close(reopened);
  kess_vault_close(NULL);
  kess_crypto_cleanup();

  unlink(path);
  rmdir(dir);
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
