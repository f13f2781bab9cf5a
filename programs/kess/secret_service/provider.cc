/*
 * Serves one vault on the session bus as a Secret Service collection whose items are the vault's
 * live entries. The constructor registers the vtables and then takes the bus name. After that the
 * owner polls what wait_for() names for as long as timeout() allows, and calls serve(), which runs
 * the waiting bus calls and then moves the unlock prompts on. Handlers read their arguments, act
 * on the shared Impl and reply; what they throw becomes a D-Bus error in guarded(). Changes go
 * through change_vault(), which locks, saves and, on failure, restores the vault held.
 */
#include "secret_service/provider.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "cli/errors.h"
#include "cli/options.h"
#include "commands/common.h"
#include "entries/entry_fields.h"
#include "output/render.h"
#include "rich/rich_entry.h"
#include "secret_service/call_arguments.h"
#include "secret_service/items.h"
#include "secret_service/pinentry.h"
#include "secret_service/sd_bus_library.h"
#include "secret_service/transport.h"
#include "vault/trash.h"
#include "vault/vault_access.h"
#include "vault/vault_lock.h"

namespace kess_cli {
namespace {

constexpr char kBusName[] = "org.freedesktop.secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
constexpr char kItemInterface[] = "org.freedesktop.Secret.Item";
constexpr char kSessionInterface[] = "org.freedesktop.Secret.Session";
constexpr char kPromptInterface[] = "org.freedesktop.Secret.Prompt";
constexpr char kTextPlain[] = "text/plain";

// Sessions and prompts that callers open and never close are dropped,
// oldest first, past these.
constexpr size_t kMostSessions = 1024;
// This must stay at least 2. new_prompt() steps over the prompt whose dialog is open when it drops
// the oldest, and with a bound of 1 there would be no other prompt left to erase.
constexpr size_t kMostPrompts = 64;
// The most object paths one call may name.
constexpr size_t kMostPaths = 65536;
// How long a change waits for another writer's lock, as kess's --wait.
constexpr double kLockWaitSeconds = kDefaultWaitSeconds;
// How long a pinentry dialog may take, and how many tries it gets.
constexpr std::chrono::seconds kPinentryBound{120};
constexpr int kPinentryTries = 3;

const SdBusCalls& sd() { return sd_bus_calls(); }

// A bus call that failed: CallRefused by the bus error.
void check_bus(int result, const char* what) {
  // sd-bus returns a negative errno on failure, so -EINVAL is shown as the text of EINVAL. What is
  // thrown is CallRefused, which guarded() answers with its own bus error; connect() has a helper
  // of its own because a failure at startup is a Failure that ends the attempt.
  if (result < 0) {
    throw CallRefused(kErrorInvalidArgs,
                      std::string(what) + ": " + strerror(-result));
  }
}

// Drops the one reference that a Message owns, so a reply half built when a handler throws is
// still released.
struct MessageUnref {
  void operator()(sd_bus_message* message) const {
    sd().message_unref(message);
  }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Readers of the D-Bus types the calls take, each checking the type.
std::string read_text(sd_bus_message* m, char type) {
  const char* text = nullptr;
  // The pointer read here lies inside the message. Returning a std::string copies the text, so it
  // may outlive the message, unlike the views of read_bytes().
  int r = sd().message_read_basic(m, type, &text);
  // A result of 0 means that there is no further argument, which is not an error to sd-bus. It is
  // turned into -EINVAL here so that a caller never gets a text that was not sent.
  if (r <= 0 || text == nullptr) {
    check_bus(r < 0 ? r : -EINVAL, "a string argument");
  }
  return text;
}

Attributes read_attributes(sd_bus_message* m) {
  Attributes attributes;
  // Containers are entered and left in strict pairs: the array, then each dictionary entry in it.
  // Leaving one out would put the next read at the wrong level of the message.
  check_bus(sd().message_enter_container(m, 'a', "{ss}"), "attributes");
  for (;;) {
    int r = sd().message_enter_container(m, 'e', "ss");
    check_bus(r, "an attribute");
    // Entering an entry gives 0 at the end of the array, which is the normal way out of the loop;
    // an empty array gives it at once, and so an empty list.
    if (r == 0) {
      break;
    }
    if (attributes.size() > kMaxAttributes) {
      throw CallRefused(kErrorInvalidArgs,
                        "more attributes than the limit of " +
                            std::to_string(kMaxAttributes));
    }
    std::string name = read_text(m, 's');
    std::string value = read_text(m, 's');
    attributes.emplace_back(std::move(name), std::move(value));
    check_bus(sd().message_exit_container(m), "an attribute");
  }
  check_bus(sd().message_exit_container(m), "attributes");
  return attributes;
}

std::vector<std::string> read_paths(sd_bus_message* m) {
  std::vector<std::string> paths;
  check_bus(sd().message_enter_container(m, 'a', "o"), "object paths");
  for (;;) {
    const char* path = nullptr;
    // Paths are basic values, so reading one also moves on to the next, and no container is
    // entered for each. 0 again marks the end of the array.
    int r = sd().message_read_basic(m, 'o', &path);
    check_bus(r, "an object path");
    if (r == 0) {
      break;
    }
    // Checked before the path is added: the list can reach 65536 paths, and one more refuses the
    // whole call instead of cutting the list short.
    if (paths.size() >= kMostPaths) {
      throw CallRefused(kErrorInvalidArgs, "too many object paths");
    }
    paths.emplace_back(path);
  }
  check_bus(sd().message_exit_container(m), "object paths");
  return paths;
}

std::string_view read_bytes(sd_bus_message* m) {
  // The view returned points into the message and is good only while the message lives. An empty
  // array gives a view of size 0.
  const void* data = nullptr;
  size_t size = 0;
  check_bus(sd().message_read_array(m, 'y', &data, &size), "a byte array");
  return {static_cast<const char*>(data), size};
}

// A secret as it came: the bytes stay in the message, which is wiped when
// it is freed (sd_bus_message_sensitive).
struct SentSecret {
  // The session's path is copied, but the parameters and the value are views into the message, so
  // a SentSecret must not outlive the call it was read from.
  std::string session;
  std::string_view parameters;
  std::string_view value;
  std::string content_type;
};

SentSecret read_secret(sd_bus_message* m) {
  // Marked before anything is read, so that a call refused halfway for a malformed secret has its
  // bytes wiped as well.
  sd().message_sensitive(m);
  SentSecret secret;
  check_bus(sd().message_enter_container(m, 'r', "oayays"), "a secret");
  secret.session = read_text(m, 'o');
  secret.parameters = read_bytes(m);
  secret.value = read_bytes(m);
  secret.content_type = read_text(m, 's');
  check_bus(sd().message_exit_container(m), "a secret");
  return secret;
}

std::vector<ItemProperty> read_properties(sd_bus_message* m) {
  std::vector<ItemProperty> properties;
  check_bus(sd().message_enter_container(m, 'a', "{sv}"), "properties");
  for (;;) {
    int r = sd().message_enter_container(m, 'e', "sv");
    check_bus(r, "a property");
    if (r == 0) {
      break;
    }
    if (properties.size() >= kMaxAttributes) {
      throw CallRefused(kErrorInvalidArgs, "too many properties");
    }
    ItemProperty property;
    property.name = read_text(m, 's');
    char type = 0;
    const char* contents = nullptr;
    // A property's value is a variant, whose type is known only from the message itself. Peeking
    // gives the signature inside it, such as "s" or "a{ss}", which is also what entering the
    // variant needs.
    check_bus(sd().message_peek_type(m, &type, &contents), "a property");
    property.type = contents != nullptr ? contents : "";
    check_bus(sd().message_enter_container(m, 'v', contents), "a property");
    if (property.type == "s") {
      property.text = read_text(m, 's');
    } else if (property.type == "a{ss}") {
      property.attributes = read_attributes(m);
    } else {
      // A value of another type is stepped over, since a container can be left only once it is
      // read to its end. The property is still returned, with its name and type but no value, for
      // decode_item_properties() to judge.
      check_bus(sd().message_skip(m, contents), "a property");
    }
    // Two levels are left here, the variant and then the dictionary entry around it.
    check_bus(sd().message_exit_container(m), "a property");
    check_bus(sd().message_exit_container(m), "a property");
    properties.push_back(std::move(property));
  }
  check_bus(sd().message_exit_container(m), "properties");
  return properties;
}

void append_paths(sd_bus_message* reply,
                  const std::vector<std::string>& paths) {
  // The array is opened and closed even when there are no paths. The reply then holds an empty
  // array and keeps the signature its method declares, which is how callers of this function say
  // "none".
  check_bus(sd().message_open_container(reply, 'a', "o"), "a reply");
  for (const std::string& path : paths) {
    check_bus(sd().message_append_basic(reply, 'o', path.c_str()), "a reply");
  }
  check_bus(sd().message_close_container(reply), "a reply");
}

void append_attributes(sd_bus_message* reply, const Attributes& attributes) {
  // Each pair is appended as a dictionary entry of its own inside the open array. No attributes at
  // all gives an empty array, not a missing value.
  check_bus(sd().message_open_container(reply, 'a', "{ss}"), "a reply");
  for (const auto& [name, value] : attributes) {
    check_bus(sd().message_append(reply, "{ss}", name.c_str(), value.c_str()),
              "a reply");
  }
  check_bus(sd().message_close_container(reply), "a reply");
}

uint64_t unix_time(int64_t seconds) {
  // D-Bus times here are unsigned. Without the test a stored -1 would be sent as
  // 18446744073709551615; zero and negative times are sent as 0.
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

// Turns what a handler throws into the error reply sd-bus sends.
int answer_error(sd_bus_error* error, const char* name,
                 const std::string& why) {
  // error_set copies the name and the text, so |why| may be a temporary. It returns a negative
  // errno, and a handler that returns this tells sd-bus to send the error in place of a reply.
  return sd().error_set(error, name, why.c_str());
}

// Wraps a handler's body, since an exception must not run through the C frames of sd-bus that
// called it. The body's own result is passed on unchanged: for a find callback 0 means no such
// object, for others a value of 0 or more means success.
template <typename Body>
int guarded(sd_bus_error* error, Body&& body) {
  try {
    return body();
  } catch (const CallRefused& refused) {
    return answer_error(error, refused.error_name(), refused.what());
  } catch (const Failure& failure) {
    // Failures that the caller's input can cause, such as a text too long for its field, are told
    // as invalid arguments. The remaining exit codes become the general failure, with the same
    // message text.
    int code = failure.exit_code();
    const char* name = code == kExitTooLong || code == kExitUsage ||
                               code == kExitForeign || code == kExitDuplicate
                           ? kErrorInvalidArgs
                           : kErrorFailed;
    return answer_error(error, name, failure.what());
  } catch (const std::bad_alloc&) {
    return answer_error(error, "org.freedesktop.DBus.Error.NoMemory",
                        "the agent is out of memory");
  }
}

// What OpenSession agreed on with one caller. The key is filled only by the key exchange; a plain
// session leaves it empty.
struct Session {
  std::string owner;  // the unique bus name that opened it
  Transport transport = Transport::kPlain;
  Secret key;
};

// An unlock request waiting for its caller to show or dismiss it. The objects are kept as they
// were asked for, because item paths cannot be checked while the vault is locked; ours() filters
// them when the prompt finishes.
struct Prompt {
  std::string owner;
  std::vector<std::string> objects;  // what Unlock was asked for
  bool started = false;              // Prompt called: waiting or asking
};

// The prompt whose pinentry dialog is open, and its tries so far.
struct Asking {
  // The number of a prompt still in |prompts|: new_prompt() does not drop it while its dialog is
  // open, and dismissing it ends the dialog first.
  uint64_t prompt = 0;
  int attempt = 0;
  std::unique_ptr<PinentryDialog> dialog;
};

}  // namespace

// The state that all handlers share. Its address is the userdata given to sd-bus in connect(), so
// it must not move while the bus is open.
struct SecretService::Impl {
  Impl(std::string vault_path, VaultKeeper& vault_keeper)
      : path(std::move(vault_path)), keeper(vault_keeper) {}
  ~Impl() {
    // The bus is closed before the members below are destroyed, so no handler can be called on
    // sessions or prompts already gone. It is null when connecting failed at the first step. A
    // dialog still open ends after this, with |asking|.
    if (bus != nullptr) {
      sd().flush_close_unref(bus);
    }
  }

  std::string path;
  // A reference, not owned: the keeper must outlive the service. It decides whether the vault is
  // open, and its state can change between two calls, so handlers ask it anew each time.
  VaultKeeper& keeper;
  sd_bus* bus = nullptr;
  std::map<uint64_t, Session> sessions;
  // Numbers only grow and are not used again while the service runs, so a path kept from a closed
  // session cannot come to name a newer one. They also order the map by age, which makes its first
  // element the oldest.
  uint64_t next_session = 1;
  std::map<uint64_t, Prompt> prompts;
  uint64_t next_prompt = 1;
  // One dialog at a time: a prompt started while another asks waits its
  // turn, and finds the vault open when the first one opened it.
  std::deque<uint64_t> prompts_to_run;
  std::optional<Asking> asking;

  void connect();

  // The vault, unlocked; refused as locked otherwise.
  HeldVault& unlocked() {
    HeldVault* held = keeper.use(path);
    if (held == nullptr) {
      throw CallRefused(kErrorIsLocked, "the collection is locked");
    }
    return *held;
  }
  // The live entries of the vault, in slot order.
  std::vector<EntryBox> live_entries(Vault& vault) {
    // Trashed entries are left out here and in find_item(), so to clients a deleted item is gone.
    // Each entry is copied into a box of its own that outlives the list; a caller may edit the
    // copy, and the vault changes only when it is handed to update_item().
    EntryList list = list_entries(vault);
    std::vector<EntryBox> live;
    for (const kess_entry& entry : list) {
      if (!in_trash(entry)) {
        EntryBox box = new_entry();
        memcpy(box.get(), &entry, sizeof entry);
        live.push_back(std::move(box));
      }
    }
    return live;
  }
  // The live entry that the item |item_path| names, or nothing.
  EntryBox find_item(Vault& vault, std::string_view item_path) {
    // A path that does not name an item gives nothing, just as an unknown id or a trashed entry
    // does. Callers that must have the item use item_or_refuse().
    std::optional<std::string> id = entry_id_of_path(item_path);
    if (!id) {
      return nullptr;
    }
    EntryBox entry = new_entry();
    if (vault.get_entry(id->c_str(), entry.get()) != KESS_OK ||
        in_trash(*entry)) {
      return nullptr;
    }
    return entry;
  }
  EntryBox item_or_refuse(Vault& vault, std::string_view item_path) {
    EntryBox entry = find_item(vault, item_path);
    if (!entry) {
      throw CallRefused(kErrorNoSuchObject, "no such item");
    }
    return entry;
  }
  std::vector<std::string> search(const Attributes& wanted) {
    std::vector<std::string> found;
    HeldVault* held = keeper.use(path);
    // A locked vault gives an empty result, not an error, so searches and property reads still
    // answer while it is locked. Callers that list the whole collection pass no attributes.
    if (held == nullptr) {
      return found;
    }
    for (const EntryBox& entry : live_entries(held->vault())) {
      if (attributes_match(wanted, attributes_of(*entry))) {
        found.push_back(item_path_of(text_of(entry->id)));
      }
    }
    return found;
  }

  // Runs |change| on the vault under its lock and saves it as kess's
  // commands do; a change that is not saved is dropped from the vault
  // held.
  void change_vault(const std::function<void(Vault&)>& change) {
    // The lock is taken before the vault is looked up and held until the save is done, so no other
    // writer that honours it can save between the change and the commit. The wait for it is
    // bounded by kLockWaitSeconds, and it is released on every way out.
    VaultLock lock(save_target(path), kLockWaitSeconds);
    HeldVault& held = unlocked();
    try {
      change(held.vault());
      held.commit();
    } catch (...) {
      // The change may already be in the vault held in memory although it was not saved. Reading
      // the file again drops it; otherwise later reads would show it and the next commit would
      // save it along.
      bool still_opens = false;
      try {
        still_opens = held.reread();
      } catch (const Failure&) {
      }
      // When the file cannot be read back, or no longer opens, what is held in memory cannot be
      // relied on. The vault is locked rather than served with an unsaved change in it.
      if (!still_opens) {
        keeper.lock(path, "the vault could not be read again");
      }
      // Throws the first error again, not one from the reread, so the caller learns why the change
      // itself failed.
      throw;
    }
  }
  // Stores |entry| over the record of its id, refusing one whose id
  // another record holds too.
  void update_item(Vault& vault, const kess_entry& entry) {
    BasicEntryList records;
    check_status(
        vault.get_entries_basic(records.out_entries(), records.out_count()),
        "listing the entries");
    // The record is found by its id, so the id must be held by exactly one. Two holders would
    // leave open which of them is overwritten, and none means the entry is no longer there; both
    // are refused before anything is written. Every record is counted, whether trashed or not.
    size_t holders = 0;
    for (const kess_entry_basic& record : records) {
      holders += text_of(record.id) == text_of(entry.id) ? 1 : 0;
    }
    if (holders != 1) {
      throw CallRefused(kErrorFailed,
                        "another entry holds this item's id; kess doctor "
                        "gives each its own");
    }
    check_status(vault.update_entry(entry), "updating the entry");
  }

  // |item| is the item's path under the collection, never the alias's:
  // the one that Items lists and that clients compare with.
  void emit_item_signal(const char* member, const std::string& item) {
    (void)sd().emit_signal(bus, kCollectionPath, kCollectionInterface, member,
                           "o", item.c_str());
  }

  const Session& session_of(sd_bus_message* m,
                            const std::string& session_path) {
    // A path that is no numbered session and a number that is not open both end at sessions.end(),
    // so one test below covers them.
    std::optional<uint64_t> number =
        object_number(session_path, kSessionPrefix);
    auto found = number ? sessions.find(*number) : sessions.end();
    const char* sender = sd().message_get_sender(m);
    // The sender is the caller's unique name, set by the bus and not by the caller. Another
    // caller's session is refused with the same words as one that does not exist, so the answer
    // does not tell which it was.
    if (found == sessions.end() || sender == nullptr ||
        found->second.owner != sender) {
      throw CallRefused(kErrorNoSession, "no such session of this caller");
    }
    return found->second;
  }
  // The secret a caller sent, opened with its session and checked.
  Secret secret_sent(sd_bus_message* m, const SentSecret& sent) {
    // The session is looked up first, since its transport and key are what open the secret. The
    // text is checked after that, as only the opened form can be judged.
    const Session& session = session_of(m, sent.session);
    check_content_type(sent.content_type);
    Secret secret = open_secret(session.transport, session.key, sent.parameters,
                                sent.value);
    check_secret_text(secret.view());
    return secret;
  }
  void append_secret(sd_bus_message* reply, const std::string& session_path,
                     const Session& session, const kess_entry& entry) {
    // The password is sealed for this session before the struct is opened. The fields must then
    // follow the order of "oayays": session path, parameters, value, content type.
    SealedSecret sealed =
        seal_secret(session.transport, session.key, text_of(entry.password));
    check_bus(sd().message_open_container(reply, 'r', "oayays"), "a reply");
    check_bus(sd().message_append_basic(reply, 'o', session_path.c_str()),
              "a reply");
    check_bus(sd().message_append_array(reply, 'y', sealed.parameters.data(),
                                        sealed.parameters.size()),
              "a reply");
    check_bus(sd().message_append_array(reply, 'y', sealed.value.c_str(),
                                        sealed.value.size()),
              "a reply");
    check_bus(sd().message_append_basic(reply, 's', kTextPlain), "a reply");
    check_bus(sd().message_close_container(reply), "a reply");
  }

  Message new_reply(sd_bus_message* m) {
    sd_bus_message* reply = nullptr;
    check_bus(sd().message_new_method_return(m, &reply), "a reply");
    return Message(reply);
  }
  int send(const Message& reply) {
    check_bus(sd().send(nullptr, reply.get(), nullptr), "sending a reply");
    return 1;
  }

  std::string new_prompt(sd_bus_message* m, std::vector<std::string> objects) {
    // At the bound one old prompt makes room for the new one. Its number may still wait in
    // prompts_to_run; run_prompts() passes over numbers that are no longer in the map.
    if (prompts.size() >= kMostPrompts) {
      auto oldest = prompts.begin();
      // The open dialog belongs to this prompt, and its answer must still find it. Numbers rise
      // with age, so the next element is the oldest of the others.
      if (asking && oldest->first == asking->prompt) {
        ++oldest;
      }
      prompts.erase(oldest);
    }
    uint64_t number = next_prompt++;
    const char* sender = sd().message_get_sender(m);
    prompts[number] =
        Prompt{sender != nullptr ? sender : "", std::move(objects)};
    return std::string(kPromptPrefix) + "/" + std::to_string(number);
  }
  void complete_prompt(uint64_t number, bool dismissed,
                       const std::vector<std::string>& objects) {
    // The signal comes from the prompt's own path, although finish_prompt() has by then removed
    // the prompt: sending a signal needs no served object.
    std::string prompt_path =
        std::string(kPromptPrefix) + "/" + std::to_string(number);
    sd_bus_message* raw = nullptr;
    if (sd().message_new_signal(bus, &raw, prompt_path.c_str(),
                                kPromptInterface, "Completed") < 0) {
      return;
    }
    Message signal(raw);
    int dismissed_value = dismissed ? 1 : 0;  // D-Bus booleans are 32 bits
    // This can run from serve(), outside guarded(), so a refusal from check_bus() is stopped here.
    // The signal is then not sent, and the prompt stays finished.
    try {
      check_bus(sd().message_append_basic(signal.get(), 'b', &dismissed_value),
                "a signal");
      // The result is a variant holding an array of paths. A dismissed prompt sends it with an
      // empty array, so the signal has one shape in both cases.
      check_bus(sd().message_open_container(signal.get(), 'v', "ao"),
                "a signal");
      append_paths(signal.get(), objects);
      check_bus(sd().message_close_container(signal.get()), "a signal");
      (void)sd().send(bus, signal.get(), nullptr);
    } catch (const CallRefused&) {
    }
  }
  // The objects of |asked| that are this service's collection or, with the
  // vault open, its items.
  std::vector<std::string> ours(const std::vector<std::string>& asked) {
    std::vector<std::string> mine;
    // Looked up once for the whole list. With the vault locked only the collection and its alias
    // are recognised, so unlock() calls this when the vault is open and lock() calls it before
    // locking.
    HeldVault* held = keeper.use(path);
    for (const std::string& object : asked) {
      if (object == kCollectionPath || object == kAliasPath ||
          (held != nullptr && find_item(held->vault(), object))) {
        mine.push_back(object);
      }
    }
    return mine;
  }
  // Moves the open dialog on and starts the prompts waiting for their
  // turn, until a dialog waits for its program.
  void run_prompts() {
    // Each turn either moves the open dialog on or takes the next prompt. Say prompts 1 and 2 both
    // wait: 1 opens a dialog and the function returns until the password comes. Once that unlocks
    // the vault, the loop reaches 2, finds the vault open and completes it without a dialog.
    for (;;) {
      if (asking) {
        if (!asking->dialog->advance()) {
          return;
        }
        take_answer();
      } else if (prompts_to_run.empty()) {
        return;
      } else {
        uint64_t number = prompts_to_run.front();
        prompts_to_run.pop_front();
        if (prompts.count(number) == 0) {
          continue;  // dismissed while it waited
        }
        if (keeper.holds(path)) {
          finish_prompt(number, false);
        } else {
          // The loop then comes round to advance() for the new dialog at once. If no dialog could
          // be opened, ask() has finished the prompt, and the next one gets its turn.
          ask(number, 0, "");
        }
      }
    }
  }
  void ask(uint64_t number, int attempt, const std::string& error);
  void take_answer();
  void finish_prompt(uint64_t number, bool dismissed) {
    auto found = prompts.find(number);
    std::vector<std::string> objects;
    if (found != prompts.end()) {
      // The objects are moved out before the prompt is erased, and they are needed afterwards for
      // the signal. Erasing it first also means that a prompt is completed only once.
      objects = std::move(found->second.objects);
      prompts.erase(found);
    }
    complete_prompt(number, dismissed,
                    dismissed ? std::vector<std::string>{} : ours(objects));
  }
  // Dismiss: a dialog open for it is ended, its program killed.
  void dismiss_prompt(uint64_t number) {
    // Destroying the dialog kills its program if it still runs. A prompt that only waits has no
    // dialog; its number stays queued and is passed over later.
    if (asking && asking->prompt == number) {
      asking.reset();
    }
    finish_prompt(number, true);
  }
};

void SecretService::Impl::ask(uint64_t number, int attempt,
                              const std::string& error) {
  std::string program = find_pinentry();
  if (program.empty()) {
    // Without a pinentry nobody can be asked, so the prompt completes as dismissed. The caller
    // waiting for Completed would otherwise wait for good.
    finish_prompt(number, true);
    return;
  }
  // Each try is a new dialog with a new deadline, so a user who mistypes gets the full 120 seconds
  // again. |error| is empty on the first try, and the dialog then shows none.
  asking = Asking{
      number, attempt,
      std::make_unique<PinentryDialog>(
          program,
          "kess: a program asks the Secret Service for the passwords in " +
              path + ". Enter its master password to unlock it.",
          error, IoClock::now() + kPinentryBound)};
}

void SecretService::Impl::take_answer() {
  // The state is moved out and |asking| emptied before anything else, since moving from an
  // optional leaves it set. ask() can then install the next try, and finish_prompt() runs with no
  // dialog counted as open.
  Asking done = std::move(*asking);
  asking.reset();
  // A cancelled dialog and one that failed or ran out of time end alike: the prompt is dismissed
  // without another try.
  if (done.dialog->answer() != PinAnswer::kGiven) {
    finish_prompt(done.prompt, true);
    return;
  }
  // Unlocked by kess unlock while the dialog was open: the password
  // typed is not needed.
  if (!keeper.holds(path)) {
    try {
      keeper.unlock(path, done.dialog->take_pin());
    } catch (const Failure& failure) {
      // Only the failure that stands for a wrong password is worth asking again. Attempts count
      // from 0: after 0 and 1 a new dialog opens, and after 2 the test 3 < 3 fails and the prompt
      // is dismissed, which makes three tries in all.
      if (failure.exit_code() == kExitCrypto &&
          done.attempt + 1 < kPinentryTries) {
        // The finished dialog is let go before the next one starts, so two never exist at once.
        done.dialog.reset();
        ask(done.prompt, done.attempt + 1, "Wrong master password");
      } else {
        finish_prompt(done.prompt, true);
      }
      return;
    }
  }
  finish_prompt(done.prompt, false);
}

namespace {

// The pointer is the Impl registered in connect(). The find callbacks hand the same pointer on as
// the object found, so handlers for items, sessions and prompts get it too and must take the
// object's number or id from the path.
SecretService::Impl& impl_of(void* userdata) {
  return *static_cast<SecretService::Impl*>(userdata);
}

// org.freedesktop.Secret.Service

int open_session(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    std::string algorithm = read_text(m, 's');
    std::optional<Transport> transport = transport_named(algorithm);
    if (!transport) {
      throw CallRefused(kErrorNotSupported, "the algorithms are plain and " +
                                                std::string(kDhAlgorithm));
    }
    // The input is a variant whose needed type depends on the algorithm, so it is looked at before
    // it is entered. A plain session needs nothing from it, and it stays unread.
    char type = 0;
    const char* contents = nullptr;
    check_bus(sd().message_peek_type(m, &type, &contents), "the input");
    Session session;
    const char* sender = sd().message_get_sender(m);
    session.owner = sender != nullptr ? sender : "";
    session.transport = *transport;
    std::string our_public;
    if (*transport == Transport::kDhAes) {
      if (contents == nullptr || strcmp(contents, "ay") != 0) {
        throw CallRefused(kErrorInvalidArgs,
                          "the input of the key exchange is a byte array");
      }
      check_bus(sd().message_enter_container(m, 'v', "ay"), "the input");
      // The caller's public value is still a view into the message here, so the key is agreed on
      // before the handler returns. Our public value goes into the reply; the key stays in the
      // session.
      KeyAgreement agreement = agree_key(read_bytes(m));
      check_bus(sd().message_exit_container(m), "the input");
      our_public = std::move(agreement.our_public);
      session.key = std::move(agreement.key);
    }
    // Done only after the input was accepted, so a refused call does not cost another caller its
    // session.
    if (service.sessions.size() >= kMostSessions) {
      service.sessions.erase(service.sessions.begin());
    }
    uint64_t number = service.next_session++;
    std::string session_path =
        std::string(kSessionPrefix) + "/" + std::to_string(number);
    Message reply = service.new_reply(m);
    if (*transport == Transport::kDhAes) {
      check_bus(sd().message_open_container(reply.get(), 'v', "ay"), "a reply");
      check_bus(sd().message_append_array(reply.get(), 'y', our_public.data(),
                                          our_public.size()),
                "a reply");
      check_bus(sd().message_close_container(reply.get()), "a reply");
    } else {
      check_bus(sd().message_append(reply.get(), "v", "s", ""), "a reply");
    }
    check_bus(sd().message_append_basic(reply.get(), 'o', session_path.c_str()),
              "a reply");
    // Stored once the reply is complete: if building it fails, no session is left behind that its
    // caller was never told of.
    service.sessions[number] = std::move(session);
    return service.send(reply);
  });
}

int not_supported(sd_bus_message* /*m*/, void* /*userdata*/,
                  sd_bus_error* error) {
  return answer_error(error, kErrorNotSupported,
                      "kess serves one collection, its vault, under the "
                      "alias default");
}

int service_search(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    Attributes wanted = read_attributes(m);
    check_attributes(wanted);
    Message reply = service.new_reply(m);
    append_paths(reply.get(), service.search(wanted));
    // The second array is the locked matches. It is always empty: the vault locks as a whole, and
    // while it is locked there are no entries to search, so both arrays are empty then.
    append_paths(reply.get(), {});
    return service.send(reply);
  });
}

int unlock(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    std::vector<std::string> objects = read_paths(m);
    Message reply = service.new_reply(m);
    // The reply has two forms. With the vault open the objects are returned at once and no prompt
    // is named. When it is locked the list is empty and the reply names a new prompt, which does
    // nothing until the caller calls Prompt on it.
    if (service.keeper.holds(service.path)) {
      append_paths(reply.get(), service.ours(objects));
      check_bus(sd().message_append_basic(reply.get(), 'o', kNoObject),
                "a reply");
    } else {
      append_paths(reply.get(), {});
      std::string prompt = service.new_prompt(m, std::move(objects));
      check_bus(sd().message_append_basic(reply.get(), 'o', prompt.c_str()),
                "a reply");
    }
    return service.send(reply);
  });
}

int lock(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    std::vector<std::string> objects = read_paths(m);
    // Worked out before locking, as item paths can be recognised only while the vault is open;
    // after it only the collection's own paths would be left in the answer.
    std::vector<std::string> locked = service.ours(objects);
    // There is no lock for a single item: naming one locks the vault, and with it every other
    // item.
    service.keeper.lock(service.path, "the Secret Service's Lock");
    Message reply = service.new_reply(m);
    append_paths(reply.get(), locked);
    check_bus(sd().message_append_basic(reply.get(), 'o', kNoObject),
              "a reply");
    return service.send(reply);
  });
}

int get_secrets(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    std::vector<std::string> items = read_paths(m);
    std::string session_path = read_text(m, 'o');
    // The session is checked before the vault, so a caller without one is told of that and not
    // whether the vault is locked.
    const Session& session = service.session_of(m, session_path);
    HeldVault& held = service.unlocked();
    Message reply = service.new_reply(m);
    // Set before the first password goes in, so that the reply's memory is wiped when it is freed,
    // even if building it fails halfway.
    sd().message_sensitive(reply.get());
    check_bus(sd().message_open_container(reply.get(), 'a', "{o(oayays)}"),
              "a reply");
    for (const std::string& item : items) {
      EntryBox entry = service.find_item(held.vault(), item);
      // An item that is gone is left out, not refused: of three paths with one deleted, the reply
      // holds two. Callers must match the results by path and not by position.
      if (!entry) {
        continue;
      }
      check_bus(sd().message_open_container(reply.get(), 'e', "o(oayays)"),
                "a reply");
      // The path goes back as the caller wrote it, under the alias too, so that the caller finds
      // it among those it asked for.
      check_bus(sd().message_append_basic(reply.get(), 'o', item.c_str()),
                "a reply");
      service.append_secret(reply.get(), session_path, session, *entry);
      check_bus(sd().message_close_container(reply.get()), "a reply");
    }
    check_bus(sd().message_close_container(reply.get()), "a reply");
    return service.send(reply);
  });
}

int read_alias(sd_bus_message* m, void* /*userdata*/, sd_bus_error* error) {
  return guarded(error, [&] {
    std::string name = read_text(m, 's');
    // Another alias is not an error: it is answered with the path that stands for no object.
    return sd().reply_method_return(
        m, "o", name == "default" ? kCollectionPath : kNoObject);
  });
}

int collections(sd_bus* /*bus*/, const char* /*path*/,
                const char* /*interface*/, const char* /*property*/,
                sd_bus_message* reply, void* /*userdata*/,
                sd_bus_error* error) {
  return guarded(error, [&] {
    append_paths(reply, {kCollectionPath});
    return 1;
  });
}

// org.freedesktop.Secret.Collection

int collection_search(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    Attributes wanted = read_attributes(m);
    check_attributes(wanted);
    Message reply = service.new_reply(m);
    append_paths(reply.get(), service.search(wanted));
    return service.send(reply);
  });
}

int create_item(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    // The arguments are read in the order of the signature "a{sv}(oayays)b", since a message can
    // only be read forwards.
    ItemProperties properties = decode_item_properties(read_properties(m));
    SentSecret sent = read_secret(m);
    int replace = 0;
    check_bus(sd().message_read_basic(m, 'b', &replace), "replace");
    // The secret is opened and checked before change_vault(), so a bad session or text is refused
    // without waiting for the vault's lock.
    Secret secret = service.secret_sent(m, sent);
    Attributes attributes = properties.attributes.value_or(Attributes{});
    std::string label = properties.label.value_or("");
    std::string item;
    bool created = false;
    service.change_vault([&](Vault& vault) {
      if (replace != 0) {
        for (EntryBox& entry : service.live_entries(vault)) {
          // Replacing needs equal attributes, not just a match as in search(): an item with a=1
          // and b=2 is not replaced by a request with only a=1, which adds a new item. Both lists
          // must be sorted for this comparison to hold. The first equal entry in slot order is
          // taken.
          if (attributes_of(*entry) == attributes) {
            set_label(*entry, label);
            set_secret(*entry, secret.view());
            service.update_item(vault, *entry);
            item = item_path_of(text_of(entry->id));
            // Leaves only the lambda; change_vault() goes on to save the replaced entry.
            return;
          }
        }
      }
      EntryBox entry = new_entry();
      new_id(*entry);
      set_text(entry->title, label, "title");
      set_text(entry->password, secret.view(), "password");
      // One reading of the clock for both, so a new item does not look modified after it was
      // created.
      entry->created = entry->modified = kess_current_timestamp();
      set_attributes(*entry, attributes);
      check_room_for_one_more(vault);
      add_or_fail(vault, *entry);
      item = item_path_of(text_of(entry->id));
      created = true;
    });
    // Reached only when the vault was saved, since change_vault() throws otherwise. Listeners are
    // therefore not told of an item that does not exist.
    service.emit_item_signal(created ? "ItemCreated" : "ItemChanged", item);
    return sd().reply_method_return(m, "oo", item.c_str(), kNoObject);
  });
}

int collection_items(sd_bus* /*bus*/, const char* /*path*/,
                     const char* /*interface*/, const char* /*property*/,
                     sd_bus_message* reply, void* userdata,
                     sd_bus_error* error) {
  return guarded(error, [&] {
    append_paths(reply, impl_of(userdata).search({}));
    return 1;
  });
}

int collection_label(sd_bus* /*bus*/, const char* /*path*/,
                     const char* /*interface*/, const char* /*property*/,
                     sd_bus_message* reply, void* userdata,
                     sd_bus_error* error) {
  return guarded(error, [&] {
    std::string label = "kess " + impl_of(userdata).path;
    return sd().message_append_basic(reply, 's', label.c_str());
  });
}

int collection_locked(sd_bus* /*bus*/, const char* /*path*/,
                      const char* /*interface*/, const char* /*property*/,
                      sd_bus_message* reply, void* userdata,
                      sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    int locked = service.keeper.holds(service.path) ? 0 : 1;
    return sd().message_append_basic(reply, 'b', &locked);
  });
}

// Created: the oldest entry's; Modified: the newest change's. 0 while
// locked, when the records cannot be read.
int collection_time(sd_bus* /*bus*/, const char* /*path*/,
                    const char* /*interface*/, const char* property,
                    sd_bus_message* reply, void* userdata,
                    sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    // One getter serves both properties and tells them apart by the name sd-bus passes in.
    bool created = strcmp(property, "Created") == 0;
    uint64_t time = 0;
    if (HeldVault* held = service.keeper.use(service.path)) {
      for (const EntryBox& entry : service.live_entries(held->vault())) {
        uint64_t t = unix_time(created ? entry->created : entry->modified);
        // 0 stands for no time yet, so the first one is taken as it is; otherwise the starting 0
        // would win every minimum. Created times of 300, 100 and 200 give 300, then 100, then 100.
        time = time == 0 ? t : created ? std::min(time, t) : std::max(time, t);
      }
    }
    return sd().message_append_basic(reply, 't', &time);
  });
}

int find_collection(sd_bus* /*bus*/, const char* path,
                    const char* /*interface*/, void* userdata, void** found,
                    sd_bus_error* /*error*/) {
  // A fallback vtable is offered every path below its prefix, so the items' paths come here as
  // well. Returning 0 for them leaves them to the item interface.
  if (strcmp(path, kCollectionPath) != 0 && strcmp(path, kAliasPath) != 0) {
    return 0;
  }
  *found = userdata;
  return 1;
}

// org.freedesktop.Secret.Item, found under the collection and its alias.

int find_item_object(sd_bus* /*bus*/, const char* path,
                     const char* /*interface*/, void* userdata, void** found,
                     sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    HeldVault* held = service.keeper.use(service.path);
    // While the vault is locked no item path is found, and clients see an unknown object. That is
    // why the item getters need not answer for a locked item.
    if (held == nullptr || !service.find_item(held->vault(), path)) {
      return 0;
    }
    *found = userdata;
    return 1;
  });
}

int enumerate_items(sd_bus* /*bus*/, const char* /*prefix*/, void* userdata,
                    char*** nodes, sd_bus_error* error) {
  return guarded(error, [&] {
    std::vector<std::string> items = impl_of(userdata).search({});
    // sd-bus takes over the list and its strings and releases them with free(), so they must come
    // from calloc and strdup and not from new. It stops at a null pointer: two items need three
    // slots, and calloc leaves the last one null.
    char** list = static_cast<char**>(calloc(items.size() + 1, sizeof(char*)));
    if (list == nullptr) {
      throw std::bad_alloc();
    }
    for (size_t i = 0; i < items.size(); ++i) {
      list[i] = strdup(items[i].c_str());
      if (list[i] == nullptr) {
        // Until the list is handed over it is still ours, so the strings copied so far are
        // released before the error is thrown.
        for (size_t j = 0; j < i; ++j) {
          free(list[j]);
        }
        free(list);
        throw std::bad_alloc();
      }
    }
    *nodes = list;
    return 1;
  });
}

std::string path_of(sd_bus_message* m) {
  const char* path = sd().message_get_path(m);
  return path != nullptr ? path : "";
}

int item_delete(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    std::string item = path_of(m);
    std::string canonical;
    // rm's trash, never a purge: kess trash restores it.
    service.change_vault([&](Vault& vault) {
      EntryBox entry = service.item_or_refuse(vault, item);
      // The call may have come in under the alias's path. The signal needs the item's path under
      // the collection, which is built from the id while the entry is at hand.
      canonical = item_path_of(text_of(entry->id));
      RichBox rich = rich_for_trash(*entry);
      move_to_trash(vault, *entry, *rich);
    });
    service.emit_item_signal("ItemDeleted", canonical);
    return sd().reply_method_return(m, "o", kNoObject);
  });
}

int item_get_secret(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    std::string session_path = read_text(m, 'o');
    const Session& session = service.session_of(m, session_path);
    HeldVault& held = service.unlocked();
    EntryBox entry = service.item_or_refuse(held.vault(), path_of(m));
    Message reply = service.new_reply(m);
    sd().message_sensitive(reply.get());
    service.append_secret(reply.get(), session_path, session, *entry);
    return service.send(reply);
  });
}

int item_set_secret(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    // The message is read and the secret opened before the vault's lock is asked for, so a refused
    // secret holds up no other writer.
    Secret secret = service.secret_sent(m, read_secret(m));
    std::string item = path_of(m);
    std::string canonical;
    service.change_vault([&](Vault& vault) {
      EntryBox entry = service.item_or_refuse(vault, item);
      canonical = item_path_of(text_of(entry->id));
      set_secret(*entry, secret.view());
      service.update_item(vault, *entry);
    });
    service.emit_item_signal("ItemChanged", canonical);
    return sd().reply_method_return(m, "");
  });
}

// Reads the item at |path| for a property getter.
template <typename Put>
int item_property(const char* path, void* userdata, sd_bus_error* error,
                  Put&& put) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    HeldVault& held = service.unlocked();
    // The item was found once by find_item_object(), but it is looked up again here, as the
    // userdata names the service and not the item. Should it be gone, the getter refuses instead
    // of writing a value.
    EntryBox entry = service.item_or_refuse(held.vault(), path);
    return put(*entry);
  });
}

int item_locked(sd_bus* /*bus*/, const char* /*path*/,
                const char* /*interface*/, const char* /*property*/,
                sd_bus_message* reply, void* /*userdata*/,
                sd_bus_error* /*error*/) {
  int locked = 0;  // an item is there only while the vault is open
  return sd().message_append_basic(reply, 'b', &locked);
}

int item_label(sd_bus* /*bus*/, const char* path, const char* /*interface*/,
               const char* /*property*/, sd_bus_message* reply, void* userdata,
               sd_bus_error* error) {
  return item_property(path, userdata, error, [&](const kess_entry& entry) {
    // Copied into a string because append_basic takes a terminated C string.
    std::string title(text_of(entry.title));
    return sd().message_append_basic(reply, 's', title.c_str());
  });
}

int item_attributes(sd_bus* /*bus*/, const char* path,
                    const char* /*interface*/, const char* /*property*/,
                    sd_bus_message* reply, void* userdata,
                    sd_bus_error* error) {
  return item_property(path, userdata, error, [&](const kess_entry& entry) {
    append_attributes(reply, attributes_of(entry));
    return 1;
  });
}

int item_time(sd_bus* /*bus*/, const char* path, const char* /*interface*/,
              const char* property, sd_bus_message* reply, void* userdata,
              sd_bus_error* error) {
  return item_property(path, userdata, error, [&](const kess_entry& entry) {
    uint64_t time = unix_time(
        strcmp(property, "Created") == 0 ? entry.created : entry.modified);
    return sd().message_append_basic(reply, 't', &time);
  });
}

// Label and Attributes set: one change each, saved as any other.
int set_item_property(const char* path, void* userdata, sd_bus_error* error,
                      const std::function<void(kess_entry&)>& change) {
  // The setters call this from inside their own guarded(). An error here is already turned into a
  // result, which the outer one passes on; the outer one covers reading and checking the value.
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    std::string canonical;
    service.change_vault([&](Vault& vault) {
      EntryBox entry = service.item_or_refuse(vault, path);
      canonical = item_path_of(text_of(entry->id));
      // |change| edits a copy taken under the lock, so it starts from the entry as it is now. If
      // it throws, update_item() is not reached and nothing is saved.
      change(*entry);
      service.update_item(vault, *entry);
    });
    service.emit_item_signal("ItemChanged", canonical);
    return 1;
  });
}

int item_set_label(sd_bus* /*bus*/, const char* path, const char* /*interface*/,
                   const char* /*property*/, sd_bus_message* value,
                   void* userdata, sd_bus_error* error) {
  return guarded(error, [&] {
    std::string label = read_text(value, 's');
    // Checked before the vault is locked and read, so a bad label is refused without touching
    // either.
    check_label(label);
    return set_item_property(path, userdata, error, [&](kess_entry& entry) {
      set_label(entry, label);
    });
  });
}

int item_set_attributes(sd_bus* /*bus*/, const char* path,
                        const char* /*interface*/, const char* /*property*/,
                        sd_bus_message* value, void* userdata,
                        sd_bus_error* error) {
  return guarded(error, [&] {
    Attributes attributes = read_attributes(value);
    check_attributes(attributes);
    return set_item_property(path, userdata, error, [&](kess_entry& entry) {
      change_attributes(entry, attributes);
    });
  });
}

// org.freedesktop.Secret.Session and .Prompt, each a numbered object.

int find_session(sd_bus* /*bus*/, const char* path, const char* /*interface*/,
                 void* userdata, void** found, sd_bus_error* /*error*/) {
  std::optional<uint64_t> number = object_number(path, kSessionPrefix);
  // Only asks whether the session exists. Whether it belongs to the caller is checked by
  // session_of() in the handler.
  if (!number || impl_of(userdata).sessions.count(*number) == 0) {
    return 0;
  }
  *found = userdata;
  return 1;
}

int close_session(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    std::string session_path = path_of(m);
    service.session_of(m, session_path);  // the caller's own only
    // The number is certain to be there: session_of() has just parsed the same path and found its
    // session.
    service.sessions.erase(*object_number(session_path, kSessionPrefix));
    return sd().reply_method_return(m, "");
  });
}

int find_prompt(sd_bus* /*bus*/, const char* path, const char* /*interface*/,
                void* userdata, void** found, sd_bus_error* /*error*/) {
  std::optional<uint64_t> number = object_number(path, kPromptPrefix);
  if (!number || impl_of(userdata).prompts.count(*number) == 0) {
    return 0;
  }
  *found = userdata;
  return 1;
}

int prompt_call(sd_bus_message* m, void* userdata, sd_bus_error* error,
                bool dismiss) {
  return guarded(error, [&] {
    auto& service = impl_of(userdata);
    std::string prompt_path = path_of(m);
    // sd-bus calls this only for a path that find_prompt() accepted, which is what allows the
    // unchecked number here and at() below. Calling it from elsewhere would need both checks.
    uint64_t number = *object_number(prompt_path, kPromptPrefix);
    const char* sender = sd().message_get_sender(m);
    if (sender == nullptr || service.prompts.at(number).owner != sender) {
      throw CallRefused(kErrorNoSuchObject, "no such prompt of this caller");
    }
    if (!dismiss) {
      (void)read_text(m, 's');  // the window to show it over: pinentry's own
    }
    // Replied before the prompt is acted on, so that for Dismiss the caller gets its reply first
    // and the Completed signal after it.
    int replied = sd().reply_method_return(m, "");
    Prompt& asked = service.prompts.at(number);
    // dismiss_prompt() erases the prompt, which ends the life of |asked|; it must not be used
    // after that branch.
    if (dismiss) {
      service.dismiss_prompt(number);
    } else if (!asked.started) {
      // The dialog opens once the bus is served and is never waited for:
      // the caller waits for Completed while the agent serves on.
      asked.started = true;
      // |started| lets a prompt into the queue only once, however often its caller calls Prompt.
      // serve() calls run_prompts() when the bus has no more waiting calls.
      service.prompts_to_run.push_back(number);
    }
    return replied;
  });
}

int prompt(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return prompt_call(m, userdata, error, false);
}

int dismiss(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return prompt_call(m, userdata, error, true);
}

// The signatures are the contract with the handlers, which read their arguments in this order;
// sd-bus refuses a call of another signature before a handler sees it. A changed signature must be
// changed in the handler too.
const sd_bus_vtable kServiceVtable[] = {
    KESS_BUS_VTABLE_START,
    SD_BUS_METHOD_WITH_NAMES("OpenSession", "sv",
                             SD_BUS_PARAM(algorithm) SD_BUS_PARAM(input), "vo",
                             SD_BUS_PARAM(output) SD_BUS_PARAM(result),
                             open_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("CreateCollection", "a{sv}s",
                             SD_BUS_PARAM(properties) SD_BUS_PARAM(alias), "oo",
                             SD_BUS_PARAM(collection) SD_BUS_PARAM(prompt),
                             not_supported, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("SearchItems", "a{ss}", SD_BUS_PARAM(attributes),
                             "aoao",
                             SD_BUS_PARAM(unlocked) SD_BUS_PARAM(locked),
                             service_search, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("Unlock", "ao", SD_BUS_PARAM(objects), "aoo",
                             SD_BUS_PARAM(unlocked) SD_BUS_PARAM(prompt),
                             unlock, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("Lock", "ao", SD_BUS_PARAM(objects), "aoo",
                             SD_BUS_PARAM(locked) SD_BUS_PARAM(Prompt), lock,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("GetSecrets", "aoo",
                             SD_BUS_PARAM(items) SD_BUS_PARAM(session),
                             "a{o(oayays)}", SD_BUS_PARAM(secrets), get_secrets,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("ReadAlias", "s", SD_BUS_PARAM(name), "o",
                             SD_BUS_PARAM(collection), read_alias,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("SetAlias", "so",
                             SD_BUS_PARAM(name) SD_BUS_PARAM(collection), "", ,
                             not_supported, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Collections", "ao", collections, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL_WITH_NAMES("CollectionCreated", "o", SD_BUS_PARAM(collection),
                             0),
    SD_BUS_SIGNAL_WITH_NAMES("CollectionDeleted", "o", SD_BUS_PARAM(collection),
                             0),
    SD_BUS_SIGNAL_WITH_NAMES("CollectionChanged", "o", SD_BUS_PARAM(collection),
                             0),
    SD_BUS_VTABLE_END};

// Label can be declared constant because it is made from the vault's path, which does not change
// while the service runs. The other properties change when the vault is locked or edited.
const sd_bus_vtable kCollectionVtable[] = {
    KESS_BUS_VTABLE_START,
    SD_BUS_METHOD_WITH_NAMES("Delete", "", , "o", SD_BUS_PARAM(prompt),
                             not_supported, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("SearchItems", "a{ss}", SD_BUS_PARAM(attributes),
                             "ao", SD_BUS_PARAM(results), collection_search,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("CreateItem", "a{sv}(oayays)b",
                             SD_BUS_PARAM(properties) SD_BUS_PARAM(secret)
                                 SD_BUS_PARAM(replace),
                             "oo", SD_BUS_PARAM(item) SD_BUS_PARAM(prompt),
                             create_item, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Items", "ao", collection_items, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_PROPERTY("Label", "s", collection_label, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Locked", "b", collection_locked, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_PROPERTY("Created", "t", collection_time, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_PROPERTY("Modified", "t", collection_time, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_SIGNAL_WITH_NAMES("ItemCreated", "o", SD_BUS_PARAM(item), 0),
    SD_BUS_SIGNAL_WITH_NAMES("ItemDeleted", "o", SD_BUS_PARAM(item), 0),
    SD_BUS_SIGNAL_WITH_NAMES("ItemChanged", "o", SD_BUS_PARAM(item), 0),
    SD_BUS_VTABLE_END};

// Only Attributes and Label can be written as properties. The password has methods of its own,
// because it has to be sealed for a session.
const sd_bus_vtable kItemVtable[] = {
    KESS_BUS_VTABLE_START,
    SD_BUS_METHOD_WITH_NAMES("Delete", "", , "o", SD_BUS_PARAM(Prompt),
                             item_delete, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("GetSecret", "o", SD_BUS_PARAM(session),
                             "(oayays)", SD_BUS_PARAM(secret), item_get_secret,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("SetSecret", "(oayays)", SD_BUS_PARAM(secret), "",
                             , item_set_secret, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Locked", "b", item_locked, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_WRITABLE_PROPERTY(
        "Attributes", "a{ss}", item_attributes, item_set_attributes, 0,
        SD_BUS_VTABLE_UNPRIVILEGED | SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_WRITABLE_PROPERTY(
        "Label", "s", item_label, item_set_label, 0,
        SD_BUS_VTABLE_UNPRIVILEGED | SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_PROPERTY("Created", "t", item_time, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_PROPERTY("Modified", "t", item_time, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kSessionVtable[] = {
    KESS_BUS_VTABLE_START,
    SD_BUS_METHOD("Close", "", "", close_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// Completed is declared here so that introspection shows it; complete_prompt() builds and sends it
// by hand.
const sd_bus_vtable kPromptVtable[] = {
    KESS_BUS_VTABLE_START,
    SD_BUS_METHOD_WITH_NAMES("Prompt", "s", SD_BUS_PARAM(window_id), "", ,
                             prompt, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Dismiss", "", "", dismiss, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL_WITH_NAMES("Completed", "bv",
                             SD_BUS_PARAM(dismissed) SD_BUS_PARAM(result), 0),
    SD_BUS_VTABLE_END};

}  // namespace

void SecretService::Impl::connect() {
  // On failure after this point the bus stays in the Impl, whose destructor closes it and with it
  // whatever was registered so far.
  int r = sd().open_user(&bus);
  if (r < 0) {
    throw Failure(kExitIo, std::string("the Secret Service needs the session "
                                       "bus, which cannot be reached: ") +
                               strerror(-r));
  }
  auto must = [](int result, const char* what) {
    if (result < 0) {
      throw Failure(kExitIo, std::string("the Secret Service cannot ") + what +
                                 ": " + strerror(-result));
    }
  };
  // Owned for good: the slots go with the bus.
  must(sd().add_object_vtable(bus, nullptr, kServicePath, kServiceInterface,
                              kServiceVtable, this),
       "serve its service object");
  // sd-bus keeps a path's vtables all fallbacks or none: the collection's
  // is a fallback that finds the collection's path only, beside the items'.
  for (const char* collection : {kCollectionPath, kAliasPath}) {
    // Each path gets both interfaces: the collection at the path itself and the items below it.
    // The two find callbacks divide the subtree between them, so an item can be reached under the
    // collection or under its alias.
    must(
        sd().add_fallback_vtable(bus, nullptr, collection, kCollectionInterface,
                                 kCollectionVtable, find_collection, this),
        "serve its collection");
    must(sd().add_fallback_vtable(bus, nullptr, collection, kItemInterface,
                                  kItemVtable, find_item_object, this),
         "serve its items");
  }
  // Registered for the collection's path only, so introspection lists the items there and not a
  // second time under the alias.
  must(sd().add_node_enumerator(bus, nullptr, kCollectionPath, enumerate_items,
                                this),
       "list its items");
  must(sd().add_fallback_vtable(bus, nullptr, kSessionPrefix, kSessionInterface,
                                kSessionVtable, find_session, this),
       "serve its sessions");
  must(sd().add_fallback_vtable(bus, nullptr, kPromptPrefix, kPromptInterface,
                                kPromptVtable, find_prompt, this),
       "serve its prompts");
  // No replacing and no queueing: while another program serves the name,
  // kess serves nothing.
  r = sd().request_name(bus, kBusName, 0);
  // The name is asked for last, when every object is in place, so a client that sees it appear can
  // call at once. With no flags set sd-bus gives -EEXIST when another connection owns it; that
  // case gets its own exit code and advice.
  if (r == -EEXIST) {
    throw Failure(kExitBusy,
                  std::string("another program owns ") + kBusName +
                      " on the session bus (a keyring daemon, or another "
                      "kess agent); stop it, then start kess agent "
                      "--secret-service again");
  }
  must(r, "take the name org.freedesktop.secrets");
}

SecretService::SecretService(std::string vault_path, VaultKeeper& keeper)
    : impl_(std::make_unique<Impl>(std::move(vault_path), keeper)) {
  // Throws when the bus or the name cannot be had, so a SecretService that exists is connected and
  // owns its name.
  impl_->connect();
}

SecretService::~SecretService() = default;

size_t SecretService::wait_for(pollfd* room) const {
  // The bus is always first. Should sd-bus fail to say what it waits for, POLLIN is used, so the
  // caller still wakes when something arrives. |room| must hold one more than
  // PinentryDialog::kMostWaits.
  int events = sd().get_events(impl_->bus);
  room[0] = pollfd{sd().get_fd(impl_->bus),
                   static_cast<short>(events < 0 ? POLLIN : events), 0};
  size_t count = 1;
  if (impl_->asking) {
    count += impl_->asking->dialog->wait_for(room + count);
  }
  return count;
}

timespec SecretService::timeout(timespec longest) const {
  using std::chrono::microseconds;
  // The shortest of three waits is wanted: the caller's |longest|, the time sd-bus next needs to
  // run, and the dialog's wake_by(). All are brought to microseconds, the unit sd-bus uses.
  auto left = std::chrono::duration_cast<microseconds>(
      std::chrono::seconds(longest.tv_sec) +
      std::chrono::nanoseconds(longest.tv_nsec));
  uint64_t until = 0;
  // sd-bus gives a point on the monotonic clock, not a span, and UINT64_MAX when it waits for
  // nothing. The same clock is read here to get the difference.
  if (sd().get_timeout(impl_->bus, &until) >= 0 && until != UINT64_MAX) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t now_usec = static_cast<uint64_t>(now.tv_sec) * 1000000u +
                        static_cast<uint64_t>(now.tv_nsec) / 1000u;
    // Tested before subtracting, as both are unsigned: a time already past would otherwise become
    // a huge wait instead of none.
    uint64_t bus_left = until > now_usec ? until - now_usec : 0;
    if (bus_left < static_cast<uint64_t>(left.count())) {
      left = microseconds(bus_left);
    }
  }
  if (impl_->asking) {
    auto wake = impl_->asking->dialog->wake_by() - IoClock::now();
    // Rounded up, so that the caller does not wake just before the dialog's time and find nothing
    // to do: 1500 nanoseconds become 2 microseconds, not 1. A time already past counts as zero,
    // since a negative wait is not valid.
    left = std::min(left, std::chrono::ceil<microseconds>(
                              std::max(wake, IoClock::duration::zero())));
  }
  // Splits the microseconds into whole seconds and the rest in nanoseconds: 2500000 gives 2
  // seconds and 500000000 nanoseconds.
  return timespec{static_cast<time_t>(left.count() / 1000000),
                  static_cast<long>(left.count() % 1000000) * 1000L};
}

bool SecretService::serve() {
  for (;;) {
    // One call handles at most one step, such as a message, and a positive result means there may
    // be more. The loop must run until 0, because messages sd-bus has already read into its queue
    // would not make the descriptor ready again.
    int r = sd().process(impl_->bus, nullptr);
    if (r < 0) {
      return false;
    }
    if (r == 0) {
      break;
    }
  }
  // Run after the bus is drained, so a Dismiss that has already arrived takes effect before a
  // dialog is opened for its prompt.
  impl_->run_prompts();
  // Sends out the replies and the Completed signals queued above before the caller goes back to
  // waiting. False, here or above, means that the connection to the bus has failed.
  return sd().flush(impl_->bus) >= 0;
}

}  // namespace kess_cli
