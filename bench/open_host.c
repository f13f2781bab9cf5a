/* The least a host program of the library does for one kess command, run as
 * a child the way kess is, so that the benchmarks can set kess beside what
 * any program pays for the same work: exec and dynamic loading, the open,
 * the reads the command needs, kess_vault_close (which wipes every record)
 * and the exit that unmaps it all.
 *
 *   open_host PASSWORD_FILE VAULT open      open, then close
 *   open_host PASSWORD_FILE VAULT get ID    one full record, by its id
 *   open_host PASSWORD_FILE VAULT list      the basic listing, then every
 *                                           full record in slot order
 *   open_host PASSWORD_FILE VAULT save      open, save to the same path
 *                                           (with the library's fsync)
 *
 * The master password is the first line of PASSWORD_FILE, without its
 * newline. Exit 0 on success, 1 when a step fails, 2 on a bad command line.
 */
#define _DEFAULT_SOURCE /* explicit_bzero */
#include "kessarin.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Longer than any master password the benchmarks use. */
#define PASSWORD_CAPACITY 4096

/* Reads the first line of |path| into |out|, NUL-terminated; 0 when the
 * file cannot be read or its first line does not fit. */
static int read_password(const char* path, char* out, size_t capacity) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  size_t used = 0;
  int ended = 0;
  if (fd < 0) {
    return 0;
  }
  while (!ended && used < capacity - 1) {
    ssize_t n = read(fd, out + used, capacity - 1 - used);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    char* newline = memchr(out + used, '\n', (size_t)n);
    if (newline != NULL) {
      used = (size_t)(newline - out);
      ended = 1;
    } else {
      used += (size_t)n;
    }
  }
  close(fd);
  out[used] = '\0';
  return ended;
}

/* Every full record of the vault, one at a time into |record|, by the ids
 * of the basic listing in slot order. */
static kess_status read_every_record(const kess_vault* vault,
                                     kess_entry* record) {
  kess_entry_basic* basics = NULL;
  size_t count = 0;
  kess_status status = kess_vault_get_entries_basic(vault, &basics, &count);
  for (size_t i = 0; status == KESS_OK && i < count; ++i) {
    status = kess_vault_get_entry(vault, basics[i].id, record);
  }
  if (basics != NULL) {
    /* The array was allocated at this size, so the product fits. */
    explicit_bzero(basics, count * sizeof *basics);
    free(basics);
  }
  return status;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr,
            "usage: open_host PASSWORD_FILE VAULT open|get ID|list|save\n");
    return 2;
  }
  const char* vault_path = argv[2];
  const char* mode = argv[3];
  int get = strcmp(mode, "get") == 0;
  if (argc != (get ? 5 : 4) ||
      !(get || strcmp(mode, "open") == 0 || strcmp(mode, "list") == 0 ||
        strcmp(mode, "save") == 0)) {
    fprintf(stderr, "open_host: unknown mode or wrong arguments\n");
    return 2;
  }

  static char password[PASSWORD_CAPACITY];
  kess_vault* vault = NULL;
  if (!read_password(argv[1], password, sizeof password)) {
    explicit_bzero(password, sizeof password);
    fprintf(stderr, "open_host: cannot read a password from %s\n", argv[1]);
    return 1;
  }
  kess_status status = kess_crypto_init();
  if (status == KESS_OK) {
    status = kess_vault_open(password, vault_path, &vault);
  }
  explicit_bzero(password, sizeof password);

  kess_entry* record = NULL;
  if (status == KESS_OK && (get || strcmp(mode, "list") == 0)) {
    record = malloc(sizeof *record);
    status = record != NULL ? KESS_OK : KESS_ERR_NOMEM;
  }
  if (status == KESS_OK && get) {
    status = kess_vault_get_entry(vault, argv[4], record);
  } else if (status == KESS_OK && strcmp(mode, "list") == 0) {
    status = read_every_record(vault, record);
  } else if (status == KESS_OK && strcmp(mode, "save") == 0) {
    status = kess_vault_save(vault, vault_path);
  }
  if (record != NULL) {
    explicit_bzero(record, sizeof *record);
    free(record);
  }
  kess_vault_close(vault);

  if (status != KESS_OK) {
    fprintf(stderr, "open_host: %s failed with status %d\n", mode, (int)status);
    return 1;
  }
  return 0;
}
