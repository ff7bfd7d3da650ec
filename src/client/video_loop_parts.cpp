#include "client/video_loop_parts.hpp"

namespace marivolte::client {

std::vector<VideoDisplayStats> LoopVideoPart::take_stats() {
  std::vector<VideoDisplayStats> out;
  for (const auto& s : router_.take_stats()) {
    VideoDisplayStats v;
    v.display = s.display;
    v.queue_len = s.queue_len;
    v.queue_capacity = s.queue_capacity;
    v.decode_fps = s.decode_fps;
    v.decoded = s.decoded;
    out.push_back(v);
  }
  return out;
}

boost::asio::awaitable<void> LoopCursorPart::on_peer_message(const kmr::Message& msg, kmr_common::Stream&) {
  handler_.set_peer_version(peer_version_());
  handler_.handle_message(msg);
  co_return;
}

boost::asio::awaitable<void> LoopScreenshotPart::on_peer_message(const kmr::Message& msg, kmr_common::Stream&) {
  if (msg.has_screenshot_response()) {
    const auto& r = msg.screenshot_response();
    handle_screenshot_response(slot_, r, [&](const std::string& m) { notify_ui_(r.sid, m); });
  }
  co_return;
}

}  // namespace marivolte::client
