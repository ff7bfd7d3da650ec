#include "server/server.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "kmr_common/log/log.hpp"
#include "platform/camera.hpp"
#include "server/passive_service.hpp"
#include "variz/capture/scale.hpp"

namespace marivolte::server {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::server"};

bool platform_camera_exists() {
  auto source = platform::make_camera_source();
  if (!source.ok()) return false;
  variz::camera::Cameras cameras(**source);
  return cameras.exists();
}


}  // namespace

std::string monitor_service_name(int32_t display) { return video_service_name(VideoSource::kMonitor, display); }
std::string camera_service_name(int32_t camera) { return video_service_name(VideoSource::kCamera, camera); }

Server::Server(ServerEnv env) : env_(std::move(env)) {
  if (!env_.standing_service) {
    env_.standing_service = [](std::string_view name) { return std::make_unique<PassiveService>(std::string(name)); };
  }
  if (!env_.video_service) {
    env_.video_service = [](VideoSource s, int32_t index) {
      return std::make_unique<PassiveService>(video_service_name(s, index));
    };
  }
  if (!env_.camera_exists) env_.camera_exists = platform_camera_exists;
  if (!env_.set_retina) env_.set_retina = variz::set_native_scale_enabled;
  protocol::RandomSource& rng = env_.random != nullptr ? *env_.random : protocol::system_random();
  std::array<uint8_t, 4> b{};
  rng.fill(b);
  int32_t r = 0;
  std::memcpy(&r, b.data(), sizeof r);
  // Remainder keeps the sign: the first id lies in 2..2000.
  id_count_ = r % 1000 + 1000;
}

std::shared_ptr<Server> Server::create(ServerEnv env) {
  std::shared_ptr<Server> s(new Server(std::move(env)));
  std::unique_lock lock(s->mu_);
  for (auto name : kStandingServices) s->add_service_locked(s->env_.standing_service(name));
  return s;
}

Server::~Server() {
  for (auto& [name, service] : services_) service->join();
}

int32_t Server::get_new_id() {
  std::unique_lock lock(mu_);
  id_count_ = static_cast<int32_t>(static_cast<uint32_t>(id_count_) + 1u);
  return id_count_;
}

void Server::add_service_locked(std::unique_ptr<Service> service) {
  if (!service) return;
  auto name = service->name();
  auto it = services_.find(name);
  if (it != services_.end()) {
    // The old one's thread ends with its box.
    it->second->join();
    it->second = std::move(service);
  } else {
    services_.emplace(std::move(name), std::move(service));
  }
}

void Server::add_service(std::unique_ptr<Service> service) {
  std::unique_lock lock(mu_);
  add_service_locked(std::move(service));
}

void Server::add_display_service(int32_t display) {
  std::unique_lock lock(mu_);
  if (services_.contains(monitor_service_name(display))) return;
  add_service_locked(env_.video_service(VideoSource::kMonitor, display));
}

void Server::add_camera_service() {
  std::unique_lock lock(mu_);
  if (services_.contains(camera_service_name(0)) || !env_.camera_exists()) return;
  add_service_locked(env_.video_service(VideoSource::kCamera, 0));
}

void Server::add_connection(const connection::ConnInner& conn, const std::vector<std::string>& excluded,
                            int32_t display) {
  std::unique_lock lock(mu_);
  const std::string own_display = monitor_service_name(display);
  for (auto& [name, service] : services_) {
    if (is_video_service_name(name) && name != own_display) continue;
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    service->on_subscribe(conn);
  }
  update_retina_flag_locked();
  connections_.insert_or_assign(conn.id(), conn);
}

void Server::add_camera_connection(const connection::ConnInner& conn) {
  std::unique_lock lock(mu_);
  if (env_.camera_exists()) {
    if (auto it = services_.find(camera_service_name(0)); it != services_.end()) it->second->on_subscribe(conn);
  }
  connections_.insert_or_assign(conn.id(), conn);
}

void Server::remove_connection(const connection::ConnInner& conn) {
  std::unique_lock lock(mu_);
  for (auto& [name, service] : services_) service->on_unsubscribe(conn.id());
  connections_.erase(conn.id());
  update_retina_flag_locked();
}

void Server::close_connections() {
  std::shared_lock lock(mu_);
  for (auto& [id, conn] : connections_) {
    kmr::Misc misc;
    misc.set_stop_service(true);
    kmr::Message msg;
    msg.set_misc(std::move(misc));
    conn.send(std::move(msg));
  }
}

void Server::subscribe_locked(std::string_view name, const connection::ConnInner& conn, bool on) {
  auto it = services_.find(name);
  if (it == services_.end() || it->second->is_subed(conn.id()) == on) return;
  if (on) {
    it->second->on_subscribe(conn);
  } else {
    it->second->on_unsubscribe(conn.id());
  }
  update_retina_flag_locked();
}

void Server::subscribe(std::string_view name, const connection::ConnInner& conn, bool on) {
  std::unique_lock lock(mu_);
  subscribe_locked(name, conn, on);
}

void Server::set_video_subscriptions(const connection::ConnInner& conn, bool camera,
                                     const std::vector<int32_t>& indices, bool subscribe_listed,
                                     bool unsubscribe_others) {
  std::unique_lock lock(mu_);
  std::vector<std::string> listed;
  for (int32_t i : indices) listed.push_back(camera ? camera_service_name(i) : monitor_service_name(i));
  std::vector<std::string> names;
  for (auto& [name, service] : services_) {
    if (is_video_service_name(name)) names.push_back(name);
  }
  for (const auto& name : names) {
    const bool is_listed = std::find(listed.begin(), listed.end(), name) != listed.end();
    if (is_listed && subscribe_listed) subscribe_locked(name, conn, true);
    if (!is_listed && unsubscribe_others) subscribe_locked(name, conn, false);
  }
}

void Server::set_video_service_opt(std::optional<std::pair<VideoSource, int32_t>> target, std::string_view key,
                                   std::string_view value) {
  std::unique_lock lock(mu_);
  if (target) {
    if (auto it = services_.find(video_service_name(target->first, target->second)); it != services_.end()) {
      (void)it->second->set_option(key, value);
    }
    return;
  }
  for (auto& [name, service] : services_) {
    if (is_video_service_name(name)) (void)service->set_option(key, value);
  }
}

void Server::switch_video_source(const connection::ConnInner& conn, VideoSource source, int32_t from, int32_t to,
                                 bool unsubscribe_from) {
  std::unique_lock lock(mu_);
  const std::string name = video_service_name(source, to);
  if (!services_.contains(name)) add_service_locked(env_.video_service(source, to));
  if (unsubscribe_from) subscribe_locked(video_service_name(source, from), conn, false);
  subscribe_locked(name, conn, true);
}

void Server::add_video_service(VideoSource source, int32_t index) {
  std::unique_lock lock(mu_);
  if (services_.contains(video_service_name(source, index))) return;
  add_service_locked(env_.video_service(source, index));
}

size_t Server::get_subbed_displays_count(int32_t conn_id) const {
  std::shared_lock lock(mu_);
  return static_cast<size_t>(std::count_if(services_.begin(), services_.end(), [&](const auto& e) {
    return is_video_service_name(e.first) && e.second->is_subed(conn_id);
  }));
}

void Server::update_retina_flag_locked() {
  const auto active = std::count_if(services_.begin(), services_.end(),
                                    [](const auto& e) { return is_video_service_name(e.first) && e.second->ok(); });
  const bool native = active < 2;
  KMR_LOG_DEBUG(logger, "{} active video services, native scale {}", active, native);
  env_.set_retina(native);
}

std::vector<std::string> Server::service_names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, service] : services_) out.push_back(name);
  return out;
}

bool Server::is_subscribed(std::string_view name, int32_t conn_id) const {
  std::shared_lock lock(mu_);
  auto it = services_.find(name);
  return it != services_.end() && it->second->is_subed(conn_id);
}

bool Server::has_connection(int32_t conn_id) const {
  std::shared_lock lock(mu_);
  return connections_.contains(conn_id);
}

}  // namespace marivolte::server
