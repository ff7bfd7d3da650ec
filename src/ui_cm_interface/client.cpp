#include "ui_cm_interface/client.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace marivolte::ui_cm_interface {

DataSender make_data_queue(const boost::asio::any_io_executor& ex) {
  return std::make_shared<DataQueue>(ex, std::numeric_limits<size_t>::max());
}

bool queue_data(DataQueue& q, ipc::Data d) { return q.try_send(boost::system::error_code{}, std::move(d)); }

namespace {

nlohmann::ordered_json client_value(const Client& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["authorized"] = c.authorized;
  j["disconnected"] = c.disconnected;
  j["is_file_transfer"] = c.is_file_transfer;
  j["is_view_camera"] = c.is_view_camera;
  j["is_terminal"] = c.is_terminal;
  j["port_forward"] = c.port_forward;
  j["name"] = c.name;
  j["avatar"] = c.avatar;
  j["peer_id"] = c.peer_id;
  j["keyboard"] = c.keyboard;
  j["clipboard"] = c.clipboard;
  j["audio"] = c.audio;
  j["file"] = c.file;
  j["restart"] = c.restart;
  j["recording"] = c.recording;
  j["block_input"] = c.block_input;
  j["privacy_mode"] = c.privacy_mode;
  j["from_switch"] = c.from_switch;
  j["in_voice_call"] = c.in_voice_call;
  j["incoming_voice_call"] = c.incoming_voice_call;
  return j;
}

std::string dump(const nlohmann::ordered_json& j) {
  // A peer-given name that is not UTF-8 must not cost the UI the whole entry.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string client_json(const Client& c) { return dump(client_value(c)); }

std::string clients_json(const std::vector<Client>& clients) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& c : clients) a.push_back(client_value(c));
  return dump(a);
}

}  // namespace marivolte::ui_cm_interface
