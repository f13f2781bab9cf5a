#include "output/rich_render.h"

#include <iostream>
#include <string_view>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "output/json_escape.h"
#include "output/render.h"
#include "rich/rich_entry.h"
#include "rich/totp.h"
#include "secrets/secret.h"
#include "vault/listed_entry.h"

namespace kess_cli {
namespace {

constexpr std::string_view kMask = "********";

void label(std::string_view name) {
  std::cout << name;
  if (name.size() < 10) {
    std::cout << std::string(10 - name.size(), ' ');
  } else {
    std::cout << ' ';
  }
}

// A secret on its line, written past the stdio buffers.
void secret_line(std::string_view name, std::string_view value) {
  label(name);
  write_stdout_direct(value);
  std::cout << '\n';
}

// |field|, when given, is what show --field takes to print the raw bytes
// of the entry with |id|.
void check_json(std::string_view entry_id, std::string_view what,
                std::string_view text, std::string_view field) {
  if (!is_utf8(text)) {
    std::string id = for_terminal(entry_id);
    std::string message = "the " + std::string(what) + " of entry " + id +
                          " is not valid UTF-8, which JSON cannot carry";
    if (!field.empty()) {
      message += "; show " + id + " --field " + for_terminal(field) +
                 " prints its raw bytes";
    }
    throw Failure(kExitUsage, message);
  }
}

RichJson json_text(std::string_view entry_id, std::string_view what,
                   std::string_view text, std::string_view field) {
  check_json(entry_id, what, text, field);
  return RichJson(WipedString(text.begin(), text.end()));
}

RichJson json_text(const kess_entry& entry, std::string_view what,
                   std::string_view text, std::string_view field) {
  return json_text(text_of(entry.id), what, text, field);
}

// A text field of the record, named as show --field names it.
RichJson json_text(const kess_entry& entry, std::string_view name,
                   std::string_view text) {
  return json_text(entry, name, text, name);
}

RichJson full_entry(const kess_entry& entry, const ShowParts& parts) {
  RichJson json = RichJson::object();
  json["id"] = json_text(entry, "id", text_of(entry.id));
  json["title"] = json_text(entry, "title", text_of(entry.title));
  json["username"] = json_text(entry, "username", text_of(entry.username));
  if (parts.reveal) {
    json["password"] = json_text(entry, "password", text_of(entry.password));
  }
  json["url"] = json_text(entry, "url", text_of(entry.url));
  json["notes"] = json_text(entry, "notes", text_of(entry.notes));
  json["created"] = iso_time(entry.created);
  json["modified"] = iso_time(entry.modified);
  AreaRead read;
  RichBox rich = read_rich(entry, &read);
  if (read.state != AreaState::kEmpty && read.state != AreaState::kOurs) {
    json["rich_data"] =
        read.state == AreaState::kForeign ? "foreign" : "unreadable";
  }
  RichJson& tags = json["tags"] = RichJson::array();
  for (const WipedString& tag : rich->tags) {
    tags.push_back(tag);
  }
  if (rich->totp) {
    RichJson& totp = json["totp"] = RichJson::object();
    totp["algorithm"] = algorithm_name(rich->totp->algorithm);
    totp["digits"] = rich->totp->digits;
    totp["period"] = rich->totp->period;
    if (parts.reveal) {
      totp["secret"] = base32_of(rich->totp->key);
    }
  }
  RichJson& fields = json["fields"] = RichJson::array();
  for (const CustomField& field : rich->fields) {
    RichJson item = RichJson::object();
    item["name"] = field.name;
    if (!field.secret || parts.reveal) {
      item["value"] =
          json_text(entry, "field " + std::string(field.name), field.value);
    }
    item["secret"] = field.secret;
    fields.push_back(std::move(item));
  }
  if (parts.history) {
    RichJson& history = json["history"] = RichJson::array();
    for (const OldPassword& old : rich->history) {
      RichJson item = RichJson::object();
      if (parts.reveal) {
        item["password"] = json_text(entry, "earlier password", old.password);
      }
      item["changed"] = iso_time(old.changed);
      history.push_back(std::move(item));
    }
  }
  if (rich->trashed != 0) {
    json["trashed"] = iso_time(rich->trashed);
  }
  return json;
}

void write_json(const RichJson& json) {
  WipedString text =
      json.dump(2, ' ', false, RichJson::error_handler_t::strict);
  text.push_back('\n');
  Secret shown = secret_json_for_terminal(text);
  write_stdout_direct(shown.view());
}

// |text|, which is UTF-8, as a JSON string the way RichJson's dump writes
// it (with UTF-8 checked, escaping byte by byte is escaping character by
// character).
void append_json_text(WipedString& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

void append_json_member(WipedString& out, std::string_view key,
                        std::string_view value) {
  out.append("    \"");
  out.append(key);
  out.append("\": ");
  append_json_text(out, value);
}

// The list of ls and search as RichJson's dump(2) writes the tree of it,
// and a newline, into |out|; every text in it is UTF-8. Written straight:
// for a big vault the tree costs several times the text.
void write_json_list(const ListedRefs& rows, WipedString& out) {
  if (rows.empty()) {
    out.append("[]\n");
    return;
  }
  out.append("[\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    const ListedEntry& entry = *rows[i];
    out.append("  {\n");
    append_json_member(out, "id", entry.id);
    out.append(",\n");
    append_json_member(out, "title", entry.title);
    out.append(",\n");
    append_json_member(out, "username", entry.username);
    out.append(",\n");
    append_json_member(out, "url", entry.url);
    out.append(",\n");
    append_json_member(out, "created", iso_time(entry.created));
    out.append(",\n");
    append_json_member(out, "modified", iso_time(entry.modified));
    out.append(",\n");
    if (entry.tags.empty()) {
      out.append("    \"tags\": []");
    } else {
      out.append("    \"tags\": [\n");
      for (size_t t = 0; t < entry.tags.size(); ++t) {
        out.append("      ");
        append_json_text(out, entry.tags[t]);
        out.append(t + 1 < entry.tags.size() ? ",\n" : "\n");
      }
      out.append("    ]");
    }
    if (entry.trashed != 0) {
      out.append(",\n");
      append_json_member(out, "trashed", iso_time(entry.trashed));
    }
    out.append(i + 1 < rows.size() ? "\n  },\n" : "\n  }\n");
  }
  out.append("]\n");
}

}  // namespace

void print_rich(const kess_entry& entry, const ShowParts& parts) {
  AreaRead read;
  RichBox rich = read_rich(entry, &read);
  if (read.state == AreaState::kForeign) {
    std::cout << "rich data another program's (kess leaves it as it is)\n";
    return;
  }
  if (read.state != AreaState::kEmpty && read.state != AreaState::kOurs) {
    std::cerr << "kess: warning: entry " << entry_name(entry) << ": "
              << read.problem << "; kess does not use it\n";
    return;
  }
  if (!rich->tags.empty()) {
    std::string line;
    for (const WipedString& tag : rich->tags) {
      line += (line.empty() ? "" : ", ") + for_terminal(tag);
    }
    label("tags");
    std::cout << line << '\n';
  }
  if (rich->totp) {
    std::string about = std::string(" (") +
                        algorithm_name(rich->totp->algorithm) + ", " +
                        std::to_string(rich->totp->digits) + " digits, " +
                        std::to_string(rich->totp->period) + " s)";
    if (parts.reveal) {
      label("totp");
      write_stdout_direct(base32_of(rich->totp->key));
      std::cout << about << '\n';
    } else {
      label("totp");
      std::cout << kMask << about << '\n';
    }
  }
  for (const CustomField& field : rich->fields) {
    std::string name = for_terminal(field.name);
    if (field.secret && !parts.reveal) {
      label(name);
      std::cout << kMask << '\n';
    } else if (field.secret) {
      secret_line(name, field.value);
    } else {
      label(name);
      std::cout << for_terminal(field.value) << '\n';
    }
  }
  if (rich->trashed != 0) {
    label("trashed");
    std::cout << local_time(rich->trashed) << '\n';
  }
  if (parts.history) {
    if (rich->history.empty()) {
      std::cout << "history   none\n";
    }
    for (const OldPassword& old : rich->history) {
      std::string when = "until " + local_time(old.changed) + "  ";
      label("history");
      std::cout << when;
      if (parts.reveal) {
        write_stdout_direct(old.password);
        std::cout << '\n';
      } else {
        std::cout << kMask << '\n';
      }
    }
  }
}

void print_json_full_entry(const kess_entry& entry, const ShowParts& parts) {
  write_json(full_entry(entry, parts));
}

void print_json_rich_list(const ListedRefs& rows) {
  // Checked first, in the order of the output, so that nothing is written
  // when a field cannot be, and the first such field is the one named.
  for (const ListedEntry* entry : rows) {
    std::string_view id = entry->id;
    check_json(id, "id", entry->id, "id");
    check_json(id, "title", entry->title, "title");
    check_json(id, "username", entry->username, "username");
    check_json(id, "url", entry->url, "url");
  }
  WipedString text;
  write_json_list(rows, text);
  write_stdout_direct(text);
}

JsonExportWriter::JsonExportWriter() : out_(4096) {}

void JsonExportWriter::add(const kess_entry& entry) {
  RichJson json = full_entry(entry, ShowParts{true, true});
  // Times as numbers too, so that an import gets them back exactly.
  json["created_unix"] = entry.created;
  json["modified_unix"] = entry.modified;
  RichBox rich = read_rich(entry);
  if (rich->trashed != 0) {
    json["trashed_unix"] = rich->trashed;
  }
  size_t i = 0;
  for (RichJson& item : json["history"]) {
    item["changed_unix"] = rich->history[i++].changed;
  }
  WipedString text =
      json.dump(2, ' ', false, RichJson::error_handler_t::strict);
  Secret escaped = secret_json_for_terminal(text);
  // As an element of the array, one level in: every line of the entry's
  // own text two spaces further in. Line breaks inside strings are
  // escapes, so every line break here is one between lines.
  out_.append(count_ == 0 ? "[\n  " : ",\n  ");
  std::string_view rest = escaped.view();
  for (size_t at; (at = rest.find('\n')) != std::string_view::npos;) {
    out_.append(rest.substr(0, at + 1));
    out_.append("  ");
    rest.remove_prefix(at + 1);
  }
  out_.append(rest);
  ++count_;
}

Secret JsonExportWriter::finish() {
  out_.append(count_ == 0 ? "[]\n" : "\n]\n");
  return std::move(out_);
}

bool print_rich_field(const kess_entry& entry, const std::string& name) {
  if (name == "totp") {
    std::string code = current_totp_code(entry);
    write_stdout_direct(code);
    wipe_secret(code.data(), code.size());
    std::cout << '\n';
    return true;
  }
  RichBox rich = read_rich(entry);
  const CustomField* field = rich->field(name);
  if (field == nullptr) {
    return false;
  }
  write_stdout_direct(field->value);
  std::cout << '\n';
  return true;
}

}  // namespace kess_cli
