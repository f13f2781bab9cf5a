/*
 * Shows an entry with its tags, TOTP settings, custom fields, attachments and earlier versions, as
 * labelled lines for people or as JSON. The parts beyond the plain entry come from read_rich. In
 * the labelled form, escaped text goes through label and std::cout, while revealed secrets go past
 * the stdio buffers. The JSON of one entry is a tree built by full_entry, which show and export
 * share; a listing is written as text without a tree. The label width is state of the whole file:
 * print_rich sets it before it prints its first label.
 */
#include "output/rich_render.h"

#include <algorithm>
#include <iostream>
#include <string_view>

#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "output/json_escape.h"
#include "output/render.h"
#include "rich/base64.h"
#include "rich/rich_entry.h"
#include "rich/totp.h"
#include "secrets/secret.h"
#include "vault/listed_entry.h"

namespace kess_cli {
namespace {

// The same eight stars whatever the secret's length, so that the mask does not give the length
// away, nor that the secret is empty.
constexpr std::string_view kMask = "********";

// The label width of the show being printed (ShowParts::label_width).
size_t label_width = kLabelWidth;

// |name| is escaped for the terminal already.
void label(std::string_view name) {
  std::cout << name;
  // Measuring escapes |name| a second time, which leaves it as it is, so the width is that of the
  // text just printed.
  size_t width = terminal_width(name);
  // With a width of 10, "history" (7 columns) gets three spaces. "attachment" fills all 10 and
  // takes the other branch, where a single space still keeps name and value apart.
  if (width < label_width) {
    std::cout << std::string(label_width - width, ' ');
  } else {
    std::cout << ' ';
  }
}

// A secret on its line, written past the stdio buffers.
void secret_line(std::string_view name, std::string_view value) {
  label(name);
  // The label is still in the buffer of std::cout here; the direct write sends earlier output out
  // first, so the two come out in order.
  write_stdout_direct(value);
  std::cout << '\n';
}

// |field|, when given, is what show --field takes to print the raw bytes
// of the entry with |id|.
void check_json(std::string_view entry_id, std::string_view what,
                std::string_view text, std::string_view field) {
  // Checked here rather than left to the strict dump, so that the message can name the entry and
  // the field. Entry id and field name are escaped, since both may hold arbitrary bytes.
  if (!is_utf8(text)) {
    std::string id = for_terminal(entry_id);
    std::string message = "the " + std::string(what) + " of entry " + id +
                          " is not valid UTF-8, which JSON cannot carry";
    // Callers pass an empty |field| for text that show --field cannot print, such as an earlier
    // title; the message then ends without the hint.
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

// The tags, TOTP and custom fields of the entry or of an earlier version
// into |json|; secrets only with |parts.reveal|.
void put_rich_parts(RichJson& json, const kess_entry& entry,
                    const WipedVector<WipedString>& tag_list,
                    const std::optional<Totp>& totp_part,
                    const WipedVector<CustomField>& field_list,
                    const ShowParts& parts) {
  // "tags" and "fields" are there even when empty, as [], while "totp" is left out when there is
  // none.
  RichJson& tags = json["tags"] = RichJson::array();
  for (const WipedString& tag : tag_list) {
    tags.push_back(tag);
  }
  if (totp_part) {
    RichJson& totp = json["totp"] = RichJson::object();
    totp["algorithm"] = algorithm_name(totp_part->algorithm);
    totp["digits"] = totp_part->digits;
    totp["period"] = totp_part->period;
    if (parts.reveal) {
      totp["secret"] = base32_of(totp_part->key);
    }
  }
  RichJson& fields = json["fields"] = RichJson::array();
  for (const CustomField& field : field_list) {
    RichJson item = RichJson::object();
    item["name"] = field.name;
    // A hidden value is left out, not masked: a reader sees the name and "secret": true without
    // "value", and cannot take a row of stars for the real text.
    if (!field.secret || parts.reveal) {
      item["value"] =
          json_text(entry, "field " + std::string(field.name), field.value);
    }
    item["secret"] = field.secret;
    fields.push_back(std::move(item));
  }
}

RichJson version_json(const kess_entry& entry, const EarlierVersion& version,
                      size_t number, const ShowParts& parts) {
  RichJson item = RichJson::object();
  item["version"] = number;
  // A version that is not whole holds just the password and the time it was replaced. Its other
  // members are left out, so that they do not read as empty fields.
  if (version.whole) {
    item["title"] = json_text(entry, "earlier title", version.title, "");
    item["username"] =
        json_text(entry, "earlier username", version.username, "");
  }
  if (parts.reveal) {
    item["password"] = json_text(entry, "earlier password", version.password);
  }
  if (version.whole) {
    item["url"] = json_text(entry, "earlier url", version.url, "");
    item["notes"] = json_text(entry, "earlier notes", version.notes, "");
    item["modified"] = iso_time(version.modified);
    put_rich_parts(item, entry, version.tags, version.totp, version.fields,
                   parts);
  }
  item["changed"] = iso_time(version.changed);
  return item;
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
  // An empty area is the normal case and gets no key. Otherwise "rich_data" tells the reader why
  // the parts that follow may be missing; they are still written from what read_rich returned.
  if (read.state != AreaState::kEmpty && read.state != AreaState::kOurs) {
    json["rich_data"] =
        read.state == AreaState::kForeign ? "foreign" : "unreadable";
  }
  put_rich_parts(json, entry, rich->tags, rich->totp, rich->fields, parts);
  if (parts.history) {
    RichJson& history = json["history"] = RichJson::array();
    // Versions count from 1 in the order they are stored, the same numbers that print_rich shows.
    for (size_t i = 0; i < rich->history.size(); ++i) {
      history.push_back(version_json(entry, rich->history[i], i + 1, parts));
    }
  }
  // Only where there are some, so that the JSON of every other entry is
  // as it was.
  if (!rich->attachments.empty()) {
    RichJson& attachments = json["attachments"] = RichJson::array();
    for (const Attachment& attachment : rich->attachments) {
      RichJson item = RichJson::object();
      item["name"] = attachment.name;
      item["size"] = attachment.data.size();
      // Without the data a reader still gets name and size; the export is what asks for the
      // contents.
      if (parts.attachment_data) {
        item["data"] = base64_of(attachment.data);
      }
      attachments.push_back(std::move(item));
    }
  }
  // Zero means that the entry is not in the trash.
  if (rich->trashed != 0) {
    json["trashed"] = iso_time(rich->trashed);
  }
  return json;
}

void write_json(const RichJson& json) {
  // Indented by two, with characters beyond ASCII left as UTF-8; strict makes the dump throw on
  // invalid UTF-8 instead of replacing it. The whole text is ready before the first byte is
  // written, so a failure prints nothing. Both copies of the text are in wiped memory, as it may
  // hold passwords.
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
  // Four spaces: two for the element of the array and two for the member of the object. |key| goes
  // in unescaped, so it has to be plain text without quotes or backslashes, as the literals passed
  // here are.
  out.append("    \"");
  out.append(key);
  out.append("\": ");
  append_json_text(out, value);
}

// The list of ls and search as RichJson's dump(2) writes the tree of it,
// and a newline, into |out|; every text in it is UTF-8. Written straight:
// for a big vault the tree costs several times the text.
void write_json_list(const ListedRefs& rows, WipedString& out) {
  // An empty array is "[]" on one line in the dump, not two brackets on lines of their own; the
  // empty tags below follow the same rule.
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
    // An optional last member, so the comma is written in front of it: the tags end without one,
    // and an entry outside the trash has no comma before its closing brace.
    if (entry.trashed != 0) {
      out.append(",\n");
      append_json_member(out, "trashed", iso_time(entry.trashed));
    }
    out.append(i + 1 < rows.size() ? "\n  },\n" : "\n  }\n");
  }
  out.append("]\n");
}

// "history   N  until TIME", then the version's fields indented under it;
// a password-only version has its password on that line.
void print_version(const EarlierVersion& version, size_t number,
                   const ShowParts& parts) {
  label("history");
  std::cout << number << "  until " << local_time(version.changed);
  auto password = [&] {
    if (parts.reveal) {
      write_stdout_direct(version.password);
      std::cout << '\n';
    } else {
      std::cout << kMask << '\n';
    }
  };
  // All on one line, for instance "history   2  until 2024-05-01 12:00:00  ********".
  if (!version.whole) {
    std::cout << "  ";
    password();
    return;
  }
  std::cout << '\n';
  // No space at the end of a line whose value is empty.
  auto line = [](std::string_view name, std::string_view text) {
    // The indent comes before the label and is not counted in its width, so the values of a
    // version start two columns further right than those of the entry.
    std::cout << "  ";
    if (text.empty()) {
      std::cout << name << '\n';
      return;
    }
    label(name);
    std::cout << text << '\n';
  };
  line("title", for_terminal(version.title));
  line("username", for_terminal(version.username));
  // Once revealed, an empty password is a bare label like other empty values. Unrevealed, it gets
  // the mask, so that the listing does not tell that it is empty.
  if (parts.reveal && version.password.empty()) {
    line("password", "");
  } else {
    std::cout << "  ";
    label("password");
    password();
  }
  line("url", for_terminal(version.url));
  std::string_view notes = version.notes;
  std::string_view name = "notes";
  for (;;) {
    // Split before escaping, since for_terminal would turn each newline into a visible "\n". The
    // notes "a\nb" give a line labelled "notes" with a, then one with a blank label and b under
    // it. Empty notes still give one line, as the loop ends only after printing the last piece.
    size_t end = notes.find('\n');
    line(name, for_terminal(notes.substr(0, end)));
    if (end == std::string_view::npos) {
      break;
    }
    notes.remove_prefix(end + 1);
    name = "";
  }
  if (!version.tags.empty()) {
    std::string tags;
    for (const WipedString& tag : version.tags) {
      tags += (tags.empty() ? "" : ", ") + for_terminal(tag);
    }
    line("tags", tags);
  }
  if (version.totp && parts.reveal) {
    std::cout << "  ";
    secret_line("totp", base32_of(version.totp->key));
  } else if (version.totp) {
    line("totp", kMask);
  }
  for (const CustomField& field : version.fields) {
    if (field.secret && !parts.reveal) {
      line(for_terminal(field.name), kMask);
    } else if (field.secret) {
      // secret_line does not indent, so the two spaces that line() would write are written here.
      std::cout << "  ";
      secret_line(for_terminal(field.name), field.value);
    } else {
      line(for_terminal(field.name), for_terminal(field.value));
    }
  }
  line("modified", local_time(version.modified));
}

}  // namespace

size_t show_label_width(const kess_entry& entry) {
  size_t width = kLabelWidth;
  RichBox rich = read_rich(entry);
  // At least two spaces follow the longest name: one of 12 columns gives a width of 14, while
  // names of up to 8 leave it at 10. Fields of earlier versions are not counted; a longer name
  // there falls back on the single space in label.
  for (const CustomField& field : rich->fields) {
    width = std::max(width, terminal_width(field.name) + 2);
  }
  return width;
}

void print_rich(const kess_entry& entry, const ShowParts& parts) {
  // Has to come before the first label below, or the lines would align to the width of the
  // previous call.
  label_width = parts.label_width;
  AreaRead read;
  RichBox rich = read_rich(entry, &read);
  if (read.state == AreaState::kForeign) {
    std::cout << "rich data another program's (kess leaves it as it is)\n";
    return;
  }
  // A warning about an area that cannot be used goes to stderr, so that standard output holds only
  // the entry. An empty area passes on and prints no parts, though asking for history still gives
  // a line.
  if (read.state != AreaState::kEmpty && read.state != AreaState::kOurs) {
    std::cerr << "warning: entry " << entry_name(entry) << ": " << read.problem
              << "; kess does not use it\n";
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
    // Built once, so that the same details follow the key or the mask, for instance 6 digits and
    // 30 s.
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
  for (const Attachment& attachment : rich->attachments) {
    label("attachment");
    // Name and size only; the contents are not printed in this form.
    std::cout << for_terminal(attachment.name) << " (" << attachment.data.size()
              << " bytes)\n";
  }
  if (rich->trashed != 0) {
    label("trashed");
    std::cout << local_time(rich->trashed) << '\n';
  }
  if (parts.history) {
    // Says so outright, so that someone who asked for the history can tell an entry without one
    // from output that leaves it out.
    if (rich->history.empty()) {
      label("history");
      std::cout << "none\n";
    }
    for (size_t i = 0; i < rich->history.size(); ++i) {
      print_version(rich->history[i], i + 1, parts);
    }
  }
}

void print_json_full_entry(const kess_entry& entry, const ShowParts& parts) {
  // The tree is complete before anything is written, so a field that is not UTF-8 fails with
  // standard output untouched.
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

// Call add for each entry and finish once after the last. count_ carries the state between them:
// it decides whether an element opens the array or follows a comma, and how finish closes it.
JsonExportWriter::JsonExportWriter(ExportBuffer& out) : out_(out) {}

void JsonExportWriter::add(const kess_entry& entry) {
  // Everything is included: secrets, history and attachment data. The label width plays no part in
  // JSON. The loop over the history below relies on its being there.
  RichJson json = full_entry(entry, ShowParts{true, true, kLabelWidth, true});
  // Times as numbers too, so that an import gets them back exactly.
  json["created_unix"] = entry.created;
  json["modified_unix"] = entry.modified;
  RichBox rich = read_rich(entry);
  if (rich->trashed != 0) {
    json["trashed_unix"] = rich->trashed;
  }
  size_t i = 0;
  // The items were made from a read of the same entry, one for each version and in the same order,
  // so |i| keeps both in step. Changing how full_entry orders or filters the history would pair
  // times with the wrong version.
  for (RichJson& item : json["history"]) {
    const EarlierVersion& version = rich->history[i++];
    item["changed_unix"] = version.changed;
    if (version.whole) {
      item["modified_unix"] = version.modified;
    }
  }
  // Done before the export buffer is touched, so that an entry that fails to convert leaves no
  // half element behind and count_ unchanged.
  WipedString text =
      json.dump(2, ' ', false, RichJson::error_handler_t::strict);
  Secret escaped = secret_json_for_terminal(text);
  // As an element of the array, one level in: every line of the entry's
  // own text two spaces further in. Line breaks inside strings are
  // escapes, so every line break here is one between lines.
  Secret& out = out_.text();
  // No newline ends an element here, because what follows depends on the next call: a comma from
  // add, or the closing bracket from finish. Two entries give "[\n  {...},\n  {...}\n]\n".
  out.append(count_ == 0 ? "[\n  " : ",\n  ");
  std::string_view rest = escaped.view();
  for (size_t at; (at = rest.find('\n')) != std::string_view::npos;) {
    out.append(rest.substr(0, at + 1));
    out.append("  ");
    rest.remove_prefix(at + 1);
  }
  out.append(rest);
  ++count_;
  out_.entry_done();
}

void JsonExportWriter::finish() {
  // Without entries the opening bracket was never written, so both brackets go out together and
  // the result is still a valid, empty array.
  out_.text().append(count_ == 0 ? "[]\n" : "\n]\n");
  out_.flush();
}

bool print_rich_field(const kess_entry& entry, const std::string& name) {
  // Tested before the custom fields, so "totp" means the current code even when a custom field has
  // that name. The key itself is not printed here.
  if (name == "totp") {
    std::string code = current_totp_code(entry);
    write_stdout_direct(code);
    // The code is in a plain std::string, which does not clear its memory, so it is wiped by hand
    // once it has been written.
    wipe_secret(code.data(), code.size());
    std::cout << '\n';
    return true;
  }
  RichBox rich = read_rich(entry);
  const CustomField* field = rich->field(name);
  if (field == nullptr) {
    // Nothing has been printed yet, so the caller is free to report the unknown name.
    return false;
  }
  // The raw value, unescaped, as a program reading it needs it; written directly whether or not
  // the field is marked secret.
  write_stdout_direct(field->value);
  std::cout << '\n';
  return true;
}

}  // namespace kess_cli
