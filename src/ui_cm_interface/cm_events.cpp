#include "ui_cm_interface/cm_events.hpp"

#include <nlohmann/json.hpp>

#include "kmr_common/log/log.hpp"
#include "common/session_events.hpp"

namespace marivolte::ui_cm_interface {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::ui_cm_interface"};

}  // namespace

void push_cm_event(CmFrontEnd* ui, std::string_view name, const EventFields& fields) {
  nlohmann::ordered_json j;
  j["name"] = std::string(name);
  for (const auto& [k, v] : fields) j[k] = v;
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (ui == nullptr) {
    KMR_LOG_DEBUG(logger, "no cm event stream, dropping {}", name);
    return;
  }
  ui->deliver(std::move(text));
}

void cm_push_add_connection(CmFrontEnd* ui, const Client& c) {
  push_cm_event(ui, session_events::add_connection, {{"client", client_json(c)}});
}

void cm_push_on_client_remove(CmFrontEnd* ui, int32_t id, bool close) {
  push_cm_event(ui, session_events::on_client_remove, {{"id", std::to_string(id)}, {"close", close ? "true" : "false"}});
}

void cm_push_chat(CmFrontEnd* ui, int32_t id, const std::string& text) {
  push_cm_event(ui, session_events::chat_server_mode, {{"id", std::to_string(id)}, {"text", text}});
}

void cm_push_voice_call_state(CmFrontEnd* ui, const Client& c) {
  push_cm_event(ui, session_events::update_voice_call_state, {{"client", client_json(c)}});
}

}  // namespace marivolte::ui_cm_interface
