// The twenty exported operations. Each one checks its arguments first, calls
// inward, and writes its out-parameters last, only once nothing can fail
// (but for the count that the basic list and search give on
// KESS_ERR_NOMEM); no C++ type and no exception crosses this line. Crypto
// start-up and the clock are the library's frame itself and live here whole.
#include "kessarin.h"

#include <string.h>
#include <time.h>

#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "compact_records.h"
#include "entry.h"
#include "generators.h"
#include "secure.h"
#include "store.h"
#include "vault.h"
#include "vault_file.h"

namespace {

template <class Record>
void publish(kess::RecordArray<Record>& array, Record** out_entries,
             size_t* result_count) {
  *result_count = array.count;
  *out_entries = array.records.release();
}

// List or search in compact records. When the array cannot be allocated
// the count of the entries selected is still given, as it is once the
// full-record operation has answered.
kess_status publish_basic(const kess_vault& vault, const char* query,
                          kess_entry_basic** out_entries,
                          size_t* result_count) {
  kess::RecordArray<kess_entry_basic> basic;
  kess_status status = kess::collect_entries(
      vault, query,
      [](const kess_entry& from, kess_entry_basic& to) {
        kess::entry_to_zeroed_basic(from, to);
      },
      &basic);
  if (status == KESS_ERR_NOMEM) {
    *result_count = basic.count;
  }
  if (status != KESS_OK) {
    return status;
  }
  publish(basic, out_entries, result_count);
  return KESS_OK;
}

}  // namespace

extern "C" {

// ---- Start-up, shutdown, clock ---------------------------------------------

KESS_API kess_status kess_crypto_init(void) {
  // Registration and error strings report nothing useful here: a missing
  // algorithm shows up as KESS_ERR_CRYPTO from the operation that needs it.
  (void)OPENSSL_init_crypto(
      OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  return RAND_poll() == 1 ? KESS_OK : KESS_ERR_CRYPTO;
}

KESS_API void kess_crypto_cleanup(void) {}

KESS_API int64_t kess_current_timestamp(void) {
  return static_cast<int64_t>(time(nullptr));
}

// ---- Vault lifecycle --------------------------------------------------------

KESS_API kess_status kess_vault_create(const char* master_password,
                                       kess_vault** out_vault) {
  if (master_password == nullptr || out_vault == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  kess::VaultPtr vault;
  kess_status status = kess::create_vault(master_password, &vault);
  if (status != KESS_OK) {
    return status;
  }
  *out_vault = vault.release();
  return KESS_OK;
}

KESS_API void kess_vault_close(kess_vault* vault) {
  kess::destroy_vault(vault);
}

// ---- Entries, full records --------------------------------------------------

KESS_API kess_status kess_vault_add_entry(kess_vault* vault,
                                          const kess_entry* entry) {
  if (vault == nullptr || entry == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  return kess::add_entry(*vault, *entry);
}

KESS_API kess_status kess_vault_update_entry(kess_vault* vault,
                                             const kess_entry* entry) {
  if (vault == nullptr || entry == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  return kess::update_entry(*vault, *entry);
}

KESS_API kess_status kess_vault_delete_entry(kess_vault* vault,
                                             const char* id) {
  if (vault == nullptr || id == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  return kess::delete_entry(*vault, kess::id_text(id));
}

KESS_API kess_status kess_vault_get_entry(const kess_vault* vault,
                                          const char* id,
                                          kess_entry* out_entry) {
  if (vault == nullptr || id == nullptr || out_entry == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  const kess_entry* found = kess::find_entry(*vault, kess::id_text(id));
  if (found == nullptr) {
    return KESS_ERR_NOT_FOUND;
  }
  memcpy(out_entry, found, sizeof *out_entry);
  return KESS_OK;
}

KESS_API kess_status kess_vault_get_entries(const kess_vault* vault,
                                            kess_entry** out_entries,
                                            size_t* result_count) {
  if (vault == nullptr || out_entries == nullptr || result_count == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  kess::RecordArray<kess_entry> entries;
  kess_status status = kess::list_entries(*vault, &entries);
  if (status != KESS_OK) {
    return status;
  }
  publish(entries, out_entries, result_count);
  return KESS_OK;
}

KESS_API kess_status kess_vault_search(const kess_vault* vault,
                                       const char* query,
                                       kess_entry** out_entries,
                                       size_t* result_count) {
  if (vault == nullptr || out_entries == nullptr || result_count == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  kess::RecordArray<kess_entry> entries;
  kess_status status = kess::search_entries(*vault, query, &entries);
  if (status != KESS_OK) {
    return status;
  }
  publish(entries, out_entries, result_count);
  return KESS_OK;
}

// ---- Vault file -------------------------------------------------------------

KESS_API kess_status kess_vault_save(const kess_vault* vault,
                                     const char* file_path) {
  if (vault == nullptr || file_path == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  return kess::save_vault(*vault, file_path);
}

KESS_API kess_status kess_vault_open(const char* master_password,
                                     const char* file_path,
                                     kess_vault** out_vault) {
  if (master_password == nullptr || file_path == nullptr ||
      out_vault == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  kess::VaultPtr vault;
  kess_status status = kess::open_vault(master_password, file_path, &vault);
  if (status != KESS_OK) {
    return status;
  }
  *out_vault = vault.release();
  return KESS_OK;
}

// ---- Generators -------------------------------------------------------------

KESS_API kess_status kess_generate_password(uint32_t length, bool use_upper,
                                            bool use_lower, bool use_digits,
                                            bool use_symbols, char* out_buffer,
                                            size_t out_size) {
  if (out_buffer == nullptr || length < KESS_PASSWORD_MIN_LENGTH ||
      length > KESS_PASSWORD_MAX_LENGTH ||
      out_size < static_cast<size_t>(length) + 1 ||
      !(use_upper || use_lower || use_digits || use_symbols)) {
    return KESS_ERR_INVALID_ARG;
  }
  return kess::generate_password(length, use_upper, use_lower, use_digits,
                                 use_symbols, out_buffer);
}

KESS_API void kess_generate_uuid(char* out_buffer) {
  if (out_buffer == nullptr) {
    return;
  }
  kess::generate_uuid(out_buffer);
}

// ---- Entries, basic records -------------------------------------------------

KESS_API kess_status kess_vault_add_entry_basic(kess_vault* vault,
                                                const kess_entry_basic* entry) {
  if (vault == nullptr || entry == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  kess_entry full;
  kess::WipeOnExit wipe_full(full);
  kess::basic_to_entry(*entry, full);
  return kess::add_entry(*vault, full);
}

KESS_API kess_status kess_vault_update_entry_basic(
    kess_vault* vault, const kess_entry_basic* entry) {
  if (vault == nullptr || entry == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  kess_entry full;
  kess::WipeOnExit wipe_full(full);
  kess::basic_to_entry(*entry, full);
  return kess::update_entry(*vault, full);
}

KESS_API kess_status kess_vault_get_entry_basic(const kess_vault* vault,
                                                const char* id,
                                                kess_entry_basic* out_entry) {
  if (vault == nullptr || id == nullptr || out_entry == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  const kess_entry* found = kess::find_entry(*vault, kess::id_text(id));
  if (found == nullptr) {
    return KESS_ERR_NOT_FOUND;
  }
  kess::entry_to_basic(*found, *out_entry);
  return KESS_OK;
}

KESS_API kess_status kess_vault_get_entries_basic(
    const kess_vault* vault, kess_entry_basic** out_entries,
    size_t* result_count) {
  if (vault == nullptr || out_entries == nullptr || result_count == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  return publish_basic(*vault, nullptr, out_entries, result_count);
}

KESS_API kess_status kess_vault_search_basic(const kess_vault* vault,
                                             const char* query,
                                             kess_entry_basic** out_entries,
                                             size_t* result_count) {
  if (vault == nullptr || out_entries == nullptr || result_count == nullptr) {
    return KESS_ERR_INVALID_ARG;
  }
  return publish_basic(*vault, query, out_entries, result_count);
}

}  // extern "C"
