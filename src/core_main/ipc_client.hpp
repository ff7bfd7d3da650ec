// The IPC requests of the one-shot commands: core_ipc's client requests
// (ipc/client.hpp) under the names the commands use, plus the routing switch.
//
// While routing is on in a root process, requests to the main socket reach
// the logged-in user's background server instead of root's own (ipc
// connect's user-main mode). The switch is thread-local; the commands set it
// on the command line's main thread and restore it afterwards.
#pragma once

#include "ipc/client.hpp"
#include "ipc/connection.hpp"

namespace marivolte::core_main::ipc {

inline bool route_ipc_to_user_server() { return marivolte::ipc::use_user_main_ipc(); }
inline void set_route_ipc_to_user_server(bool v) { marivolte::ipc::set_use_user_main_ipc(v); }

using marivolte::ipc::get_config;
using marivolte::ipc::get_id;
using marivolte::ipc::get_options;
using marivolte::ipc::send_url_scheme;
using marivolte::ipc::set_option;
using marivolte::ipc::set_options;
using marivolte::ipc::set_permanent_password;
using marivolte::ipc::set_unlock_pin;

}  // namespace marivolte::core_main::ipc
