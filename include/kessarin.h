/*
 * kessarin: an encrypted password vault kept on behalf of a host program.
 *
 * Conventions that hold for every operation below:
 *
 *  - Call kess_crypto_init once per process, then make a handle with
 *    kess_vault_create or kess_vault_open, work on it, and end it with
 *    kess_vault_close. kess_crypto_cleanup is the empty counterpart of init.
 *  - Every fallible operation returns a kess_status: KESS_OK (0) or one of the
 *    negative KESS_ERR_* codes. No operation returns -1 or a positive value.
 *  - Required pointer arguments are checked first: a null one gives
 *    KESS_ERR_INVALID_ARG and nothing else happens. Only the search text may
 *    be null.
 *  - On failure nothing is written to the out-parameters and the handle is
 *    left exactly as it was. One exception: kess_vault_get_entries_basic and
 *    kess_vault_search_basic, on KESS_ERR_NOMEM, may have stored the number
 *    of entries selected in |*result_count| (never |*out_entries|).
 *  - Records passed in are copied; the library keeps no caller pointer.
 *  - Arrays returned by the list and search operations come from calloc and
 *    belong to the caller, who releases each with free(). They hold
 *    passwords: a careful host wipes them before freeing them.
 *  - Text is a NUL-terminated byte string, compared byte for byte and
 *    case-sensitively; no encoding is assumed. Reads of a record's id, title,
 *    username and url never leave their field, even when the field holds no
 *    NUL.
 *  - A handle must not be used by two threads at once. Distinct handles share
 *    nothing; the library keeps no mutable global state.
 *
 * Example (from examples/example.c):
 *
 *   kess_vault* vault = NULL;
 *   kess_entry entry = {0};
 *   kess_entry* found = NULL;
 *   size_t found_count = 0;
 *   kess_status status = kess_crypto_init();
 *
 *   if (status == KESS_OK) {
 *     status = kess_vault_create("master password", &vault);
 *   }
 *   if (status == KESS_OK) {
 *     kess_generate_uuid(entry.id);
 *     strcpy(entry.title, "mail");
 *     strcpy(entry.username, "alice");
 *     entry.created = entry.modified = kess_current_timestamp();
 *     status = kess_generate_password(20,  // upper, lower, digits, no symbols
 *                                     true, true, true, false, entry.password,
 *                                     sizeof entry.password);
 *   }
 *   if (status == KESS_OK) {
 *     status = kess_vault_add_entry(vault, &entry);  // copies the record
 *   }
 *   if (status == KESS_OK) {
 *     status = kess_vault_save(vault, "vault.kess");
 *   }
 *   kess_vault_close(vault);  // wipes key, salt and entries
 *   vault = NULL;
 *   explicit_bzero(&entry, sizeof entry);
 *
 *   if (status == KESS_OK) {
 *     status = kess_vault_open("master password", "vault.kess", &vault);
 *   }
 *   if (status == KESS_OK) {
 *     status = kess_vault_search(vault, "mail", &found, &found_count);
 *   }
 *   if (status == KESS_OK) {
 *     for (size_t i = 0; i < found_count; ++i) {
 *       printf("%s  %s  %s\n", found[i].id, found[i].title, found[i].username);
 *     }
 *     // The caller owns the array, which holds passwords: wipe, then free.
 *     if (found != NULL) {
 *       explicit_bzero(found, found_count * sizeof *found);
 *       free(found);
 *     }
 *   }
 *   kess_vault_close(vault);
 *   kess_crypto_cleanup();
 */
#ifndef KESSARIN_H
#define KESSARIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(KESSARIN_BUILDING_LIBRARY)
#define KESS_API __attribute__((visibility("default")))
#else
#define KESS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
typedef int32_t kess_status;

#define KESS_OK 0
/* A required pointer is null, or a generator argument is out of range. */
#define KESS_ERR_INVALID_ARG (-2)
/* No entry has the given id. */
#define KESS_ERR_NOT_FOUND (-3)
/* An entry with the same id is already in the vault. */
#define KESS_ERR_DUPLICATE (-4)
/* A file cannot be opened, read or written, or is not a vault file. */
#define KESS_ERR_IO (-5)
/* The crypto library failed: random generator, key derivation, cipher, or a
 * vault file that fails authentication (wrong master password or altered). */
#define KESS_ERR_CRYPTO (-6)
/* An allocation failed. */
#define KESS_ERR_NOMEM (-7)

/* Field sizes in bytes, NUL included. */
#define KESS_ID_SIZE 37
#define KESS_TITLE_SIZE 256
#define KESS_USERNAME_SIZE 256
#define KESS_PASSWORD_SIZE 1024
#define KESS_NOTES_SIZE 4096
#define KESS_URL_SIZE 1024
#define KESS_EXTENSION_A_SIZE 2059
#define KESS_EXTENSION_B_SIZE 34840

#define KESS_ENTRY_SIZE 43608
#define KESS_ENTRY_BASIC_SIZE 6712

/* A new vault has room for this many entries; a full vault doubles. */
#define KESS_INITIAL_CAPACITY 32
/* PBKDF2-HMAC-SHA256 iterations that turn a master password into the key. */
#define KESS_KDF_ITERATIONS 100000
/* Version number written into every vault file. */
#define KESS_FILE_VERSION 1
/* The most entries a vault file can hold. */
#define KESS_MAX_SAVED_ENTRIES 49245

/* Password generator length limits. */
#define KESS_PASSWORD_MIN_LENGTH 8
#define KESS_PASSWORD_MAX_LENGTH 1024

/* The full entry record: the unit of the store and of the vault file, where
 * it is stored byte for byte. Multi-byte values are little-endian. */
typedef struct kess_entry {
  char id[KESS_ID_SIZE];             /* identity; compared byte-exactly */
  char title[KESS_TITLE_SIZE];       /* searched */
  char username[KESS_USERNAME_SIZE]; /* searched */
  char password[KESS_PASSWORD_SIZE];
  char notes[KESS_NOTES_SIZE];
  char url[KESS_URL_SIZE]; /* searched */
  /* Carried unchanged by every whole-record copy; never interpreted. */
  uint8_t extension_a[KESS_EXTENSION_A_SIZE];
  int64_t created;  /* seconds since the Unix epoch */
  int64_t modified; /* seconds since the Unix epoch */
  uint8_t extension_b[KESS_EXTENSION_B_SIZE];
} kess_entry;

/* The compact record: the text fields and the two times of kess_entry, at the
 * same offsets, without the extension areas. */
typedef struct kess_entry_basic {
  char id[KESS_ID_SIZE];
  char title[KESS_TITLE_SIZE];
  char username[KESS_USERNAME_SIZE];
  char password[KESS_PASSWORD_SIZE];
  char notes[KESS_NOTES_SIZE];
  char url[KESS_URL_SIZE];
  uint8_t reserved[3]; /* alignment gap; zero in every record handed out */
  int64_t created;
  int64_t modified;
} kess_entry_basic;

/* The layout is binding for the binary interface and for every vault file.
 * These checks are C99 (a negative array size fails to compile). */
#define KESS_LAYOUT_CHECK(name, cond) \
  typedef char kess_layout_check_##name[(cond) ? 1 : -1]
KESS_LAYOUT_CHECK(entry_size, sizeof(kess_entry) == KESS_ENTRY_SIZE);
KESS_LAYOUT_CHECK(entry_id, offsetof(kess_entry, id) == 0);
KESS_LAYOUT_CHECK(entry_title, offsetof(kess_entry, title) == 37);
KESS_LAYOUT_CHECK(entry_username, offsetof(kess_entry, username) == 293);
KESS_LAYOUT_CHECK(entry_password, offsetof(kess_entry, password) == 549);
KESS_LAYOUT_CHECK(entry_notes, offsetof(kess_entry, notes) == 1573);
KESS_LAYOUT_CHECK(entry_url, offsetof(kess_entry, url) == 5669);
KESS_LAYOUT_CHECK(entry_extension_a, offsetof(kess_entry, extension_a) == 6693);
KESS_LAYOUT_CHECK(entry_created, offsetof(kess_entry, created) == 8752);
KESS_LAYOUT_CHECK(entry_modified, offsetof(kess_entry, modified) == 8760);
KESS_LAYOUT_CHECK(entry_extension_b, offsetof(kess_entry, extension_b) == 8768);
KESS_LAYOUT_CHECK(basic_size,
                  sizeof(kess_entry_basic) == KESS_ENTRY_BASIC_SIZE);
KESS_LAYOUT_CHECK(basic_id, offsetof(kess_entry_basic, id) == 0);
KESS_LAYOUT_CHECK(basic_title, offsetof(kess_entry_basic, title) == 37);
KESS_LAYOUT_CHECK(basic_username, offsetof(kess_entry_basic, username) == 293);
KESS_LAYOUT_CHECK(basic_password, offsetof(kess_entry_basic, password) == 549);
KESS_LAYOUT_CHECK(basic_notes, offsetof(kess_entry_basic, notes) == 1573);
KESS_LAYOUT_CHECK(basic_url, offsetof(kess_entry_basic, url) == 5669);
KESS_LAYOUT_CHECK(basic_reserved, offsetof(kess_entry_basic, reserved) == 6693);
KESS_LAYOUT_CHECK(basic_created, offsetof(kess_entry_basic, created) == 6696);
KESS_LAYOUT_CHECK(basic_modified, offsetof(kess_entry_basic, modified) == 6704);
#undef KESS_LAYOUT_CHECK

/* The vault handle. Opaque: callers hold it by pointer only. */
typedef struct kess_vault kess_vault;

/* ---- Start-up, shutdown, clock ----------------------------------------- */

/* kess_crypto_init registers OpenSSL's ciphers and digests, loads its error
 * strings and seeds its random generator. Call it once before anything else;
 * a second call does no harm. Returns KESS_OK, or KESS_ERR_CRYPTO when the
 * random generator cannot be seeded. */
KESS_API kess_status kess_crypto_init(void);

/* kess_crypto_cleanup does nothing; it may be called any number of times. */
KESS_API void kess_crypto_cleanup(void);

/* kess_current_timestamp returns the wall-clock time in whole seconds since
 * the Unix epoch, the form of kess_entry's created and modified. */
KESS_API int64_t kess_current_timestamp(void);

/* ---- Vault lifecycle ----------------------------------------------------- */

/* kess_vault_create derives a key from |master_password| (PBKDF2-HMAC-SHA256,
 * a fresh 32-byte random salt, KESS_KDF_ITERATIONS iterations) and stores a
 * new, empty handle with room for KESS_INITIAL_CAPACITY entries in
 * |*out_vault|. The password itself is not kept. The caller ends the handle
 * with kess_vault_close.
 * Returns KESS_OK; KESS_ERR_INVALID_ARG for a null argument; KESS_ERR_CRYPTO
 * when the random generator or the key derivation fails, or the password is
 * longer than INT32_MAX bytes; KESS_ERR_NOMEM. */
KESS_API kess_status kess_vault_create(const char* master_password,
                                       kess_vault** out_vault);

/* kess_vault_close overwrites the key, the salt and every entry in use with
 * zeros and releases the handle. A null |vault| is ignored. |vault| must not
 * be used again. */
KESS_API void kess_vault_close(kess_vault* vault);

/* ---- Entries, full records ------------------------------------------------
 * An entry is found by its id. An id argument is read at most KESS_ID_SIZE
 * bytes: one with no NUL in those bytes stands for exactly those bytes, the
 * id of a record whose id field is full. Slot order is the order of listing,
 * searching and the vault file: an add appends, a delete moves the last entry
 * into the freed slot, an update keeps the slot. */

/* kess_vault_add_entry appends a copy of |entry|.
 * Returns KESS_OK; KESS_ERR_INVALID_ARG; KESS_ERR_DUPLICATE when an entry with
 * the same id exists (the vault is unchanged); KESS_ERR_NOMEM when the entry
 * array cannot grow (the vault is unchanged). */
KESS_API kess_status kess_vault_add_entry(kess_vault* vault,
                                          const kess_entry* entry);

/* kess_vault_update_entry replaces, whole, the stored entry whose id equals
 * |entry|'s id. Returns KESS_OK; KESS_ERR_INVALID_ARG; KESS_ERR_NOT_FOUND when
 * no entry has that id (nothing is inserted). */
KESS_API kess_status kess_vault_update_entry(kess_vault* vault,
                                             const kess_entry* entry);

/* kess_vault_delete_entry removes the entry with |id|, moving the last entry
 * into its slot, and wipes the slot that is freed. Returns KESS_OK;
 * KESS_ERR_INVALID_ARG; KESS_ERR_NOT_FOUND. */
KESS_API kess_status kess_vault_delete_entry(kess_vault* vault, const char* id);

/* kess_vault_get_entry copies the entry with |id| into the caller's
 * |out_entry|. Returns KESS_OK; KESS_ERR_INVALID_ARG; KESS_ERR_NOT_FOUND
 * (|out_entry| untouched). */
KESS_API kess_status kess_vault_get_entry(const kess_vault* vault,
                                          const char* id,
                                          kess_entry* out_entry);

/* kess_vault_get_entries stores a new array holding a copy of every entry, in
 * slot order, in |*out_entries| and their number in |*result_count|. An empty
 * vault gives NULL and 0. The caller frees the array with free().
 * Returns KESS_OK; KESS_ERR_INVALID_ARG; KESS_ERR_NOMEM. */
KESS_API kess_status kess_vault_get_entries(const kess_vault* vault,
                                            kess_entry** out_entries,
                                            size_t* result_count);

/* kess_vault_search stores a new array of the entries whose title, username
 * or url contains |query| (byte-exact, case-sensitive), each once, in slot
 * order. A null or empty |query| lists every entry. No match gives NULL and
 * 0. The caller frees the array with free().
 * Returns KESS_OK; KESS_ERR_INVALID_ARG; KESS_ERR_NOMEM. */
KESS_API kess_status kess_vault_search(const kess_vault* vault,
                                       const char* query,
                                       kess_entry** out_entries,
                                       size_t* result_count);

/* ---- Vault file ------------------------------------------------------- */

/* kess_vault_save encrypts every entry of |vault| (AES-256-GCM under the
 * vault's key, a fresh IV each time) into the file at |file_path|. The new
 * content goes to a new file beside it, which is synced and then renamed
 * over it: a save that fails, or is killed, leaves either the previous file,
 * byte for byte, or the complete new one. The folder must therefore take a
 * new file: where it does not (it is not writable, or it is full), the save
 * fails with KESS_ERR_IO and the file is untouched. The new file has no name
 * until just before the rename where the file system allows it; elsewhere,
 * or when killed between those two steps, a save may leave a temporary file
 * "<name>.tmp-XXXXXX" (ciphertext only) beside the file. A new file is
 * readable and writable by its owner only; an existing one keeps its
 * permissions, and its owner where the process may set it. A |file_path|
 * that names something other than a regular file (or a link to one) is
 * refused.
 * Returns KESS_OK; KESS_ERR_INVALID_ARG; KESS_ERR_IO when the file cannot be
 * written, or when syncing the folder fails after the rename: the new
 * content may then already be in place; KESS_ERR_CRYPTO when the random
 * generator or the cipher fails, or the vault holds more than
 * KESS_MAX_SAVED_ENTRIES entries; KESS_ERR_NOMEM. */
KESS_API kess_status kess_vault_save(const kess_vault* vault,
                                     const char* file_path);

/* kess_vault_open reads the vault file at |file_path|, derives its key from
 * |master_password| and stores a new handle holding its entries, in their
 * stored order, in |*out_vault|. The caller ends it with kess_vault_close.
 * Returns KESS_OK; KESS_ERR_INVALID_ARG; KESS_ERR_IO when the file cannot be
 * read, is not a regular file (a FIFO or a device is refused at once,
 * without waiting for a writer) or is not a vault file of the expected
 * shape; KESS_ERR_CRYPTO for a
 * wrong master password or an altered file; KESS_ERR_NOMEM. */
KESS_API kess_status kess_vault_open(const char* master_password,
                                     const char* file_path,
                                     kess_vault** out_vault);

/* Two writers of one file. The library takes no lock and keeps no record
 * of the file it read: a host that opens a vault, changes it and saves it
 * replaces whatever another process saved in the meantime. A host that
 * shares a vault file with other writers (a second copy of itself, kess, a
 * sync tool) keeps its saves safe in three steps:
 *   1. lock: hold an exclusive flock() on a lock file beside the vault from
 *      before kess_vault_open until kess_vault_save returns; not on the
 *      vault itself, since every save puts a new file (a new inode) in its
 *      place. kess uses "<vault file name>.lock", mode 0600, never removed;
 *      a host that takes the same lock is serialised with kess.
 *   2. check: just before kess_vault_save, make sure the path still holds
 *      the file that was read (fstat's st_dev, st_ino, st_size, st_mtim and
 *      the file's 80-byte header, whose IV and tag change at every save);
 *      if not, save nothing and merge, or open again.
 *   3. replace: kess_vault_save, which puts the new file in place by rename.
 * The check narrows the loss to a writer that takes no lock and saves
 * during the save itself. */

/* ---- Generators ------------------------------------------------------- */

/* kess_generate_password writes |length| characters drawn uniformly from the
 * selected classes (lower-case, upper-case, digits, symbols
 * "!@#$%^&*()-_=+[]{}|;:,.<>?"), then a NUL, into |out_buffer| of
 * |out_size| bytes. Nothing ensures that every selected class occurs.
 * Returns KESS_OK; KESS_ERR_INVALID_ARG for a null buffer, a length outside
 * KESS_PASSWORD_MIN_LENGTH..KESS_PASSWORD_MAX_LENGTH, |out_size| below
 * |length| + 1, or no class selected (the buffer is untouched);
 * KESS_ERR_CRYPTO when the random generator fails (the buffer then holds no
 * usable password). A password of 1024 characters does not fit
 * kess_entry's password field, which holds 1023. */
KESS_API kess_status kess_generate_password(uint32_t length, bool use_upper,
                                            bool use_lower, bool use_digits,
                                            bool use_symbols, char* out_buffer,
                                            size_t out_size);

/* kess_generate_uuid writes a random version-4 UUID as 36 lower-case
 * characters and a NUL into |out_buffer|, which holds at least KESS_ID_SIZE
 * bytes: exactly an id field. If the random generator fails it writes the
 * nil UUID "00000000-0000-0000-0000-000000000000". A null |out_buffer| is
 * ignored. */
KESS_API void kess_generate_uuid(char* out_buffer);

/* ---- Entries, basic records -----------------------------------------------
 * Twins of the full-record operations that exchange kess_entry_basic. Text
 * longer than its field minus one byte is cut; every text field handed out
 * ends with a NUL inside the field. Entries added or updated through these
 * have both extension areas zero. Statuses as for the full-record twins. */

KESS_API kess_status kess_vault_add_entry_basic(kess_vault* vault,
                                                const kess_entry_basic* entry);
KESS_API kess_status
kess_vault_update_entry_basic(kess_vault* vault, const kess_entry_basic* entry);
KESS_API kess_status kess_vault_get_entry_basic(const kess_vault* vault,
                                                const char* id,
                                                kess_entry_basic* out_entry);
/* The caller frees the array with free(). On KESS_ERR_NOMEM |*result_count|
 * may already hold the number of entries; |*out_entries| is untouched. */
KESS_API kess_status kess_vault_get_entries_basic(
    const kess_vault* vault, kess_entry_basic** out_entries,
    size_t* result_count);
KESS_API kess_status kess_vault_search_basic(const kess_vault* vault,
                                             const char* query,
                                             kess_entry_basic** out_entries,
                                             size_t* result_count);

#ifdef __cplusplus
}
#endif

#endif /* KESSARIN_H */
