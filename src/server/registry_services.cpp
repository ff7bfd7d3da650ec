#include "server/registry_services.hpp"

namespace marivolte::server {

RegistryServices::RegistryServices(std::shared_ptr<Server> server, Env env)
    : server_(std::move(server)), env_(std::move(env)) {}

void RegistryServices::subscribe(std::string_view service, const connection::ConnInner& inner, bool on) {
  server_->subscribe(service, inner, on);
}

void RegistryServices::close_connections(const connection::ConnInner& inner) { server_->remove_connection(inner); }

kmr_common::Result<std::vector<kmr::DisplayInfo>> RegistryServices::displays() {
  if (!env_.displays) return std::vector<kmr::DisplayInfo>{};
  return env_.displays();
}

void RegistryServices::subscribe_display(const connection::ConnInner& inner,
                                         const std::vector<std::string>& no_permission, int32_t display) {
  server_->add_display_service(display);
  server_->add_connection(inner, no_permission, display);
}

void RegistryServices::on_video_frame_fetched(int32_t display, int32_t conn_id, connection::SteadyTime queued) {
  if (env_.frame_fetched) env_.frame_fetched(display, conn_id, queued);
}

void RegistryServices::write_clipboard(std::vector<kmr::Clipboard> records) {
  if (env_.write_clipboard) env_.write_clipboard(std::move(records));
}

}  // namespace marivolte::server
