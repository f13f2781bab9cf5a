// kess's settings file, $XDG_CONFIG_HOME/kess/config (~/.config/kess/config
// when that is not set): lines of "key = value", with # comments and blank
// lines. Only the keys kess knows are allowed; a line that is not one of
// these is refused with the file and line, never read as a guess. A change
// keeps every other line as it was.
#ifndef KESS_PROGRAMS_KESS_CONFIG_FILE_H_
#define KESS_PROGRAMS_KESS_CONFIG_FILE_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kess_cli {

// The key of the vault a command uses when none is named.
inline constexpr std::string_view kVaultKey = "vault";

// Every key the settings file may hold, with what it means.
struct ConfigKey {
  std::string_view name;
  std::string_view meaning;
};
std::span<const ConfigKey> config_keys();

// Where the settings file is. Refuses (kExitUsage) a user with neither
// XDG_CONFIG_HOME nor HOME.
std::string config_file_path();
// $XDG_DATA_HOME/kess/vault.kess, or ~/.local/share/kess/vault.kess.
std::string default_vault_path();
// |value| with a leading "~/" replaced by the home folder.
std::string expand_home(std::string_view value);

class ConfigFile {
 public:
  // The file at |path|, checked line by line; a missing file is an empty
  // one. Refuses (kExitUsage) a malformed line, an unknown key, a key set
  // twice or an empty value, naming |path| and the line.
  static ConfigFile read(const std::string& path);

  const std::string& path() const { return path_; }
  // The value of |key| as written, or nothing when it is not set.
  std::optional<std::string> get(std::string_view key) const;
  // The line number of |key|'s setting, for messages; 0 when it is unset.
  size_t line_of(std::string_view key) const;
  // Every setting in the order of the file.
  std::vector<std::pair<std::string, std::string>> settings() const;
  // Changes |key|'s line in place, or adds one at the end.
  void set(std::string_view key, std::string_view value);
  // Removes |key|'s line; false when it was not set.
  bool unset(std::string_view key);
  // Replaces the file whole and durably (mode 0600), making its folder
  // (0700) when it is missing.
  void save() const;

 private:
  struct Line {
    std::string text;  // as written, without its newline
    std::string key;   // empty: a comment or a blank line
    std::string value;
  };

  std::string path_;
  std::vector<Line> lines_;
};

// Refuses (kExitUsage) a key the settings file does not know, listing the
// ones it does.
void check_config_key(std::string_view key);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_CONFIG_FILE_H_
