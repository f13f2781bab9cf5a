// Helpers shared by the tests: records, handles that close themselves,
// temporary folders and raw file access.
#ifndef KESSARIN_TESTS_SUPPORT_TEST_UTIL_H_
#define KESSARIN_TESTS_SUPPORT_TEST_UTIL_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kess_test {

struct VaultClose {
  void operator()(kess_vault* vault) const { kess_vault_close(vault); }
};
using Vault = std::unique_ptr<kess_vault, VaultClose>;

// Frees an array returned by a list or search operation.
struct FreeArray {
  void operator()(void* p) const { free(p); }
};
template <class T>
using Array = std::unique_ptr<T, FreeArray>;

// A created vault; fails the calling test when creation fails.
Vault make_vault(const char* password = "correct horse");

// A zeroed record with the given text fields (cut to fit) and times.
kess_entry make_entry(const std::string& id, const std::string& title = "",
                      const std::string& username = "",
                      const std::string& url = "");

// A record with every byte, extension areas included, drawn from |seed|,
// and a NUL-terminated id (and NUL-terminated searched fields).
kess_entry random_entry(const std::string& id, uint32_t seed);

// Zeroes |field| of N bytes and copies |text| into it, cut to N - 1 bytes.
template <size_t N>
void fill_field(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size() < N ? text.size() : N - 1);
}

// The six text fields, at the same offsets in kess_entry and
// kess_entry_basic; title, username and url are the searched ones.
struct TextField {
  const char* name;
  size_t offset;
  size_t size;
  bool searched;
};
inline constexpr TextField kTextFields[] = {
    {"id", offsetof(kess_entry, id), KESS_ID_SIZE, false},
    {"title", offsetof(kess_entry, title), KESS_TITLE_SIZE, true},
    {"username", offsetof(kess_entry, username), KESS_USERNAME_SIZE, true},
    {"password", offsetof(kess_entry, password), KESS_PASSWORD_SIZE, false},
    {"notes", offsetof(kess_entry, notes), KESS_NOTES_SIZE, false},
    {"url", offsetof(kess_entry, url), KESS_URL_SIZE, true},
};
static_assert(offsetof(kess_entry_basic, url) == offsetof(kess_entry, url));

// |prefix| followed by the decimal digits of |n|: "e0", "e1", ...
std::string numbered(const char* prefix, size_t n);

// A created vault holding |count| records from random_entry(), ids
// numbered("e", i).
Vault vault_with(size_t count);

// A created vault of three records from random_entry(), ids "id-0" to
// "id-2", titles "mail box", "Bank" and "Forum", usernames "alice",
// "bob.mail" and "carol", empty urls: "mail" matches the first two.
Vault mail_vault();

// Plaintext that no block freed by a save or an open may still hold.
inline constexpr char kPasswordMarker[] = "password-marker-5f3a";
inline constexpr char kNotesMarker[] = "notes-marker-9c1e";
inline constexpr char kExtensionMarker[] = "extension-marker-77d0";

// A created vault of two records from random_entry() whose password, notes
// and end of extension_b hold the markers above.
Vault marked_vault(const char* password);

// The ids of |count| records, in order.
std::vector<std::string> ids_of(const kess_entry* entries, size_t count);

// The ids of every entry of |vault|, in slot order.
std::vector<std::string> ids_in(const kess_vault* vault);

// Every byte of every entry of |vault|, in slot order: equal snapshots mean
// an unchanged store.
std::vector<uint8_t> vault_bytes(const kess_vault* vault);

// Copies of every entry of |vault|, in slot order.
std::vector<kess_entry> entries_in(const kess_vault* vault);
// The titles of the entries of the vault file at |path|, or nothing with a
// test failure when |password| does not open it.
std::multiset<std::string> titles_in_file(const std::string& path,
                                          const char* password);

// True when both hold the same records, byte for byte, in the same order.
bool same_records(const std::vector<kess_entry>& a,
                  const std::vector<kess_entry>& b);

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
bool file_exists(const std::string& path);
// Names in |dir|, without "." and "..".
std::vector<std::string> list_dir(const std::string& dir);
// Flips one bit of the byte at |offset| of the file.
void flip_bit(const std::string& path, size_t offset, int bit = 0);

// Entries of /proc/self/task: the threads of the process.
size_t thread_count();
// The threads of the process once a thread has come and gone: a sanitizer
// runtime starts a thread of its own at the first pthread_create, and keeps
// it.
size_t settled_thread_count();
// thread_count() once it is |expected|, or after two seconds what it is
// then: pthread_join returns when the kernel has cleared the thread's id,
// a moment before the thread leaves /proc/self/task, so a count read right
// after a join may still hold it.
size_t thread_count_settling_to(size_t expected);

}  // namespace kess_test

#endif  // KESSARIN_TESTS_SUPPORT_TEST_UTIL_H_
