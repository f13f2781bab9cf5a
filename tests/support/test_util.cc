/*
 * Builds vaults and records with repeatable contents, reads them back, and handles temporary
 * folders, raw files and thread counts for the tests. The vault builders start from make_vault(),
 * fill records through random_entry() and fill_field(), and add them one by one. The readers take
 * an array from the library, copy what they need and free it on return. Library calls are checked
 * with EXPECT_EQ, which records a failure and goes on, so a null vault or an empty list can come
 * back.
 */
#include "test_util.h"

#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace kess_test {

Vault make_vault(const char* password) {
  kess_vault* vault = nullptr;
  EXPECT_EQ(kess_vault_create(password, &vault), KESS_OK);
  return Vault(vault);
}

kess_entry make_entry(const std::string& id, const std::string& title,
                      const std::string& username, const std::string& url) {
  kess_entry entry;
  std::memset(&entry, 0, sizeof entry);
  fill_field(entry.id, id);
  fill_field(entry.title, title);
  fill_field(entry.username, username);
  fill_field(entry.url, url);
  entry.created = 1700000000;
  entry.modified = 1700000001;
  return entry;
}

// Draws one 32-bit number per byte and keeps its low 8 bits. The standard fixes what mt19937
// yields for a seed, so a seed gives the same record on each run. Password and notes get no
// terminator, and a zero byte may end a title early.
kess_entry random_entry(const std::string& id, uint32_t seed) {
  kess_entry entry;
  std::mt19937 rng(seed);
  auto* bytes = reinterpret_cast<unsigned char*>(&entry);
  for (size_t i = 0; i < sizeof entry; ++i) {
    bytes[i] = static_cast<unsigned char>(rng());
  }
  fill_field(entry.id, id);
  entry.title[sizeof entry.title - 1] = '\0';
  entry.username[sizeof entry.username - 1] = '\0';
  entry.url[sizeof entry.url - 1] = '\0';
  return entry;
}

std::string numbered(const char* prefix, size_t n) {
  // Built with snprintf rather than operator+ on std::string: g++ 12 gives a
  // -Wrestrict false positive inside char_traits.h for "literal" +
  // std::to_string() (GCC bug 105651).
  char text[64];
  // snprintf cuts a result that does not fit. A 64-bit n has at most 20 digits, so prefixes of up
  // to 43 characters come out whole (43 + 20 + 1 = 64).
  snprintf(text, sizeof text, "%s%zu", prefix, n);
  return text;
}

Vault vault_with(size_t count) {
  Vault vault = make_vault();
  for (size_t i = 0; vault != nullptr && i < count; ++i) {
    // The index is the seed as well, so vault_with(3) holds the same records as the first three
    // added by vault_with(5).
    kess_entry entry = random_entry(numbered("e", i), static_cast<uint32_t>(i));
    EXPECT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
  }
  return vault;
}

Vault mail_vault() {
  const char* const titles[] = {"mail box", "Bank", "Forum"};
  const char* const usernames[] = {"alice", "bob.mail", "carol"};
  Vault vault = make_vault();
  for (uint32_t i = 0; vault != nullptr && i < 3; ++i) {
    kess_entry entry = random_entry(numbered("id-", i), 100 + i);
    fill_field(entry.title, titles[i]);
    fill_field(entry.username, usernames[i]);
    // Random bytes left here could match a search by chance.
    fill_field(entry.url, "");
    EXPECT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
  }
  return vault;
}

Vault marked_vault(const char* password) {
  Vault vault = make_vault(password);
  for (uint32_t i = 0; vault != nullptr && i < 2; ++i) {
    kess_entry entry = random_entry(numbered("f", i), 200 + i);
    fill_field(entry.password, kPasswordMarker);
    fill_field(entry.notes, kNotesMarker);
    // sizeof counts the terminator, so the 21 characters of the marker are followed by a zero in
    // the field's last byte. The bytes before the marker stay random.
    memcpy(
        entry.extension_b + sizeof entry.extension_b - sizeof kExtensionMarker,
        kExtensionMarker, sizeof kExtensionMarker);
    EXPECT_EQ(kess_vault_add_entry(vault.get(), &entry), KESS_OK);
  }
  return vault;
}

std::vector<std::string> ids_of(const kess_entry* entries, size_t count) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; ++i) {
    ids.emplace_back(entries[i].id, strnlen(entries[i].id, KESS_ID_SIZE));
  }
  return ids;
}

std::vector<std::string> ids_in(const kess_vault* vault) {
  kess_entry* entries = nullptr;
  size_t count = 0;
  EXPECT_EQ(kess_vault_get_entries(vault, &entries, &count), KESS_OK);
  // Takes ownership before the ids are copied, so the array is freed even if a copy throws.
  Array<kess_entry> owned(entries);
  return ids_of(entries, count);
}

std::vector<uint8_t> vault_bytes(const kess_vault* vault) {
  kess_entry* entries = nullptr;
  size_t count = 0;
  EXPECT_EQ(kess_vault_get_entries(vault, &entries, &count), KESS_OK);
  Array<kess_entry> owned(entries);
  if (entries == nullptr) {
    return {};
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(entries);
  return std::vector<uint8_t>(bytes, bytes + count * sizeof(kess_entry));
}

std::vector<kess_entry> entries_in(const kess_vault* vault) {
  kess_entry* entries = nullptr;
  size_t count = 0;
  EXPECT_EQ(kess_vault_get_entries(vault, &entries, &count), KESS_OK);
  Array<kess_entry> owned(entries);
  return std::vector<kess_entry>(entries, entries + count);
}

std::multiset<std::string> titles_in_file(const std::string& path,
                                          const char* password) {
  kess_vault* opened = nullptr;
  EXPECT_EQ(kess_vault_open(password, path.c_str(), &opened), KESS_OK) << path;
  Vault vault(opened);
  std::multiset<std::string> titles;
  if (vault != nullptr) {
    for (const kess_entry& entry : entries_in(vault.get())) {
      titles.insert(std::string(entry.title, strnlen(entry.title, 256)));
    }
  }
  return titles;
}

bool same_records(const std::vector<kess_entry>& a,
                  const std::vector<kess_entry>& b) {
  // data() of an empty vector may be null, which memcmp must not be given even for zero bytes. The
  // sizes are compared first, so testing a alone is enough.
  return a.size() == b.size() &&
         (a.empty() ||
          std::memcmp(a.data(), b.data(), a.size() * sizeof(kess_entry)) == 0);
}

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kessarin-test-XXXXXX")
          .string();
  // mkdtemp replaces the six X in the string itself, so pattern then holds the real folder name.
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator();
       it.increment(ignored)) {
    // The iterator enters a folder only at the next increment, so the added permissions are in
    // place by then. The error_code overloads keep filesystem errors from throwing out of the
    // destructor.
    if (it->is_directory(ignored)) {
      std::filesystem::permissions(it->path(),
                                   std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat looks at a link itself, so a dangling link counts as existing. Any error counts as
  // absent.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

void flip_bit(const std::string& path, size_t offset, int bit) {
  std::vector<uint8_t> bytes = read_file(path);
  // A missing file reads as empty, so it fails here too, before anything is written.
  ASSERT_LT(offset, bytes.size());
  // Bit 3 gives the mask 0x08, so 0x41 becomes 0x49, and a second flip restores it.
  bytes[offset] = static_cast<uint8_t>(bytes[offset] ^ (1u << bit));
  write_file(path, bytes);
}

size_t thread_count() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return 0;
  }
  size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  closedir(dir);
  return count;
}

size_t settled_thread_count() {
  // The thread counts the process with itself in it; once it has been
  // joined, the count is one less as soon as it has left /proc/self/task.
  size_t with_it = 0;
  pthread_t thread;
  if (pthread_create(
          &thread, nullptr,
          [](void* count) -> void* {
            *static_cast<size_t*>(count) = thread_count();
            return nullptr;
          },
          &with_it) != 0) {
    return thread_count();
  }
  pthread_join(thread, nullptr);
  // If the thread saw 3 threads, itself included, the wait is for 2. A count of 0 means
  // /proc/self/task could not be opened, and subtracting from it would wrap around.
  return with_it > 0 ? thread_count_settling_to(with_it - 1) : thread_count();
}

size_t thread_count_settling_to(size_t expected) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t count = thread_count();
  // The count is compared before the clock is read, so one that is already right returns without
  // sleeping.
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = thread_count();
  }
  return count;
}

}  // namespace kess_test
