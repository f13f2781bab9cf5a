/*
 * Keeps one opened vault in step with its file and answers lookups from caches made from its
 * records. read_file sets the handle and the file's identity together; refresh and commit compare
 * that identity with the file on disk, the one to read again, the other to refuse the save. The
 * caches are built at first use, and added, updated and deleted carry a change of the handle into
 * them or drop them. After a failed reread there is no handle, so nothing may be looked up or
 * saved.
 */
#include "agent/held_vault.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "agent/messages.h"
#include "cli/errors.h"
#include "entries/entry_fields.h"
#include "output/render.h"

namespace kess_cli {

// Both deadlines start from one clock reading: last_use_ is declared before absolute_end_ and so
// is set first. A failed read throws out of the constructor.
HeldVault::HeldVault(std::string path, Secret password,
                     std::chrono::seconds idle, std::chrono::seconds absolute)
    : path_(std::move(path)),
      password_(std::move(password)),
      idle_(idle),
      last_use_(AgentClock::now()),
      absolute_end_(last_use_ + absolute) {
  read_file();
}

void HeldVault::read_file() {
  // As a writer reads: the file identified before and after, so that the
  // identity kept is surely that of what the library read.
  for (int attempt = 0;; ++attempt) {
    FileIdentity before = identify_file(path_);
    VaultHandle handle = open_vault_file(path_, password_);
    if (identify_file(path_) == before) {
      // The index and titles were made from the old handle, so they go before it is replaced.
      forget_lookups();
      vault_ = std::move(handle);
      read_ = before;
      listing_.reset();
      listing_reply_.reset();
      return;
    }
    if (attempt == 2) {
      throw Failure(kExitChanged, for_terminal(path_) +
                                      " kept changing while the agent read "
                                      "it; run the command again");
    }
  }
}

HeldVault::Fresh HeldVault::refresh() {
  if (identify_file(path_) == read_) {
    return Fresh::kSame;
  }
  return reread() ? Fresh::kReadAgain : Fresh::kLocked;
}

// The old handle goes before the read, so a failure leaves no outdated records behind. Only
// kExitCrypto, a password that does not fit, becomes false; other Failures reach the caller.
bool HeldVault::reread() {
  forget_lookups();
  vault_.reset();
  listing_.reset();
  listing_reply_.reset();
  try {
    read_file();
  } catch (const Failure& failure) {
    if (failure.exit_code() == kExitCrypto) {
      return false;
    }
    throw;
  }
  return true;
}

bool HeldVault::take_password(Secret password) {
  // The old password is gone even when the new one does not open the file.
  password_ = std::move(password);
  return reread();
}

Descriptor HeldVault::commit() {
  FileIdentity now = identify_file(path_);
  if (now != read_) {
    throw changed_since_read(path_);
  }
  // Opened before the save, while the path still names the old file.
  Descriptor replaced(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  save_vault(*vault_, path_);
  // Without the new identity, the next refresh would take this save for another writer's and read
  // the whole file again.
  read_ = identify_file(path_);
  return replaced;
}

EntryBox HeldVault::find(const std::string& given, bool trash,
                         const std::string* changed_path) {
  if (!index_) {
    index_ = std::make_unique<EntryIndex>(*vault_);
  }
  return find_entry_indexed(*vault_, *index_, given, trash, changed_path);
}

void HeldVault::forget_lookups() {
  index_.reset();
  titles_.reset();
}

LiveTitles& HeldVault::titles() {
  if (!titles_) {
    titles_ = std::make_unique<LiveTitles>(*vault_);
  }
  return *titles_;
}

std::vector<TitleHolder> HeldVault::title_holders(std::string_view title,
                                                  std::string_view except) {
  return titles().holding(title, except);
}

size_t HeldVault::entry_count() { return titles().size(); }

const Listing& HeldVault::listing() {
  if (!listing_) {
    listing_ = build_listing(*vault_, {});
  }
  return *listing_;
}

const Secret& HeldVault::listing_reply() {
  if (!listing_reply_) {
    listing_reply_ = framed_listing_reply(listing());
  }
  return *listing_reply_;
}

// Needs listing_ to be set, which callers check first. The pointer goes into the listing itself,
// so it holds only until rows are added or removed.
ListedEntry* HeldVault::row_of(std::string_view id) {
  ListedEntry* found = nullptr;
  for (ListedEntry& row : *listing_) {
    if (std::string_view(row.id) == id) {
      if (found != nullptr) {
        return nullptr;
      }
      found = &row;
    }
  }
  return found;
}

// Called once the handle has the entry. A cache not built yet stays unbuilt, as its first use will
// read the new entry anyway.
void HeldVault::added(const kess_entry& entry) {
  listing_reply_.reset();
  if (index_ && !index_->added(entry)) {
    index_.reset();
  }
  if (titles_ && !titles_->added(entry)) {
    titles_.reset();
  }
  if (listing_) {
    listing_->push_back(listed_entry_of(entry));
  }
}

void HeldVault::updated(const kess_entry& entry) {
  listing_reply_.reset();
  if (index_ && !index_->updated(entry)) {
    index_.reset();
  }
  if (titles_ && !titles_->updated(entry)) {
    titles_.reset();
  }
  if (!listing_) {
    return;
  }
  ListedEntry* row = row_of(text_of(entry.id));
  // No single row to replace: the listing is dropped and built again when next asked for.
  if (row == nullptr) {
    listing_.reset();
    return;
  }
  *row = listed_entry_of(entry);
}

void HeldVault::deleted(const char* id) {
  listing_reply_.reset();
  // The length is bounded, so an id that fills its field without a terminating zero is not read
  // past its end.
  std::string_view deleted_id(id, strnlen(id, KESS_ID_SIZE));
  if (index_ && !index_->deleted(deleted_id)) {
    index_.reset();
  }
  if (titles_ && !titles_->deleted(deleted_id)) {
    titles_.reset();
  }
  if (!listing_) {
    return;
  }
  ListedEntry* row = row_of(deleted_id);
  if (row == nullptr) {
    listing_.reset();
    return;
  }
  // With rows A, B, C, D, deleting B gives A, D, C. When the row is itself the last one, the move
  // is skipped, as it would move the row onto itself.
  if (row != &listing_->back()) {
    *row = std::move(listing_->back());
  }
  listing_->pop_back();
}

// Use extends only the idle limit: with 600 s idle and 3600 s absolute, a touch at 3300 s still
// ends at 3600 s, not 3900 s.
AgentClock::time_point HeldVault::expiry() const {
  return std::min(last_use_ + idle_, absolute_end_);
}

namespace {
// Rounded up, so 1.2 s left shows as 2 and 0 appears only once the end is reached.
std::chrono::seconds left_until(AgentClock::time_point end,
                                AgentClock::time_point now) {
  return end > now ? std::chrono::ceil<std::chrono::seconds>(end - now)
                   : std::chrono::seconds(0);
}
}  // namespace

std::chrono::seconds HeldVault::idle_left(AgentClock::time_point now) const {
  return left_until(last_use_ + idle_, now);
}

std::chrono::seconds HeldVault::absolute_left(
    AgentClock::time_point now) const {
  return left_until(absolute_end_, now);
}

}  // namespace kess_cli
