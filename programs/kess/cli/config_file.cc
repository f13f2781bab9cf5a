/*
 * Finds, reads, checks, edits and writes back the settings file. read() turns the text into
 * lines_, one Line for each line of the file with comments and blanks kept, and the lookups and
 * edits work on that list in memory. Nothing reaches the disk until save() writes the lines out
 * again, to the path read() was given. Two rules hold the list together: an empty key marks a line
 * that is no setting, and a key has at most one line.
 */
#include "cli/config_file.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "cli/errors.h"
#include "output/render.h"
#include "secrets/secret.h"
#include "sys/file_util.h"
#include "sys/io.h"
#include "sys/private_file.h"

namespace kess_cli {
namespace {

// The one list of keys: read(), check_config_key() and the names in their messages work from it,
// so a row here is what makes a new setting legal in the file.
constexpr ConfigKey kKeys[] = {
    {kVaultKey, "the vault a command uses when none is named"},
};

// A settings file is a few lines; more is not one.
constexpr size_t kMaxConfigFile = 1 << 20;

// A \r goes only from the end, so "vault = /a\r", from a file with CRLF line ends, gives the value
// /a.
std::string_view trimmed(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  // Blank text has to leave here: substr() with a start of npos would throw out_of_range.
  if (begin == std::string_view::npos) {
    return {};
  }
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

bool is_known(std::string_view key) {
  return std::any_of(
      std::begin(kKeys), std::end(kKeys),
      [key](const ConfigKey& known) { return known.name == key; });
}

std::string known_keys() {
  std::string names;
  for (const ConfigKey& key : kKeys) {
    names += (names.empty() ? "" : ", ") + std::string(key.name);
  }
  return names;
}

// An XDG base folder: the variable when it holds an absolute path (a
// relative one is to be ignored), else |fallback| under the home folder.
std::string base_folder(const char* variable, const char* fallback,
                        const char* what) {
  const char* set = getenv(variable);
  if (set != nullptr && set[0] == '/') {
    return set;
  }
  const char* home = getenv("HOME");
  // An empty HOME counts as unset; joined as it is, it would name a folder at the root, such as
  // /.config.
  if (home == nullptr || home[0] == '\0') {
    throw Failure(kExitUsage, std::string("neither ") + variable +
                                  " nor HOME is set, so kess has no folder "
                                  "for its " +
                                  what + "; name the vault (--vault PATH)");
  }
  return std::string(home) + "/" + fallback;
}

}  // namespace

std::span<const ConfigKey> config_keys() { return kKeys; }

std::string config_file_path() {
  return base_folder("XDG_CONFIG_HOME", ".config", "settings") + "/kess/config";
}

std::string default_vault_path() {
  return base_folder("XDG_DATA_HOME", ".local/share", "default vault") +
         "/kess/vault.kess";
}

std::string expand_home(std::string_view value) {
  // Only "~/" is expanded; "~" alone and "~name/x" come back unchanged. The cut at 1 keeps the
  // slash: with HOME=/home/u, "~/v.kess" becomes /home/u/v.kess.
  if (!value.starts_with("~/")) {
    return std::string(value);
  }
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    throw Failure(kExitUsage, "HOME is not set, so " + for_terminal(value) +
                                  " names no file");
  }
  return std::string(home) + std::string(value.substr(1));
}

// ConfigFile::set() takes any key, so the key is to be checked here first: an unknown one, once
// saved, would make the next read() throw.
void check_config_key(std::string_view key) {
  if (!is_known(key)) {
    throw Failure(kExitUsage, "kess has no setting " + for_terminal(key) +
                                  " (it knows: " + known_keys() + ")");
  }
}

ConfigFile ConfigFile::read(const std::string& path) {
  ConfigFile file;
  file.path_ = path;
  struct stat info {};
  // Only ENOENT gives an empty file, with path_ already set so that save() can create it. Other
  // stat() errors go on to the read.
  if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    return file;
  }
  Secret text = read_whole_file(path, kMaxConfigFile);
  std::string_view rest = text.view();
  // Comments and blanks are counted and stored too, so lines_[i] is line i + 1 of the file, which
  // line_of() relies on. A final newline adds no line: "a\nb\n" is two.
  for (size_t number = 1; !rest.empty(); ++number) {
    size_t newline = rest.find('\n');
    std::string_view raw = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view()
                                             : rest.substr(newline + 1);
    Line line{std::string(raw), {}, {}};
    std::string_view content = trimmed(raw);
    if (!content.empty() && content.front() != '#') {
      std::string where = for_terminal(path) + ":" + std::to_string(number);
      // The first = splits the line, so "vault = a=b" has the value a=b. A # after the value
      // belongs to the value, as only one at the front makes a comment.
      size_t equals = content.find('=');
      std::string_view key = equals == std::string_view::npos
                                 ? ""
                                 : trimmed(content.substr(0, equals));
      if (key.empty()) {
        throw Failure(kExitUsage, where +
                                      ": not a setting (each line is "
                                      "\"key = value\", a # comment or blank)");
      }
      if (!is_known(key)) {
        throw Failure(kExitUsage, where + ": kess has no setting " +
                                      for_terminal(key) +
                                      " (it knows: " + known_keys() + ")");
      }
      // The line in hand is not in lines_ yet, so a hit is an earlier line.
      if (file.line_of(key) != 0) {
        throw Failure(kExitUsage, where + ": " + for_terminal(key) +
                                      " is set already on line " +
                                      std::to_string(file.line_of(key)));
      }
      line.key = key;
      line.value = trimmed(content.substr(equals + 1));
      if (line.value.empty()) {
        throw Failure(kExitUsage,
                      where + ": " + for_terminal(key) + " has no value");
      }
    }
    file.lines_.push_back(std::move(line));
  }
  return file;
}

std::optional<std::string> ConfigFile::get(std::string_view key) const {
  for (const Line& line : lines_) {
    if (line.key == key) {
      return line.value;
    }
  }
  return std::nullopt;
}

size_t ConfigFile::line_of(std::string_view key) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].key == key) {
      return i + 1;
    }
  }
  return 0;
}

std::vector<std::pair<std::string, std::string>> ConfigFile::settings() const {
  std::vector<std::pair<std::string, std::string>> found;
  for (const Line& line : lines_) {
    if (!line.key.empty()) {
      found.emplace_back(line.key, line.value);
    }
  }
  return found;
}

void ConfigFile::set(std::string_view key, std::string_view value) {
  // What read() would not give back as it was set is refused here.
  if (value.empty() || trimmed(value) != value ||
      value.find_first_of("\n\r") != std::string_view::npos ||
      value.find('\0') != std::string_view::npos) {
    // Thrown before lines_ is touched, so a refused value leaves the settings as they were.
    throw Failure(kExitUsage,
                  "a setting's value is one line, not empty, without spaces "
                  "at its ends; nothing saved");
  }
  // The text is built anew, so a replaced line loses the spacing it had in the file.
  Line line{std::string(key) + " = " + std::string(value), std::string(key),
            std::string(value)};
  size_t at = line_of(key);
  if (at == 0) {
    lines_.push_back(std::move(line));
  } else {
    lines_[at - 1] = std::move(line);
  }
}

bool ConfigFile::unset(std::string_view key) {
  size_t at = line_of(key);
  if (at != 0) {
    // Later lines move up by one, so numbers line_of() gave for them before no longer hold.
    lines_.erase(lines_.begin() + static_cast<long>(at - 1));
  }
  return at != 0;
}

void ConfigFile::save() const {
  std::string text;
  // A last line that had no newline in the file gains one here.
  for (const Line& line : lines_) {
    text += line.text + "\n";
  }
  make_private_folders(folder_of(path_));
  // The file holds no secret: where the folder cannot make unnamed files,
  // a named temporary file is no risk.
  write_private_file(
      path_, text,
      PrivateFileOptions{.replace = true, .named_temp_allowed = true});
}

}  // namespace kess_cli
