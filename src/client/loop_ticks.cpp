// IoLoop's ticks: the one-second status tick (dead and stalled peers, speed,
// the frame rate the peer encodes at, refreshes for a decoder that falls
// behind) and the upload-job tick. The rest of the loop is in io_loop.cpp.
#include <algorithm>

#include "client/io_loop.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/webrtc/webrtc_stream.hpp"

namespace marivolte::client {

namespace asio = boost::asio;
using kmr_common::Stream;
using namespace std::chrono_literals;

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::client::io_loop"};
}  // namespace

std::optional<uint32_t> fps_control(std::optional<uint32_t> custom_fps, bool direct, std::optional<uint32_t> last_auto,
                                    std::vector<FpsDisplay*>& displays) {
  const uint32_t max_fps =
      custom_fps && *custom_fps >= kMinCustomFps && *custom_fps <= kMaxCustomFps ? *custom_fps : kDefaultMaxFps;
  std::optional<uint32_t> decode_fps;
  size_t max_queue = 0;
  for (const FpsDisplay* d : displays) {
    max_queue = std::max(max_queue, d->queue_len);
    if (d->idle_ticks < kIdleTicksLimit && d->decode_fps) {
      decode_fps = decode_fps ? std::min(*decode_fps, *d->decode_fps) : *d->decode_fps;
    }
  }
  if (!decode_fps) return std::nullopt;
  const uint32_t target = std::min(direct ? *decode_fps * 9 / 10 : *decode_fps * 4 / 5, max_fps);
  const uint32_t current = last_auto.value_or(max_fps);
  bool lower = false, raise = false;
  for (FpsDisplay* d : displays) {
    if (d->idle_ticks > kIdleTicksLimit || !d->decode_fps) continue;
    const size_t q = d->queue_len;
    const uint32_t f = *d->decode_fps;
    if ((q > 1 && current > target) || q > std::max<size_t>(f / 2, 1)) {
      lower = true;
      d->stable_ticks = 0;
    } else if (q > 1) {
      d->stable_ticks = 0;
    } else {
      ++d->stable_ticks;
      if (d->stable_ticks >= kStableTicksToRaise && current + 3 <= target) raise = true;
    }
  }
  std::optional<uint32_t> rate;
  if (lower) {
    rate = !displays.empty() && max_queue > target ? target / 2 : target;
  } else if (raise || !last_auto) {
    rate = target;
  }
  if (!rate) return std::nullopt;
  if (*rate == 0) rate = 1;
  if (last_auto && *last_auto == *rate) return std::nullopt;
  return rate;
}

asio::awaitable<IoLoop::TickResult> IoLoop::job_tick(Stream& peer) {
  if (now() - last_receive_ >= kPeerSilenceLimit) {
    session_->msgbox("error", "Connection Error", "Timeout", "");
    co_return TickResult::kEnd;
  }
  if (parts_.files && parts_.files->has_uploads()) {
    auto s = co_await parts_.files->upload_step(peer);
    if (!s.ok()) {
      session_->msgbox("error", "Connection Error", s.error(), "");
      co_return TickResult::kEnd;
    }
    parts_.files->update_jobs_status();
    job_fast_ = parts_.files->has_uploads();
  } else {
    job_fast_ = false;
  }
  co_return TickResult::kGoOn;
}

asio::awaitable<IoLoop::TickResult> IoLoop::status_tick(Stream& peer) {
  const Instant t = now();
  if (session_->is_restarting_remote_device() && std::chrono::floor<std::chrono::seconds>(t - last_receive_) > kRestartSilenceLimit) {
    session_->msgbox("restarting-show", "Restarting remote device", "Connection in progress. Please wait.", "");
    co_return TickResult::kEnd;
  }
  if (peer_stopped(peer, t)) {
    stalled_ = true;
    KMR_LOG_INFO(logger, "Peer stopped answering, reconnecting");
    session_->msgbox("restarting-show", "Connecting...", "Connection in progress. Please wait.", "");
    co_return TickResult::kEnd;
  }
  if (t - speed_instant_ < kStatusPeriod) co_return TickResult::kGoOn;
  const uint64_t elapsed =
      std::max<uint64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(t - speed_instant_).count());
  speed_instant_ = t;
  const uint64_t bytes = data_count_.exchange(0);
  QualityStatus q;
  std::map<int32_t, int32_t> fps_map;
  q.speed = fmt::format("{:.2f}kB/s", static_cast<float>(bytes * 1000 / elapsed) / 1024.0f);

  std::vector<VideoDisplayStats> stats;
  if (parts_.video) stats = parts_.video->take_stats();
  for (const auto& s : stats) {
    const auto fps = static_cast<int32_t>(static_cast<uint64_t>(s.decoded) * 1000 / elapsed);
    fps_map[s.display] = fps;
    auto& d = displays_[s.display];
    d.fps.idle_ticks = fps != 0 ? 0 : d.fps.idle_ticks + 1;
    d.fps.decode_fps = s.decode_fps;
    d.fps.queue_len = s.queue_len;
  }
  std::erase_if(displays_, [&](const auto& kv) {
    return std::none_of(stats.begin(), stats.end(), [&](const auto& s) { return s.display == kv.first; });
  });

  bool any_active = false, all_measured = true;
  std::optional<uint32_t> decode_fps;
  for (const auto& [index, d] : displays_) {
    if (d.fps.idle_ticks >= kIdleTicksLimit) continue;
    any_active = true;
    if (!d.fps.decode_fps) {
      all_measured = false;
    } else {
      decode_fps = decode_fps ? std::min(*decode_fps, *d.fps.decode_fps) : *d.fps.decode_fps;
    }
  }
  if (any_active && all_measured) {
    std::vector<FpsDisplay*> views;
    for (auto& [index, d] : displays_) views.push_back(&d.fps);
    if (auto rate = fps_control(session_->custom_fps(), direct_, last_auto_fps_, views)) {
      kmr::Misc misc;
      misc.mut_option().custom_fps = static_cast<int32_t>(*rate);
      co_await send(peer, misc_message(std::move(misc)));
      KMR_LOG_INFO(logger, "Set fps to {}", *rate);
      last_auto_fps_ = *rate;
    }
    // Delay refresh.
    for (const auto& s : stats) {
      auto& d = displays_[s.display];
      const size_t threshold = std::min<size_t>(*decode_fps, s.queue_capacity / 2);
      if (d.refreshes >= kMaxDelayRefreshes || s.queue_len <= threshold) continue;
      if (d.refreshes == 0 || (d.last_refresh && t - *d.last_refresh >= kDelayRefreshGap)) {
        session_->refresh_video(s.display);
        KMR_LOG_INFO(logger, "Refresh display {} to reduce delay", s.display);
        ++d.refreshes;
        d.last_refresh = t;
      }
    }
  }
  q.codec_format = codec_format_;
  q.chroma = parts_.video ? parts_.video->chroma().value_or("-") : std::string("-");
  q.delay = std::exchange(probe_quality_.delay, std::nullopt);
  q.target_bitrate = std::exchange(probe_quality_.target_bitrate, std::nullopt);
  session_->update_display_fps(fps_map);
  session_->update_quality_status(q);
  co_return TickResult::kGoOn;
}

// A WebRTC data channel that is open but brings no bytes, or a KCP
// connection that hears nothing (not even keep-alive answers): the path is
// dead while the stream still looks open, so the 30 s silence would be slow.
bool IoLoop::peer_stopped(Stream& peer, Instant t) {
  bool stopped = false;
  if (auto* rtc = peer.webrtc()) {
    const uint64_t bytes = rtc->received_bytes();
    const bool unchanged = bytes == webrtc_bytes_;
    webrtc_bytes_ = bytes;
    if (unchanged && rtc->data_channel_ready()) {
      if (!stall_start_) stall_start_ = t;
      stopped = std::chrono::floor<std::chrono::seconds>(t - *stall_start_) > kWebRtcStallLimit;
    } else {
      stall_start_.reset();
    }
  }
  if (kcp_) {
    const auto silent = kcp_->since_last_packet();
    if (silent && std::chrono::floor<std::chrono::seconds>(*silent) > kKcpSilenceLimit) stopped = true;
  }
  return stopped;
}

}  // namespace marivolte::client
