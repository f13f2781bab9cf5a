// kess export of vaults whose text runs to several MiB, more than the
// buffer that export writes its file from: the file is the same bytes as
// when it was made whole, a failure after the first write leaves no file,
// and export holds no copy of its whole text.
#include "kessarin.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kess_support.h"
#include "rich/base64.h"
#include "rich/rich_data.h"
#include "rich/rich_entry.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

namespace kess_test {
namespace {

constexpr char kPassword[] = "correct horse battery";
constexpr int kExitIo = 3;
constexpr size_t kMiB = size_t{1} << 20;

std::vector<std::string> sorted_names(const std::string& dir) {
  std::vector<std::string> names = list_dir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string csv_cell(const std::string& cell) {
  std::string out = "\"";
  for (char c : cell) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  return out + "\"";
}

// Notes of about 4 KB that differ from entry to entry and need CSV quoting
// (a quote, a comma, line breaks) and JSON escaping.
std::string notes_of(size_t i) {
  std::string notes = "note " + std::to_string(i) + ": \"quoted\", and\n";
  while (notes.size() < KESS_NOTES_SIZE - 64) {
    notes += "line " + std::to_string(notes.size() * 7 + i) + "\r\n";
  }
  return notes;
}

// The peak resident size, in bytes, of kess running |args|: measured in a
// child of its own, whose only child is that kess.
long peak_rss_of(const std::vector<std::string>& args) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_ends[0]);
    Outcome run = run_kess(args);
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    long peak = run.exit_code == 0 ? usage.ru_maxrss * 1024 : -1;
    (void)!write(pipe_ends[1], &peak, sizeof peak);
    _exit(0);
  }
  close(pipe_ends[1]);
  long peak = -1;
  if (pid < 0 || read(pipe_ends[0], &peak, sizeof peak) != sizeof peak) {
    peak = -1;
  }
  close(pipe_ends[0]);
  if (pid > 0) {
    waitpid(pid, nullptr, 0);
  }
  return peak;
}

class KessExportStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { write_text(master(), std::string(kPassword) + "\n"); }

  // |count| entries with 4 KB notes; where |marked_entry| < count, that
  // entry's password begins with '=' (a cell that takes the formula mark).
  // Returns the kess CSV that export writes of them.
  std::string save_notes_vault(size_t count, size_t marked_entry,
                               bool raw_cells) {
    Vault made = make_vault(kPassword);
    bool marked = false;
    std::string rows;
    for (size_t i = 0; i < count; ++i) {
      std::string title = "title " + std::to_string(i);
      std::string user = "user" + std::to_string(i);
      std::string url = "https://example.org/" + std::to_string(i);
      std::string password =
          (i == marked_entry ? "=" : "p") + std::to_string(i * 7919);
      std::string notes = notes_of(i);
      kess_entry entry = make_entry(numbered("e", i), title, user, url);
      fill_field(entry.password, password);
      fill_field(entry.notes, notes);
      EXPECT_EQ(kess_vault_add_entry(made.get(), &entry), KESS_OK);
      if (i == marked_entry && !raw_cells) {
        marked = true;
        password = "'" + password;
      }
      rows += csv_cell(title) + "," + csv_cell(user) + "," +
              csv_cell(password) + "," + csv_cell(url) + "," + csv_cell(notes) +
              "\r\n";
    }
    EXPECT_EQ(kess_vault_save(made.get(), vault().c_str()), KESS_OK);
    std::string header =
        "\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\"\r\n";
    return (marked ? "\xEF\xBB\xBF" : "") + header + rows;
  }

  // |count| entries, each with an attachment of |attachment_bytes|.
  void save_attachment_vault(size_t count, size_t attachment_bytes) {
    Vault made = make_vault(kPassword);
    for (size_t i = 0; i < count; ++i) {
      kess_entry entry =
          make_entry(numbered("e", i), "title " + std::to_string(i));
      fill_field(entry.password, "pw" + std::to_string(i));
      fill_field(entry.notes, notes_of(i));
      kess_cli::RichBox rich = kess_cli::new_rich();
      rich->attachments.push_back(
          {kess_cli::WipedString("file.bin"),
           kess_cli::WipedString(attachment(i, attachment_bytes))});
      kess_cli::store_rich(entry, *rich);
      ASSERT_EQ(kess_vault_add_entry(made.get(), &entry), KESS_OK);
    }
    ASSERT_EQ(kess_vault_save(made.get(), vault().c_str()), KESS_OK);
  }

  static std::string attachment(size_t i, size_t size) {
    std::string bytes(size, '\0');
    uint32_t state = static_cast<uint32_t>(i) * 2654435761u + 1;
    for (char& byte : bytes) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<char>(state >> 24);
    }
    return bytes;
  }

  std::string vault() const { return dir_.file("vault.kess"); }
  std::string master() const { return dir_.file("master"); }
  std::vector<std::string> with_master(std::vector<std::string> args) const {
    args.push_back("--password-file");
    args.push_back(master());
    return args;
  }
  Outcome kess(std::vector<std::string> args,
               const RunOptions& options = {}) const {
    return run_kess(with_master(std::move(args)), "", {}, options);
  }

  TempDir dir_;
};

// 1,000 entries of 4 KB notes: about 4 MiB of CSV. Which header the file
// takes (with the byte order mark or not) is known only after the last
// entry, long after the first part of the text went out.
TEST_F(KessExportStreamTest, CsvOfSeveralMiBIsTheTextMadeWhole) {
  constexpr size_t kEntries = 1000;
  struct Case {
    const char* what;
    size_t marked_entry;
    bool raw_cells;
  };
  const Case cases[] = {
      {"no cell takes a mark", kEntries, false},
      {"only the last entry's password takes a mark", kEntries - 1, false},
      {"--raw-cells", kEntries - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected =
        save_notes_vault(kEntries, c.marked_entry, c.raw_cells);
    ASSERT_GT(expected.size(), 3 * kMiB);
    const std::string out = dir_.file("out.csv");
    std::vector<std::string> args = {"export", vault(), out, "--force"};
    if (c.raw_cells) {
      args.push_back("--raw-cells");
    }
    Outcome run = kess(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<uint8_t> bytes = read_file(out);
    const std::string written(bytes.begin(), bytes.end());
    EXPECT_EQ(written.size(), expected.size());
    // Not EXPECT_EQ: the message of a mismatch would be two copies of MiBs.
    auto [at, unused] = std::mismatch(written.begin(), written.end(),
                                      expected.begin(), expected.end());
    EXPECT_TRUE(at == written.end() && written.size() == expected.size())
        << "first difference at byte " << at - written.begin();
  }
}

// Every entry, its attachment included, comes back from a JSON export of
// over 10 MiB, and a dialect CSV of the same vault has every row.
TEST_F(KessExportStreamTest, JsonOfSeveralMiBHoldsEveryEntry) {
  constexpr size_t kEntries = 300;
  constexpr size_t kAttachment = 24000;
  save_attachment_vault(kEntries, kAttachment);
  const std::string out = dir_.file("out.json");
  Outcome run = kess({"export", vault(), out, "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<uint8_t> bytes = read_file(out);
  ASSERT_GT(bytes.size(), 10 * kMiB);
  nlohmann::json json =
      nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), kEntries);
  for (size_t i = 0; i < kEntries; ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json& entry = json[i];
    EXPECT_EQ(entry.value("title", ""), "title " + std::to_string(i));
    EXPECT_EQ(entry.value("password", ""), "pw" + std::to_string(i));
    EXPECT_EQ(entry.value("notes", ""), notes_of(i));
    ASSERT_TRUE(entry.contains("attachments"));
    ASSERT_EQ(entry["attachments"].size(), 1u);
    std::optional<kess_cli::WipedString> data =
        kess_cli::bytes_of_base64(entry["attachments"][0].value("data", ""));
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(std::string_view(*data) == attachment(i, kAttachment));
  }
  for (const char* form : {"bitwarden", "keepassxc"}) {
    SCOPED_TRACE(form);
    const std::string csv = dir_.file(std::string(form) + ".csv");
    Outcome dialect = kess({"export", vault(), csv, "--format", form});
    ASSERT_EQ(dialect.exit_code, 0) << dialect.err;
    std::vector<uint8_t> text = read_file(csv);
    EXPECT_GT(text.size(), kMiB);
    std::string whole(text.begin(), text.end());
    for (size_t i : {size_t{0}, kEntries / 2, kEntries - 1}) {
      EXPECT_NE(whole.find(csv_cell(notes_of(i))), std::string::npos) << i;
    }
    EXPECT_EQ(whole.substr(whole.size() - 2), "\r\n");
  }
}

// The file-size limit cuts the write after its first MiB went out: export
// fails as it does on a full disk, and no file, named or not, is left.
TEST_F(KessExportStreamTest, AFailureAfterTheFirstWriteLeavesNoFile) {
  save_notes_vault(1000, 1000, false);
  const std::vector<std::string> names = sorted_names(dir_.path());
  RunOptions limited;
  limited.file_size_limit = 3 * kMiB;
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"csv", {"export", vault(), dir_.file("out.csv")}},
      {"--json", {"export", vault(), dir_.file("out.json"), "--json"}},
      {"keepassxc",
       {"export", vault(), dir_.file("out.csv"), "--format", "keepassxc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome run = kess(c.args, limited);
    EXPECT_EQ(run.exit_code, kExitIo) << run.err;
    EXPECT_NE(run.err.find("file-size limit of this process"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(sorted_names(dir_.path()), names);
  }
}

// The text of an export as large as its vault file is not held whole:
// export's peak stays near that of listing the same vault.
TEST_F(KessExportStreamTest, ExportHoldsNoCopyOfItsWholeText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under a sanitizer the resident size is its shadow and "
                  "its quarantine of freed blocks";
#endif
  save_attachment_vault(600, 25000);
  const long listing = peak_rss_of(with_master({"ls", vault()}));
  ASSERT_GT(listing, 0);
  const long exporting = peak_rss_of(
      with_master({"export", vault(), dir_.file("out.json"), "--json"}));
  ASSERT_GT(exporting, 0);
  EXPECT_LT(exporting, listing + static_cast<long>(4 * kMiB))
      << "ls peaks at " << listing << " bytes";
}

}  // namespace
}  // namespace kess_test
