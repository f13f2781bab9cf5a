// What an imported CSV row brings beyond the record's texts: its folder or
// group as a tag, its TOTP secret and its custom fields, as rich data.
#ifndef KESS_PROGRAMS_KESS_IMPORT_RICH_H_
#define KESS_PROGRAMS_KESS_IMPORT_RICH_H_

#include "formats/csv_dialects.h"
#include "rich/rich_data.h"

namespace kess_cli {

// Whether import carries a column of |role| into rich data.
bool kept_as_rich(ColumnRole role);

// Fills |rich| from |row|'s folder, TOTP and custom-field columns:
//  - a Bitwarden folder is a tag as it stands; a KeePassXC group is a tag
//    without its first part, the root group ("Root/Email" gives "Email",
//    "Root" none);
//  - a TOTP column is read as base32 or an otpauth:// URI; a value that is
//    neither (a steam:// secret, say) is kept whole as the secret custom
//    field "TOTP", so that nothing is lost;
//  - Bitwarden's fields, one "name: value" a line, are custom fields, not
//    secret (the CSV does not say which were hidden).
// Refuses (kExitUsage, naming |where|) a tag or field name kess cannot keep.
void rich_of_row(const CsvImport& csv, const CsvRow& row,
                 const std::string& where, RichData& rich);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_IMPORT_RICH_H_
