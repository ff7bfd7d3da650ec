#include "server/services/frame_ack.hpp"

#include <vector>

#include "kmr_common/log/log.hpp"

namespace marivolte::server::services {

static const kmr_common::log::Logger logger{"vuzadozedid::server::video_service"};

void FrameNotifier::push(FetchNotice n) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(n);
  }
  cv_.notify_all();
}

std::deque<FetchNotice> FrameNotifier::wait_take(ServiceClock& clock, std::chrono::nanoseconds timeout) {
  std::lock_guard one_waiter(waiter_);
  std::unique_lock lk(mu_);
  clock.wait_for(cv_, lk, timeout, [this] { return !queue_.empty(); });
  return std::exchange(queue_, {});
}

FrameAckMaps& FrameAckMaps::global() {
  static FrameAckMaps maps;
  return maps;
}

void FrameAckMaps::ensure_notifier(uint32_t index) {
  std::lock_guard lk(notifiers_mu_);
  auto& n = notifiers_[index];
  if (!n) n = std::make_shared<FrameNotifier>();
}

std::shared_ptr<FrameNotifier> FrameAckMaps::notifier(uint32_t index) const {
  std::lock_guard lk(notifiers_mu_);
  auto it = notifiers_.find(index);
  return it == notifiers_.end() ? nullptr : it->second;
}

void FrameAckMaps::on_video_frame_fetched(uint32_t index, int32_t conn_id, std::optional<SteadyTime> queued) {
  if (auto n = notifier(index)) n->push({conn_id, queued});
}

void FrameAckMaps::on_video_frame_fetched_by_conn(int32_t conn_id, std::optional<SteadyTime> at) {
  std::vector<uint32_t> indexes;
  {
    std::lock_guard lk(ids_mu_);
    for (const auto& [index, ids] : display_conn_ids_) {
      if (ids.contains(conn_id)) indexes.push_back(index);
    }
  }
  for (uint32_t index : indexes) on_video_frame_fetched(index, conn_id, at);
}

void FrameAckMaps::set_display_conn_ids(uint32_t index, std::set<int32_t> ids) {
  std::lock_guard lk(ids_mu_);
  display_conn_ids_[index] = std::move(ids);
}

void FrameAckMaps::remove_display_conn_ids(uint32_t index) {
  std::lock_guard lk(ids_mu_);
  display_conn_ids_.erase(index);
}

std::optional<std::set<int32_t>> FrameAckMaps::display_conn_ids(uint32_t index) const {
  std::lock_guard lk(ids_mu_);
  auto it = display_conn_ids_.find(index);
  if (it == display_conn_ids_.end()) return std::nullopt;
  return it->second;
}

void VideoFrameController::set_send(std::set<int32_t> ids, SteadyTime sent) {
  if (ids.empty()) return;
  send_conn_ids_ = std::move(ids);
  sent_ = sent;
  maps_->set_display_conn_ids(display_idx_, send_conn_ids_);
}

void VideoFrameController::try_wait_next(std::set<int32_t>& fetched, ServiceClock& clock,
                                         std::chrono::nanoseconds timeout) {
  if (send_conn_ids_.empty()) return;
  auto n = maps_->notifier(display_idx_);
  if (!n) return;
  const SteadyTime now = clock.now();
  for (const FetchNotice& notice : n->wait_take(clock, timeout)) {
    if (notice.queued) {
      KMR_LOG_TRACE(logger, "Channel recv latency: {}",
                    std::chrono::duration<float>(now - *notice.queued).count());
      if (*notice.queued < sent_) continue;  // taken for an earlier frame
    }
    if (send_conn_ids_.contains(notice.conn_id)) fetched.insert(notice.conn_id);
  }
}

kmr_common::Status VideoFrameController::wait_taken(ServiceClock& clock,
                                                    const std::function<kmr_common::Status()>& before_step) {
  struct RemoveEntry {
    FrameAckMaps* maps;
    uint32_t index;
    ~RemoveEntry() { maps->remove_display_conn_ids(index); }
  } remove{maps_, display_idx_};
  if (send_conn_ids_.empty()) return kmr_common::ok_status();
  std::set<int32_t> fetched;
  const SteadyTime began = clock.now();
  while (clock.now() - began < kFrameTakenLimit) {
    if (before_step) KMR_TRY(before_step());
    try_wait_next(fetched, clock, kFrameTakenStep);
    if (fetched.size() >= send_conn_ids_.size()) break;
  }
  return kmr_common::ok_status();
}

}  // namespace marivolte::server::services
