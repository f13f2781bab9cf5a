// How kess shows rich data: lines under the entry's own for people, and
// JSON that carries every part of an entry for programs and for export.
#ifndef KESS_PROGRAMS_KESS_RICH_RENDER_H_
#define KESS_PROGRAMS_KESS_RICH_RENDER_H_

#include "kessarin.h"

#include <string>

#include "output/export_buffer.h"
#include "output/render.h"

namespace kess_cli {

struct ShowParts {
  bool reveal = false;               // secrets in the clear
  bool history = false;              // the earlier versions
  size_t label_width = kLabelWidth;  // the column the values start in
  bool attachment_data = false;      // in JSON, the attachments' bytes (base64)
};

// The column in which show's values start for |entry|: past its longest
// custom field name, so that every value lines up.
size_t show_label_width(const kess_entry& entry);

// The lines of show after the entry's fields: tags, TOTP, custom fields,
// trash time, and with |parts.history| the earlier passwords. Secrets are
// "********" unless |parts.reveal|. An area kess cannot read is named.
void print_rich(const kess_entry& entry, const ShowParts& parts);

// One entry as JSON, rich data included; secrets only with |parts.reveal|.
// Built and written in wiped memory. Text that is not UTF-8 is refused
// (kExitUsage) and nothing is printed.
void print_json_full_entry(const kess_entry& entry, const ShowParts& parts);
// A list of entries as print_json_list writes it, with their tags and
// trash times.
void print_json_rich_list(const ListedRefs& rows);
// Every entry with every part, secrets included: the JSON of export, an
// array of the entries handed in one at a time into |out|, in their order.
// Each entry is written as it comes, so that no tree of every entry is
// ever held.
class JsonExportWriter {
 public:
  explicit JsonExportWriter(ExportBuffer& out);
  void add(const kess_entry& entry);
  // Closes the array and hands the rest of the text on.
  void finish();

 private:
  ExportBuffer& out_;
  size_t count_ = 0;
};

// show --field NAME for a custom field, or "totp" for the current code.
// Returns false when |name| is neither.
bool print_rich_field(const kess_entry& entry, const std::string& name);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_RICH_RENDER_H_
