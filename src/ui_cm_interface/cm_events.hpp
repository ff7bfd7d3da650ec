// The events the connection manager pushes to the UI's "cm" stream. Each is
// one JSON object: "name" first, then one string member per field.
//
// The UI bridge implements CmFrontEnd; tests collect the texts. deliver() is
// called from the IPC thread and from bridge threads, at times while the
// client table is locked: it must not block and must not call back into the
// connection manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui_cm_interface/client.hpp"

namespace marivolte::ui_cm_interface {

class CmFrontEnd {
 public:
  virtual ~CmFrontEnd() = default;
  virtual void deliver(std::string event_json) = 0;
};

using EventFields = std::vector<std::pair<std::string, std::string>>;

// Without a front end the event is logged at debug level and dropped.
void push_cm_event(CmFrontEnd* ui, std::string_view name, const EventFields& fields);
void cm_push_add_connection(CmFrontEnd* ui, const Client& c);
void cm_push_on_client_remove(CmFrontEnd* ui, int32_t id, bool close);
void cm_push_chat(CmFrontEnd* ui, int32_t id, const std::string& text);
void cm_push_voice_call_state(CmFrontEnd* ui, const Client& c);

}  // namespace marivolte::ui_cm_interface
