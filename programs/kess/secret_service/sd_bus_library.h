// sd-bus, loaded when the agent starts the Secret Service and not before:
// every other run of kess starts without libsystemd and the libraries it
// brings, which the loader would otherwise map and bind at each start.
// The calls are the library's own, reached through this table.
#ifndef KESS_PROGRAMS_KESS_SECRET_SERVICE_SD_BUS_LIBRARY_H_
#define KESS_PROGRAMS_KESS_SECRET_SERVICE_SD_BUS_LIBRARY_H_

#include <systemd/sd-bus.h>

namespace kess_cli {

struct SdBusCalls {
  decltype(&sd_bus_open_user) open_user;
  decltype(&sd_bus_request_name) request_name;
  decltype(&sd_bus_get_fd) get_fd;
  decltype(&sd_bus_get_events) get_events;
  decltype(&sd_bus_get_timeout) get_timeout;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_flush) flush;
  decltype(&sd_bus_flush_close_unref) flush_close_unref;
  decltype(&sd_bus_add_object_vtable) add_object_vtable;
  decltype(&sd_bus_add_fallback_vtable) add_fallback_vtable;
  decltype(&sd_bus_add_node_enumerator) add_node_enumerator;
  decltype(&sd_bus_add_object_manager) add_object_manager;
  decltype(&sd_bus_message_read) message_read;
  decltype(&sd_bus_message_read_basic) message_read_basic;
  decltype(&sd_bus_message_read_array) message_read_array;
  decltype(&sd_bus_message_enter_container) message_enter_container;
  decltype(&sd_bus_message_exit_container) message_exit_container;
  decltype(&sd_bus_message_peek_type) message_peek_type;
  decltype(&sd_bus_message_skip) message_skip;
  decltype(&sd_bus_message_new_method_return) message_new_method_return;
  decltype(&sd_bus_message_new_signal) message_new_signal;
  decltype(&sd_bus_message_open_container) message_open_container;
  decltype(&sd_bus_message_close_container) message_close_container;
  decltype(&sd_bus_message_append) message_append;
  decltype(&sd_bus_message_append_basic) message_append_basic;
  decltype(&sd_bus_message_append_array) message_append_array;
  decltype(&sd_bus_message_get_sender) message_get_sender;
  decltype(&sd_bus_message_get_path) message_get_path;
  decltype(&sd_bus_message_get_bus) message_get_bus;
  decltype(&sd_bus_message_unref) message_unref;
  decltype(&sd_bus_message_sensitive) message_sensitive;
  decltype(&sd_bus_send) send;
  decltype(&sd_bus_reply_method_return) reply_method_return;
  decltype(&sd_bus_error_set) error_set;
  decltype(&sd_bus_error_free) error_free;
  decltype(&sd_bus_emit_signal) emit_signal;
};

// SD_BUS_VTABLE_START names the library's sd_bus_object_vtable_format,
// which only the link needs, to refuse a libsystemd older than the vtable
// layout; the library reads the layout from the element size and the
// features. This one names nothing, so the vtables link without it.
#define KESS_BUS_VTABLE_START                           \
  {                                                     \
    .type = _SD_BUS_VTABLE_START, .flags = 0, .x = {    \
      .start = {.element_size = sizeof(sd_bus_vtable),  \
                .features = _SD_BUS_VTABLE_PARAM_NAMES, \
                .vtable_format_reference = nullptr}     \
    }                                                   \
  }

// The calls, libsystemd loaded on the first use; a Failure (kExitIo) when
// it cannot be.
const SdBusCalls& sd_bus_calls();

}  // namespace kess_cli

#endif  // KESS_PROGRAMS_KESS_SECRET_SERVICE_SD_BUS_LIBRARY_H_
