// What kess prints: aligned tables and labelled fields for people, JSON for
// programs, and passwords written straight to the descriptor.
#ifndef KESS_PROGRAMS_KESS_RENDER_H_
#define KESS_PROGRAMS_KESS_RENDER_H_

#include "kessarin.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "entries/entry_refs.h"
#include "secrets/secret.h"

namespace kess_cli {

// |raw| made safe to show on a terminal: control characters, invisible
// format characters (bidi controls, zero-width characters) and bytes that
// are not UTF-8 become visible escapes ("\n", "\x1b", "\xe2\x80\xae").
// Its own output passes through unchanged, so text escaped twice is
// escaped once. Every file name, entry text and argument in a message goes
// through it.
std::string for_terminal(std::string_view raw);
// The columns that for_terminal(|raw|) takes on a terminal.
size_t terminal_width(std::string_view raw);

// JSON text with every C1 control and invisible format character inside
// its strings written as a \u escape: the same JSON to a program, and
// nothing raw for a terminal that shows it. |json| is well-formed UTF-8
// JSON, whose structure is ASCII.
std::string json_for_terminal(std::string_view json);
// The same in wiped memory, for JSON that holds secrets.
Secret secret_json_for_terminal(std::string_view json);

// For writers of JSON of their own: the length of the character at the
// start of |text| when json_for_terminal writes it as an escape, and its
// code point; 0 when it is written as it is.
size_t json_escaped_character(std::string_view text, char32_t& code_point);
// Its escape ("\u202e", or a surrogate pair) in |buffer|; the length.
constexpr size_t kJsonEscapeSize = 16;
size_t format_json_escape(char32_t code_point, char (&buffer)[kJsonEscapeSize]);

// Each line of |message| through for_terminal, the newlines between them
// kept: for the one place that writes a failure's message.
std::string message_for_terminal(std::string_view message);

// "YYYY-MM-DD HH:MM:SS" in local time; the number of seconds when the
// value is no date the C library can show.
std::string local_time(int64_t seconds);
// ISO 8601 in local time with the offset: "2024-05-01T12:00:00+02:00".
std::string iso_time(int64_t seconds);

// How many leading characters of an id tell every id of |all| apart: at
// least 8, at most the whole id.
size_t short_id_length(const EntryRefs& all);
size_t short_id_length(std::vector<std::string_view> ids);

// The table of ls, search and trash: short id, title, username, url and
// last change, one row per entry in the given order, and with
// |trash_column| when each went to the trash. No entries: the header
// alone, so that an empty listing still says what it lists.
void print_table(const ListedRefs& rows, size_t id_length,
                 bool trash_column = false);
// The same entries as a JSON array, with full ids and ISO 8601 times. A
// field that is not UTF-8 is refused (kExitUsage) and nothing is printed;
// the same holds for print_json_entry.
void print_json_list(const EntryRefs& rows);

// The column where show's values start, unless a longer custom field name
// moves it.
constexpr size_t kLabelWidth = 10;

// One entry, labelled field by field; the password as "********" unless
// |reveal|.
// |label_width|: the column the values start in (show_label_width).
void print_entry(const kess_entry& entry, bool reveal,
                 size_t label_width = kLabelWidth);
// One entry as a JSON object; the password is there only with |reveal|.
void print_json_entry(const kess_entry& entry, bool reveal);
// One field's raw text and a newline; |name| is one of field_names().
void print_field(const kess_entry& entry, const std::string& name);
const std::vector<std::string>& field_names();

// A generated password, alone on its line, or as {"password": ...,
// "entropy_bits": ...}: the bits are rounded to one decimal.
void print_password(const Secret& password, double entropy_bits, bool json);

// Flushes std::cout and stdout; when that fails (a full disk, a closed
// pipe), fails with kExitIo and a message that ends with |consequence|
// ("; nothing saved").
void flush_stdout(const std::string& consequence = "");

// Writes |text| to standard output without passing it through a stdio or
// iostream buffer, which nobody wipes. Earlier buffered output goes first.
void write_stdout_direct(std::string_view text);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_RENDER_H_
