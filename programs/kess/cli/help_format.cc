#include "cli/help_format.h"

#include <stddef.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace kess_cli {
namespace {

constexpr size_t kWidth = 80;
constexpr size_t kNameColumn = 30;

// Where an option goes in its command's list: the command's own options,
// then those every vault command shares (which vault, the agent, the
// progress line, the master password), then the lock's wait, then --help.
int rank(const CLI::Option* option) {
  std::string name = option->get_name(false, true);
  if (name == "-h,--help") {
    return 3;
  }
  if (name == "--wait") {
    return 2;
  }
  if (name == "--vault" || name == "--no-agent" || name == "--quiet" ||
      name == "--password-file" || name == "--password-fd" ||
      name == "--allow-readable-password-file") {
    return 1;
  }
  return 0;
}

// |text| broken at spaces into lines of at most |width| bytes (a longer
// word stands alone); its own line breaks are kept.
std::vector<std::string> wrapped(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view paragraph = text.substr(
        start,
        end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string line;
    size_t at = 0;
    while (at < paragraph.size()) {
      size_t space = paragraph.find(' ', at);
      std::string_view word = paragraph.substr(
          at, space == std::string_view::npos ? std::string_view::npos
                                              : space - at);
      if (!line.empty() && line.size() + 1 + word.size() > width) {
        lines.push_back(line);
        line.clear();
      }
      if (!line.empty()) {
        line += ' ';
      }
      line += word;
      at = space == std::string_view::npos ? paragraph.size() : space + 1;
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

// "  NAME" and its description beside it from the name column on, or on
// the lines below when the name reaches that column.
std::string help_row(const std::string& name, const std::string& description) {
  std::string row = "  " + name;
  std::vector<std::string> lines = wrapped(description, kWidth - kNameColumn);
  if (description.empty()) {
    return row + "\n";
  }
  if (row.size() >= kNameColumn) {
    row += "\n" + std::string(kNameColumn, ' ');
  } else {
    row.append(kNameColumn - row.size(), ' ');
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      row += "\n" + std::string(kNameColumn, ' ');
    }
    row += lines[i];
  }
  return row + "\n";
}

class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() {
    label("SUBCOMMAND", "COMMAND");
    label("Positionals", "Arguments");
    column_width(kNameColumn);
  }

  std::string make_group(
      std::string group, bool is_positional,
      std::vector<const CLI::Option*> options) const override {
    std::stable_sort(options.begin(), options.end(),
                     [](const CLI::Option* a, const CLI::Option* b) {
                       return rank(a) < rank(b);
                     });
    std::string out = "\n" + group + ":\n";
    for (const CLI::Option* option : options) {
      out += make_option(option, is_positional);
    }
    return out;
  }

  std::string make_option(const CLI::Option* option,
                          bool is_positional) const override {
    std::string name = make_option_name(option, is_positional);
    if (!is_positional) {
      name += make_option_opts(option);
    }
    return help_row(name, make_option_desc(option));
  }

  // The value's name, or for a fixed set its choices: "--field {a,b}".
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_type_size() == 0) {
      return "";
    }
    std::string type = option->get_type_name();
    size_t choices = type.find(":{");
    if (choices != std::string::npos) {
      size_t end = type.find('}', choices);
      return " " + type.substr(choices + 1, end == std::string::npos
                                                ? std::string::npos
                                                : end - choices);
    }
    type = type.substr(0, type.find(':'));
    return type.empty() ? "" : " " + type;
  }

  std::string make_option_desc(const CLI::Option* option) const override {
    std::string description = option->get_description();
    if (option->get_required() && option->nonpositional()) {
      description += " (required)";
    }
    return description;
  }

  std::string make_description(const CLI::App* app) const override {
    std::string out;
    for (const std::string& line : wrapped(app->get_description(), kWidth)) {
      out += line + "\n";
    }
    return app->get_description().empty() ? "" : out;
  }

  std::string make_subcommand(const CLI::App* command) const override {
    return help_row(command->get_display_name(true),
                    command->get_description());
  }
};

}  // namespace

std::shared_ptr<CLI::FormatterBase> help_formatter() {
  return std::make_shared<HelpFormatter>();
}

}  // namespace kess_cli
