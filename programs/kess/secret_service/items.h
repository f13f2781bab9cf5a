// The vault's entries as Secret Service items: the label is the title,
// the secret the password, the attributes the custom fields that are not
// secret. A change here is to the record only; the provider saves it.
#ifndef KESS_PROGRAMS_KESS_SECRET_SERVICE_ITEMS_H_
#define KESS_PROGRAMS_KESS_SECRET_SERVICE_ITEMS_H_

#include "kessarin.h"

#include <stdint.h>

#include <string>
#include <string_view>

#include "secret_service/call_arguments.h"

namespace kess_cli {

// The entry's attributes, sorted by name; none when its rich data is not
// kess's to read.
Attributes attributes_of(const kess_entry& entry);
// Makes |attributes| (checked, sorted) the entry's fields that are not
// secret; its secret fields stay. Refused (CallRefused) where a name is
// one of its secret fields', and as store_rich refuses (a Failure) what
// does not fit or an area that is another program's.
void set_attributes(kess_entry& entry, const Attributes& attributes);
// A new password, label or attributes: the entry as it was is kept as its
// newest earlier version, as kess edit keeps it, and modified is now.
void set_label(kess_entry& entry, std::string_view label);
void set_secret(kess_entry& entry, std::string_view secret);
void change_attributes(kess_entry& entry, const Attributes& attributes);

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_SECRET_SERVICE_ITEMS_H_
