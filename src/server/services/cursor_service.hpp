// The pointer services: "mouse_cursor" sends the system cursor's image when it
// changes (in full once per connection, its id afterwards) and "mouse_pos"
// sends the pointer position when it moves, except to the peer moving it.
//
// CursorCache keeps every image sent, by id, for peers that ask for one
// later; it is emptied past 32 MiB of compressed images and when the shape
// service loses its last subscriber, which also releases the keys peers hold.
// CursorTracking samples the pointer every 33 ms on its own thread from the
// first remote-desktop subscription until none is left; while stopped the
// position is unknown and "mouse_pos" sends nothing.
//
// Threading: each service runs on its template thread, tracking on a third;
// the cache and the tracked position have their own locks, never nested.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/cursor.hpp"
#include "server/services/service_tmpl.hpp"

namespace marivolte::server::services {

inline constexpr auto kCursorPeriod = std::chrono::milliseconds(33);
inline constexpr uint64_t kCursorCacheLimit = 0x2000000;
// A peer's own pointer moves are not echoed back within this time.
inline constexpr int64_t kOwnMoveMs = 300;

class CursorCache {
 public:
  static CursorCache& global();
  // A message that is not cursor_data comes back as it is; an id already
  // cached gives the cached message, else msg is cached.
  SharedMessage cache(const SharedMessage& msg);
  SharedMessage get(uint64_t id) const;
  void clear();
  uint64_t bytes() const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, SharedMessage> entries_;
  uint64_t bytes_ = 0;
};

// Answers a peer's request_cursor_data.
SharedMessage get_cached_cursor_data(uint64_t id);

class CursorTracking {
 public:
  using Locate = std::function<kmr_common::Result<platform::PointerLocation>()>;
  // locate: null opens the platform's pointer source on the thread.
  explicit CursorTracking(Locate locate = {}, ServiceClock& clock = real_service_clock());
  ~CursorTracking();
  CursorTracking(const CursorTracking&) = delete;
  CursorTracking& operator=(const CursorTracking&) = delete;

  static CursorTracking& global();

  // Starts the thread when it is not running; whether it started it.
  bool start();
  // Stops it when no remote-desktop connection is left.
  void stop_if_idle(size_t remote_desktop_connections);
  bool running() const { return running_.load(); }
  // The latest position and when it changed; none while unknown.
  std::optional<platform::PointerLocation> latest() const;

 private:
  void loop();

  Locate locate_;
  ServiceClock& clock_;
  std::atomic<bool> running_{false};
  mutable std::mutex mu_;  // latest_
  std::optional<platform::PointerLocation> latest_;
  std::mutex thread_mu_;  // thread_; never held with mu_
  std::thread thread_;
};

struct CursorShapeDeps {
  std::shared_ptr<platform::CursorSource> source;
  CursorCache* cache = nullptr;          // null: the global cache
  std::function<void()> release_held_keys;  // the last viewer left
};
kmr_common::Result<CursorService> new_cursor_shape_service(CursorShapeDeps deps, ServiceClock& clock = real_service_clock());

struct CursorPosDeps {
  CursorTracking* tracking = nullptr;  // null: the global tracking
  // The connection that moved the pointer last and when (wall ms); none yet.
  std::function<std::pair<int64_t, int32_t>()> latest_input;
  std::function<int64_t()> wall_ms;  // null: the system clock
};
kmr_common::Result<ConnService> new_cursor_pos_service(CursorPosDeps deps, ServiceClock& clock = real_service_clock());

// The production services over the platform's pointer source.
kmr_common::Result<std::unique_ptr<Service>> make_cursor_shape_service(std::function<void()> release_held_keys);
kmr_common::Result<std::unique_ptr<Service>> make_cursor_pos_service(std::function<std::pair<int64_t, int32_t>()> latest_input);

}  // namespace marivolte::server::services
