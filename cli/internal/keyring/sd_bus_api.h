// The part of libsystemd's sd-bus that the session-bus client uses, opened on first use so that
// commands which never touch the keyring do not pay for loading it.
#pragma once

#include <systemd/sd-bus.h>

#include "cli/internal/platform/runtime_libraries.h"
#include "shared/dynamic_library.h"

namespace tessra::keyring {

#define TESSRA_SD_BUS_SYMBOLS(X)                                                              \
  X(sd_bus_new) X(sd_bus_set_fd) X(sd_bus_set_bus_client) X(sd_bus_start)                     \
  X(sd_bus_get_unique_name) X(sd_bus_is_open) X(sd_bus_unref) X(sd_bus_process) X(sd_bus_wait) \
  X(sd_bus_add_filter) X(sd_bus_call) X(sd_bus_message_new_method_call)                       \
  X(sd_bus_message_unref) X(sd_bus_message_ref) X(sd_bus_message_append)                       \
  X(sd_bus_message_append_basic) X(sd_bus_message_append_array)                                \
  X(sd_bus_message_open_container) X(sd_bus_message_close_container)                           \
  X(sd_bus_message_read_basic) X(sd_bus_message_read_array) X(sd_bus_message_enter_container)  \
  X(sd_bus_message_exit_container) X(sd_bus_message_peek_type) X(sd_bus_message_skip)          \
  X(sd_bus_message_get_signature) X(sd_bus_message_get_type) X(sd_bus_message_get_path)        \
  X(sd_bus_message_get_interface) X(sd_bus_message_get_member) X(sd_bus_error_free)

TESSRA_SYMBOL_TABLE(SdBusApi, ::tessra::platform::kLibsystemd, TESSRA_SD_BUS_SYMBOLS);

}  // namespace tessra::keyring
