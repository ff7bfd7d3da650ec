// Video frame acknowledgement: a video service does not capture its next
// frame before the connections that got the last one have taken it from their
// queues (or 3 s have passed). Connections report fetches; the service waits
// for them after each frame through its VideoFrameController.
//
// FrameAckMaps holds the two maps every video service and connection of the
// process share: per source index, a notifier channel of fetch notices and the
// set of connections the index's current frame went to. The process uses
// FrameAckMaps::global(); tests make their own.
//
// Notices are matched to frames: only ids that the frame went to count, each
// once, and a notice queued before the frame was sent (a late one for an
// earlier frame) is dropped rather than counted.
//
// Threading: report operations run on connection tasks; the controller on its
// service's thread. The maps have independent locks and no operation holds
// both; waiters of one index (a display and a camera service share it) are
// serialised by the notifier's own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "kmr_common/base/result.hpp"
#include "server/services/service_clock.hpp"

namespace marivolte::server::services {

inline constexpr auto kFrameTakenStep = std::chrono::milliseconds(300);
inline constexpr auto kFrameTakenLimit = std::chrono::milliseconds(3000);

struct FetchNotice {
  int32_t conn_id = 0;
  std::optional<SteadyTime> queued;  // when the frame was put on the connection's queue
};

// One index's unbounded channel of notices.
class FrameNotifier {
 public:
  void push(FetchNotice n);
  // Waits at most `timeout` for a notice, then takes every notice queued.
  std::deque<FetchNotice> wait_take(ServiceClock& clock, std::chrono::nanoseconds timeout);

 private:
  std::mutex waiter_;  // one waiter per index at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FetchNotice> queue_;
};

class FrameAckMaps {
 public:
  static FrameAckMaps& global();

  // Creates the index's notifier when missing; entries are never removed.
  void ensure_notifier(uint32_t index);
  std::shared_ptr<FrameNotifier> notifier(uint32_t index) const;

  // A connection took a frame of `index` from its video queue.
  void on_video_frame_fetched(uint32_t index, int32_t conn_id, std::optional<SteadyTime> queued);
  // The peer said it received a frame, or the connection closed (no instant):
  // every index whose current frame went to it is told.
  void on_video_frame_fetched_by_conn(int32_t conn_id, std::optional<SteadyTime> at);

  void set_display_conn_ids(uint32_t index, std::set<int32_t> ids);
  void remove_display_conn_ids(uint32_t index);
  std::optional<std::set<int32_t>> display_conn_ids(uint32_t index) const;

 private:
  mutable std::mutex notifiers_mu_;
  std::map<uint32_t, std::shared_ptr<FrameNotifier>> notifiers_;
  mutable std::mutex ids_mu_;
  std::map<uint32_t, std::set<int32_t>> display_conn_ids_;
};

// One pass's bookkeeping of the frame in flight.
class VideoFrameController {
 public:
  VideoFrameController(FrameAckMaps& maps, uint32_t display_idx) : maps_(&maps), display_idx_(display_idx) {}

  void reset() { send_conn_ids_.clear(); }
  // The frame sent at `sent` went to these connections.
  void set_send(std::set<int32_t> ids, SteadyTime sent);

  // Adds to `fetched` the matching notices that arrive within `timeout`.
  void try_wait_next(std::set<int32_t>& fetched, ServiceClock& clock, std::chrono::nanoseconds timeout);

  // The wait after each frame: steps of 300 ms, at most 3 s, until every
  // connection the frame went to has taken it. `before_step` runs first in each
  // step (the privacy-mode check); its error ends the wait and is returned.
  // The index's entry of display_conn_ids is removed on every way out.
  kmr_common::Status wait_taken(ServiceClock& clock, const std::function<kmr_common::Status()>& before_step);

 private:
  FrameAckMaps* maps_;
  uint32_t display_idx_;
  std::set<int32_t> send_conn_ids_;
  SteadyTime sent_{};
};

}  // namespace marivolte::server::services
