// Service: what the server registry needs of one named publisher (audio,
// display list, clipboard, cursor, a display's or camera's video, a terminal).
//
// The registry owns each service as a std::unique_ptr<Service> keyed by
// name() and drives it only through these slots; what a service publishes and
// how its thread loops belong to the implementation. An implementation is a
// handle to shared state: destroying the registry's box releases the
// registry's reference, the service's own thread may hold another.
//
// Lifecycle: created active with its thread running → subscribers come and go
// → join() stops the thread and waits for it. A joined service is not started
// again; the registry puts a new one in its place when one is needed.
//
// Threading: every slot may be called from any thread (the registry under its
// own lock, connections, the IPC handler); an implementation guards its state
// itself. No slot blocks on the network: on_subscribe only stores the handle,
// and sends to subscribers only push onto their connection's queues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/connection/conn_inner.hpp"

namespace marivolte::server {

class Service {
 public:
  virtual ~Service() = default;

  virtual std::string name() const = 0;
  // Adds a subscriber. A connection id that is already live keeps its
  // existing subscriber and the new handle is dropped.
  virtual void on_subscribe(connection::ConnInner conn) = 0;
  // Removes the subscriber with that connection id; unknown ids are ignored.
  virtual void on_unsubscribe(int32_t conn_id) = 0;
  // True for a live subscriber and for one still waiting for its snapshot.
  virtual bool is_subed(int32_t conn_id) const = 0;
  // Stops the service thread and waits for it to end.
  virtual void join() = 0;
  virtual std::optional<std::string> get_option(std::string_view key) const = 0;
  // Stores the value and returns the previous one.
  virtual std::optional<std::string> set_option(std::string_view key, std::string_view value) = 0;
  // Active and with at least one subscriber (live or waiting).
  virtual bool ok() const = 0;
};

// The prefixes that make a service name a video service: "monitor<N>" for a
// display, "camera<N>" for a camera.
inline constexpr std::string_view kMonitorPrefix = "monitor";
inline constexpr std::string_view kCameraPrefix = "camera";

inline bool is_video_service_name(std::string_view name) {
  return name.starts_with(kMonitorPrefix) || name.starts_with(kCameraPrefix);
}

enum class VideoSource { kMonitor, kCamera };

// "monitor<N>" or "camera<N>".
inline std::string video_service_name(VideoSource s, int64_t index) {
  return std::string(s == VideoSource::kCamera ? kCameraPrefix : kMonitorPrefix) + std::to_string(index);
}

}  // namespace marivolte::server
