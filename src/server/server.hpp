// Server: the controlled side's registry of named services and of the
// connections that subscribe to them.
//
// Server::create makes the registry with its seven standing services;
// display and camera video services are added when a connection first asks
// for them and never removed. Connections register on login and leave when
// they end; every subscription change recomputes the Retina switch (capture
// at full backing scale only while at most one video service is active).
//
// The registry is shared as std::shared_ptr<Server>: creators of connections
// hold it strongly, connection tasks weakly. Threading: any thread; each
// operation runs under the registry's lock (shared for the read-only ones),
// inside which the services take their own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/random.hpp"
#include "server/connection/conn_inner.hpp"
#include "server/service.hpp"

namespace marivolte::server {

// The standing services, in the order the registry adds them.
inline constexpr std::string_view kStandingServices[] = {"audio",        "display",   "clipboard",   "file-clipboard",
                                                         "mouse_cursor", "mouse_pos", "window_focus"};

std::string monitor_service_name(int32_t display);
std::string camera_service_name(int32_t camera);


// What the registry builds its services from; unset members take the
// production choices (services this build has, the capture layer's switch).
struct ServerEnv {
  // A standing service of the given name; unset: one that only keeps subscribers.
  std::function<std::unique_ptr<Service>(std::string_view name)> standing_service;
  // The video service of a display or camera; unset: one that only keeps subscribers.
  std::function<std::unique_ptr<Service>(VideoSource source, int32_t index)> video_service;
  // Whether the machine has a camera; unset: the platform's camera list.
  std::function<bool()> camera_exists;
  // Writes the Retina switch; unset: the capture layer's.
  std::function<void(bool native_scale)> set_retina;
  protocol::RandomSource* random = nullptr;  // draws the first id; unset: the system's
};

class Server {
 public:
  static std::shared_ptr<Server> create(ServerEnv env = {});

  // The next connection id; the first lies in 2..2000.
  int32_t get_new_id();

  // Replaces (and drops) a service of the same name.
  void add_service(std::unique_ptr<Service> service);
  void add_display_service(int32_t display);
  void add_camera_service();

  // Subscribes the connection to every service that is not a video service,
  // and to the video service of `display`, leaving out the excluded names.
  void add_connection(const connection::ConnInner& conn, const std::vector<std::string>& excluded, int32_t display);
  void add_camera_connection(const connection::ConnInner& conn);
  void remove_connection(const connection::ConnInner& conn);
  // Tells every registered connection that the service stops.
  void close_connections();

  // No effect for an unknown name or when the state already matches.
  void subscribe(std::string_view name, const connection::ConnInner& conn, bool on);
  // Subscribes the listed displays (or cameras) when `subscribe_listed`, and
  // unsubscribes every other video service when `unsubscribe_others`.
  void set_video_subscriptions(const connection::ConnInner& conn, bool camera, const std::vector<int32_t>& indices,
                               bool subscribe_listed, bool unsubscribe_others);
  // One display's, one camera's, or (no source) every video service's option.
  void set_video_service_opt(std::optional<std::pair<VideoSource, int32_t>> target, std::string_view key,
                             std::string_view value);
  size_t get_subbed_displays_count(int32_t conn_id) const;
  // Under one lock: adds the video service of `to` when missing, drops the
  // connection's subscription to `from` when asked, subscribes it to `to`.
  void switch_video_source(const connection::ConnInner& conn, VideoSource source, int32_t from, int32_t to,
                           bool unsubscribe_from);
  void add_video_service(VideoSource source, int32_t index);

  std::vector<std::string> service_names() const;
  bool is_subscribed(std::string_view name, int32_t conn_id) const;
  bool has_connection(int32_t conn_id) const;

  // Stops every service's thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  explicit Server(ServerEnv env);
  void add_service_locked(std::unique_ptr<Service> service);
  void update_retina_flag_locked();
  void subscribe_locked(std::string_view name, const connection::ConnInner& conn, bool on);

  ServerEnv env_;
  mutable std::shared_mutex mu_;
  std::map<int32_t, connection::ConnInner> connections_;
  std::map<std::string, std::unique_ptr<Service>, std::less<>> services_;
  int32_t id_count_ = 0;
};

}  // namespace marivolte::server
