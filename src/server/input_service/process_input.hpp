// The background server's one input service and what reaches it: the
// connections' input threads (through connection_injector), the IPC close
// request and Ctrl-C (the exit release), the crash handler (the side
// modifiers) and the cursor service (held keys when the last viewer leaves).
//
// init() runs once at server start, before any connection: it makes the
// service over the platform's injector, starts its watchdog, installs the
// interrupt handler and the crash hook. Without an X display there is no
// service: input is dropped with a log line and the other calls do nothing.
// Threading: any thread after init.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "kmr_common/base/result.hpp"
#include "server/connection/workers.hpp"
#include "server/input_service/input_service.hpp"

namespace marivolte::server::input_service {

// env unset: the platform's injector, poster and crash release on $DISPLAY.
kmr_common::Status init(std::function<kmr_common::Result<InputServiceDeps>()> make_deps = {});
// The service made by init; null before it or when it could not be made.
InputService* process_service();

// What a connection's input thread injects through.
std::shared_ptr<connection::InputInjector> connection_injector();

// Blocks or unblocks the local user's input for a connection: the machine's
// devices go off with the first connection that blocks and on again when
// the last one unblocks (a connection's end unblocks for it). The error
// says why it cannot be done here (no X server, no XInput 2).
// Before the devices go off, a keeper (this executable's "--input-keeper")
// is started that switches them on should this process end first, however
// it ends; an error when it does not come up, and nothing goes off then.
kmr_common::Status block_local_input(int32_t conn_id, bool block);
// At server start: switches on the devices a server that ended with input
// blocked left off (and whose keeper did not outlive it).
kmr_common::Status enable_input_left_blocked();
// The note of the devices a server switched off, for a later server and for
// the keeper, which removes it once it gave them back.
std::filesystem::path blocked_input_note_path();

// SIGINT runs on_interrupt on a thread of its own (never in the signal
// context); an error when a handler other than the default is in place.
kmr_common::Status install_interrupt_handler(std::function<void()> on_interrupt);

}  // namespace marivolte::server::input_service
