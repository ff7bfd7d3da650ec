#include "server/registry_services.hpp"

namespace marivolte::server {

namespace {

VideoSource source_of(bool camera) { return camera ? VideoSource::kCamera : VideoSource::kMonitor; }

}  // namespace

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

void RegistryServices::report_decoding(int32_t conn_id, std::optional<kmr::SupportedDecoding> decoding) {
  if (env_.report_decoding) env_.report_decoding(conn_id, std::move(decoding));
}

void RegistryServices::on_video_frame_fetched_by_conn(int32_t conn_id, std::optional<connection::SteadyTime> at) {
  if (env_.frame_fetched_by_conn) env_.frame_fetched_by_conn(conn_id, at);
}

std::vector<kmr::DisplayInfo> RegistryServices::cached_sources(bool camera) {
  return env_.cached_sources ? env_.cached_sources(camera) : std::vector<kmr::DisplayInfo>{};
}

void RegistryServices::add_video_service(bool camera, int32_t index) {
  server_->add_video_service(source_of(camera), index);
}

void RegistryServices::subscribe_camera(const connection::ConnInner& inner) {
  server_->add_camera_service();
  server_->add_camera_connection(inner);
}

void RegistryServices::switch_video_source(const connection::ConnInner& inner, bool camera, int32_t from, int32_t to,
                                           bool drop_from) {
  server_->switch_video_source(inner, source_of(camera), from, to, drop_from);
}

void RegistryServices::select_video_sources(const connection::ConnInner& inner, bool camera,
                                            const std::vector<int32_t>& indices, bool subscribe_listed,
                                            bool unsubscribe_others) {
  server_->set_video_subscriptions(inner, camera, indices, subscribe_listed, unsubscribe_others);
}

size_t RegistryServices::subscribed_displays(int32_t conn_id) { return server_->get_subbed_displays_count(conn_id); }

void RegistryServices::refresh_video(std::optional<std::pair<bool, int32_t>> source) {
  std::optional<std::pair<VideoSource, int32_t>> target;
  if (source) target.emplace(source_of(source->first), source->second);
  server_->set_video_service_opt(target, "refresh", "1");
}

void RegistryServices::take_screenshot(bool camera, int32_t index, int32_t conn_id, std::string sid,
                                       std::shared_ptr<connection::MessageChannel> tx) {
  if (!env_.take_screenshot || index < 0) return;
  env_.take_screenshot(source_of(camera), static_cast<uint32_t>(index), conn_id, std::move(sid), std::move(tx));
}

std::optional<kmr::Message> RegistryServices::display_switch_notice(bool camera, int32_t index) {
  if (!env_.display_switch_notice || index < 0) return std::nullopt;
  return env_.display_switch_notice(camera, index);
}

kmr_common::Status RegistryServices::change_resolution(int32_t index, int32_t width, int32_t height) {
  if (!env_.change_resolution) return kmr_common::make_error("changing display modes is not available");
  return env_.change_resolution(index, width, height);
}

std::optional<kmr::SupportedEncoding> RegistryServices::supported_encoding() {
  return env_.supported_encoding ? env_.supported_encoding() : std::nullopt;
}

std::optional<kmr::SupportedEncoding> RegistryServices::usable_encoding() {
  return env_.usable_encoding ? env_.usable_encoding() : std::nullopt;
}

}  // namespace marivolte::server
