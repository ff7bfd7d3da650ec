#include "server/connection/conn_inner.hpp"

#include <cmath>
#include <limits>

#include "kmr_common/log/log.hpp"

namespace marivolte::server::connection {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

int32_t truncate_saturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace

std::shared_ptr<MessageChannel> make_message_channel(const boost::asio::any_io_executor& ex) {
  return std::make_shared<MessageChannel>(ex, std::numeric_limits<size_t>::max());
}

void drop_queued(MessageChannel& ch) {
  // A closed channel keeps its buffer; reset() clears it and opens the
  // channel again, so it is closed once more at once.
  ch.reset();
  ch.close();
}

bool goes_to_video_queue(const kmr::Message& msg) {
  using C = kmr::Message::UnionCase;
  if (msg.union_case() == C::kVideoFrame) return true;
  return msg.union_case() == C::kMisc && msg.misc().union_case() == kmr::Misc::UnionCase::kSwitchDisplay;
}

void ConnInner::send(SharedMessage msg) const {
  const auto& queue = goes_to_video_queue(*msg) ? video_ : main_;
  if (!queue) return;
  // Counted before the item can be taken, so the count never runs below zero.
  const int64_t n = queued_cost(*msg);
  bytes_->fetch_add(n, std::memory_order_relaxed);
  if (!queue->try_send(boost::system::error_code{}, QueuedMessage{clock_->steady_now(), std::move(msg)})) {
    bytes_->fetch_sub(n, std::memory_order_relaxed);
    KMR_LOG_DEBUG(logger, "#{} queue closed, {}:{}", id_, __FILE__, __LINE__);
  }
}

void ConnInner::taken(const QueuedMessage& item) const {
  if (item.second) bytes_->fetch_sub(queued_cost(*item.second), std::memory_order_relaxed);
}

int64_t queued_cost(const kmr::Message& msg) {
  // A queued record never changes, so taking it counts what sending it did.
  return static_cast<int64_t>(msg.compute_size()) + kQueuedItemCost;
}

bool audio_frame_fresh(SteadyTime queued, SteadyTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - queued) <= kAudioMaxAge;
}

DisplayArea display_area(const kmr::DisplayInfo& d) { return DisplayArea{d.x, d.y, d.width, d.height, d.scale}; }

kmr::CursorPosition scale_cursor_position(const kmr::CursorPosition& pos, const std::optional<DisplayArea>& current) {
  if (!current || !(current->scale > 1.0)) return pos;
  const auto& d = *current;
  if (pos.x < d.x || pos.y < d.y) return pos;
  const double sx = d.scale * (static_cast<double>(pos.x) - static_cast<double>(d.x));
  const double sy = d.scale * (static_cast<double>(pos.y) - static_cast<double>(d.y));
  if (!(sx < static_cast<double>(d.width)) || !(sy < static_cast<double>(d.height))) return pos;
  kmr::CursorPosition out = pos;
  out.x = truncate_saturating(static_cast<double>(d.x) + static_cast<double>(truncate_saturating(sx)));
  out.y = truncate_saturating(static_cast<double>(d.y) + static_cast<double>(truncate_saturating(sy)));
  return out;
}

}  // namespace marivolte::server::connection
