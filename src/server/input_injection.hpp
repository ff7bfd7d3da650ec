// The server's input service over the platform's injector, and the injector
// that every connection's input thread hands its items to.
//
// Lifecycle: the server start makes the service once and keeps it for the
// life of the server; the connections share the injector, which only
// forwards to the service. Threading: the service's queue serialises the
// injection; the injector may be called from any input thread.
#pragma once

#include <memory>

#include "server/connection/workers.hpp"
#include "server/input_service/input_service.hpp"

namespace marivolte::server {

// Nothing when the display cannot be reached (logged once): input is then
// dropped, everything else of a connection goes on.
std::unique_ptr<input_service::InputService> make_input_service();

std::shared_ptr<connection::InputInjector> make_service_injector(input_service::InputService& service);

}  // namespace marivolte::server
