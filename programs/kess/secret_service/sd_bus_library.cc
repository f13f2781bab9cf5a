/*
 * Binds the sd-bus functions at run time and hands them out as one table of typed pointers. The
 * first caller of sd_bus_calls() triggers load(), which opens the library and has resolve() look
 * up one symbol per field. A missing library or symbol ends in a Failure, so callers see a fully
 * filled table or none.
 */
#include "secret_service/sd_bus_library.h"

#include <dlfcn.h>

#include <string>

#include "cli/errors.h"

namespace kess_cli {
namespace {

// Call is deduced from the field, so the pointer gets the type the sd-bus header declares.
template <typename Call>
void resolve(void* library, const char* name, Call& call) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    throw Failure(kExitIo, std::string("libsystemd lacks ") + name +
                               ", which the Secret Service needs");
  }
  call = reinterpret_cast<Call>(symbol);
}

SdBusCalls load() {
  // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call. The handle
  // is never closed, since the table points into the library.
  void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror() clears its message when read, so it is called once and kept.
    const char* why = dlerror();
    throw Failure(kExitIo, std::string("the Secret Service needs libsystemd, "
                                       "which cannot be loaded: ") +
                               (why != nullptr ? why : "unknown error"));
  }
  SdBusCalls calls{};
// For open_user this looks up "sd_bus_open_user" and stores it in calls.open_user. A field added
// to SdBusCalls needs its own line below, or it stays null.
#define KESS_SD_BUS_CALL(field) resolve(library, "sd_bus_" #field, calls.field)
  KESS_SD_BUS_CALL(open_user);
  KESS_SD_BUS_CALL(request_name);
  KESS_SD_BUS_CALL(get_fd);
  KESS_SD_BUS_CALL(get_events);
  KESS_SD_BUS_CALL(get_timeout);
  KESS_SD_BUS_CALL(process);
  KESS_SD_BUS_CALL(flush);
  KESS_SD_BUS_CALL(flush_close_unref);
  KESS_SD_BUS_CALL(add_object_vtable);
  KESS_SD_BUS_CALL(add_fallback_vtable);
  KESS_SD_BUS_CALL(add_node_enumerator);
  KESS_SD_BUS_CALL(add_object_manager);
  KESS_SD_BUS_CALL(message_read);
  KESS_SD_BUS_CALL(message_read_basic);
  KESS_SD_BUS_CALL(message_read_array);
  KESS_SD_BUS_CALL(message_enter_container);
  KESS_SD_BUS_CALL(message_exit_container);
  KESS_SD_BUS_CALL(message_peek_type);
  KESS_SD_BUS_CALL(message_skip);
  KESS_SD_BUS_CALL(message_new_method_return);
  KESS_SD_BUS_CALL(message_new_signal);
  KESS_SD_BUS_CALL(message_open_container);
  KESS_SD_BUS_CALL(message_close_container);
  KESS_SD_BUS_CALL(message_append);
  KESS_SD_BUS_CALL(message_append_basic);
  KESS_SD_BUS_CALL(message_append_array);
  KESS_SD_BUS_CALL(message_get_sender);
  KESS_SD_BUS_CALL(message_get_path);
  KESS_SD_BUS_CALL(message_get_bus);
  KESS_SD_BUS_CALL(message_unref);
  KESS_SD_BUS_CALL(message_sensitive);
  KESS_SD_BUS_CALL(send);
  KESS_SD_BUS_CALL(reply_method_return);
  KESS_SD_BUS_CALL(error_set);
  KESS_SD_BUS_CALL(error_free);
  KESS_SD_BUS_CALL(emit_signal);
#undef KESS_SD_BUS_CALL
  return calls;
}

}  // namespace

const SdBusCalls& sd_bus_calls() {
  // Initialised once, even with several threads calling. If load() throws, the static stays unset
  // and the next call tries again.
  static const SdBusCalls calls = load();
  return calls;
}

}  // namespace kess_cli
