#include "client/video_router.hpp"

#include <algorithm>
#include <charconv>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/misc_rules.hpp"
#include "protocol/version.hpp"
#include "common/session_events.hpp"

namespace marivolte::client {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::client::io_loop"};

using protocol::misc_message;

std::optional<int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

VideoRouter::VideoRouter(std::shared_ptr<VideoRouterSession> session, VideoThreadDeps deps)
    : session_(std::move(session)), deps_(std::move(deps)) {}

std::vector<kmr::Message> VideoRouter::first_frame_requests() {
  std::vector<kmr::Message> out;
  const PeerVideoFacts peer = session_->peer_facts();
  if (peer.view_camera) return out;
  const bool virtual_display = peer.is_installed && peer.platform == "Windows" &&
                               (peer.idd_impl == "veltrano_idd" || peer.idd_impl == "amyuni_idd");
  if (virtual_display) {
    const std::string displays = session_->peer_option("virtual-display");
    std::string_view rest = displays;
    while (true) {
      const size_t comma = rest.find(',');
      if (auto d = parse_i32(rest.substr(0, comma))) {
        kmr::ToggleVirtualDisplay t;
        t.display = *d;
        t.on = true;
        kmr::Misc misc;
        misc.set_toggle_virtual_display(std::move(t));
        out.push_back(misc_message(std::move(misc)));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (protocol::version_at_least(peer.version, protocol::kVersionPerDisplayRequests) &&
      session_->peer_option("privacy-mode") == "Y") {
    std::string impl = session_->peer_option("privacy-mode-impl-key");
    if (impl != "privacy_mode_impl_virtual_display" || virtual_display) {
      kmr::TogglePrivacyMode t;
      t.impl_key = std::move(impl);
      t.on = true;
      kmr::Misc misc;
      misc.set_toggle_privacy_mode(std::move(t));
      out.push_back(misc_message(std::move(misc)));
    }
  }
  return out;
}

VideoThreadHandle* VideoRouter::start_video_thread(int display) {
  if (auto it = threads_.find(display); it != threads_.end()) return it->second.get();
  auto started = VideoThreadHandle::start(display, session_->peer_facts().view_camera, session_, deps_);
  if (!started.ok()) {
    KMR_LOG_WARN(logger, "{}", started.error());
    return nullptr;
  }
  VideoThreadHandle* h = started->get();
  const bool first = threads_.empty();
  threads_.emplace(display, std::move(started).value());
  if (first) {
    constexpr std::string_view kAutoRecord = "allow-auto-record-outgoing";
    const bool auto_record = deps_.handler.local_option &&
                             kmr_common::config::option2bool(kAutoRecord, deps_.handler.local_option(kAutoRecord));
    session_->with_recording_flags([&](bool& request, bool&) { request = auto_record; });
    handle_record_screen();
  }
  return h;
}

std::vector<kmr::Message> VideoRouter::handle_video_frame(kmr::VideoFrame frame) {
  std::vector<kmr::Message> out;
  if (!first_frame_seen_) {
    first_frame_seen_ = true;
    KMR_LOG_INFO(logger, "Received first video frame");
    out = first_frame_requests();
  }
  last_format_ = frame_codec_format(frame);
  const int display = frame.display;
  if (display < 0 || display >= kMaxDisplays) {
    KMR_LOG_DEBUG(logger, "video frame for display {} dropped: beyond {} displays", display, kMaxDisplays);
    return out;
  }
  VideoThreadHandle* h = start_video_thread(display);
  if (!h) return out;
  if (has_key_frame(frame)) {
    // The other waiting messages are about one queued-frame notice per queued frame.
    const size_t waiting = h->waiting_messages();
    if (waiting - std::min(waiting, h->queue().size()) >= kMaxWaitingKeyFrames) {
      KMR_LOG_DEBUG(logger, "key frame for display {} dropped: its decoder is behind", display);
      session_->refresh_video(display);
    } else {
      h->send(DecoderMessage{DecoderMessage::VideoFrame{std::move(frame)}});
    }
    return out;
  }
  if (h->queue().force_push(std::move(frame))) {
    // The oldest waiting frame is lost: the decoder needs a new key frame.
    session_->refresh_video(display);
  } else {
    h->send(DecoderMessage{DecoderMessage::QueuedFrame{}});
  }
  return out;
}

void VideoRouter::handle_record_screen() {
  bool state = false;
  session_->with_recording_flags([&](bool& request, bool& permission) {
    if (!permission) request = false;
    state = request && permission;
  });
  if (state == recording_) return;
  recording_ = state;
  KMR_LOG_INFO(logger, "record screen start: {}", state);
  for (auto& [display, h] : threads_) h->send(DecoderMessage{DecoderMessage::RecordScreen{state}});
  session_->push_session_event(session_events::record_status, {{"start", state ? "true" : "false"}});
  kmr::Misc misc;
  misc.set_client_record_status(state);
  session_->send(misc_message(std::move(misc)));
}

void VideoRouter::record_screen_command(bool start) {
  session_->with_recording_flags([&](bool& request, bool&) { request = start; });
  handle_record_screen();
}

void VideoRouter::reset_decoder(std::optional<int> display) {
  for (auto& [d, h] : threads_) {
    if (!display || *display == d) h->send(DecoderMessage{DecoderMessage::Reset{}});
  }
}

void VideoRouter::convert_again(int display) {
  if (auto it = threads_.find(display); it != threads_.end()) it->second->send(DecoderMessage{DecoderMessage::ConvertAgain{}});
}

void VideoRouter::set_discard(std::optional<int> display) {
  for (auto& [d, h] : threads_) {
    if (!display || *display == d) h->shared().set_discard(true);
  }
}

void VideoRouter::remove_display(int display) { threads_.erase(display); }

std::vector<DisplayVideoStats> VideoRouter::take_stats() {
  std::vector<DisplayVideoStats> out;
  for (auto& [d, h] : threads_) {
    out.push_back({d, h->queue().size(), FrameQueue::capacity(), h->shared().decode_fps(),
                   h->shared().take_decoded_count()});
  }
  return out;
}

std::optional<std::string> VideoRouter::chroma_text() const {
  for (const auto& [d, h] : threads_) {
    if (auto c = h->shared().chroma()) return *c == kmr::Chroma::I444 ? "4:4:4" : "4:2:0";
  }
  return std::nullopt;
}

}  // namespace marivolte::client
