#include "client/video_thread.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::client {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::client::video_thread"};

// A peer that streams undecodable frames would write these per frame.
constexpr std::chrono::seconds kFailureLogGap{5};

using VC = kmr::VideoFrame::UnionCase;

const kmr::EncodedVideoFrames* encoded_frames(const kmr::VideoFrame& f) {
  switch (f.union_case()) {
    case VC::kVp9s: return &f.vp9s();
    case VC::kH264s: return &f.h264s();
    case VC::kH265s: return &f.h265s();
    case VC::kVp8s: return &f.vp8s();
    case VC::kAv1s: return &f.av1s();
    default: return nullptr;
  }
}

std::string format_list(const std::vector<variz::CodecFormat>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += variz::codec_format_name(list[i]);
  }
  return out + "]";
}

// Decode timing: the first samples after a start or a codec change are
// skipped (decoder warm-up), then the rate is published every 10 samples
// over a window of at most 30.
class DecodeStats {
 public:
  void add(std::optional<variz::CodecFormat> format, std::chrono::nanoseconds elapsed, VideoShared& shared) {
    if (format != last_format_) {
      last_format_ = format;
      skipped_ = 1;
      counted_ = 0;
      total_ = {};
      return;
    }
    if (skipped_ < 3) {
      ++skipped_;
      return;
    }
    total_ += elapsed;
    ++counted_;
    if (counted_ % 10 == 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(total_).count();
      if (ms >= 1) shared.set_decode_fps(static_cast<uint32_t>(counted_ * 1000 / static_cast<uint64_t>(ms)));
    }
    if (counted_ >= 30) {
      counted_ = 0;
      total_ = {};
    }
  }

 private:
  std::optional<variz::CodecFormat> last_format_;
  uint32_t skipped_ = 0;
  uint64_t counted_ = 0;
  std::chrono::nanoseconds total_{};
};

class DecoderLoop {
 public:
  DecoderLoop(FrameQueue& queue, VideoShared& shared, VideoSession& session, int display, bool camera,
              const VideoThreadDeps& deps)
      : queue_(queue), shared_(shared), session_(session), display_(display), camera_(camera), deps_(deps) {}

  void handle(DecoderMessage msg) {
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, DecoderMessage::QueuedFrame>) {
            auto frame = queue_.pop();
            if (frame && !shared_.discard()) decode(*frame);
          } else if constexpr (std::is_same_v<T, DecoderMessage::VideoFrame>) {
            shared_.set_discard(false);
            decode(m.frame);
          } else if constexpr (std::is_same_v<T, DecoderMessage::Reset>) {
            if (handler_) handler_->reset(std::nullopt);
          } else if constexpr (std::is_same_v<T, DecoderMessage::RecordScreen>) {
            if (handler_) handler_->record_screen(m.start, session_.peer_id(), handler_->display, camera_);
          } else if constexpr (std::is_same_v<T, DecoderMessage::ConvertAgain>) {
            if (handler_) convert_again(*handler_);
          }
        },
        msg.value);
  }

 private:
  void decode(const kmr::VideoFrame& frame) {
    const auto start = deps_.now();
    const auto format = frame_codec_format(frame);
    if (!handler_) {
      handler_.emplace(format.value_or(variz::CodecFormat::Unknown), static_cast<size_t>(display_), deps_.handler);
      bool record = false;
      session_.with_recording_flags([&](bool& request, bool& permission) { record = request && permission; });
      if (record) handler_->record_screen(true, session_.peer_id(), handler_->display, camera_);
    }
    VideoHandler& h = *handler_;
    if (format && *format != h.format()) h.reset(*format);

    if (frame.union_case() != VC::kNone) decode_content(h, frame);

    stats_.add(format, deps_.now() - start, shared_);
    fallback(h);
  }

  // The line through the display's rate gate, on the thread's clock.
  void log_failure(kmr_common::config::LogThrottle& gate, const std::string& text) {
    if (auto n = gate.check(deps_.now())) {
      KMR_LOG_ERROR(logger, "{}", kmr_common::config::with_occurrence_count(text, *n));
    }
  }

  void decode_content(VideoHandler& h, const kmr::VideoFrame& frame) {
    kmr::Chroma chroma = kmr::Chroma::I420;
    // Only what the window shows is converted, at the size it shows it.
    h.rgb.shown = session_.video_ui().shown_part(display_);
    session_.video_ui().lend_buffer(display_, h.rgb);
    auto result = h.decoder().handle_video_frame(frame, h.rgb, &chroma);
    // The facade reports a chroma only with a picture.
    const bool image = result.ok() && *result;

    if (image) {
      h.fail_counter = 0;
    } else if (h.fail_counter != std::numeric_limits<uint64_t>::max()) {
      if (h.fail_counter <= 2 && h.first_frame) {
        KMR_LOG_ERROR(logger, "decode first frame failed");
        h.fail_counter = 3;
      } else {
        ++h.fail_counter;
      }
      log_failure(fail_gate_, "Failed to handle video frame, fail counter: " + std::to_string(h.fail_counter));
    }
    h.first_frame = false;

    if (h.recording()) {
      auto slot = h.recorder_slot();
      std::lock_guard lk(slot->mu);
      if (slot->recorder) (void)slot->recorder->write_frame(frame, h.rgb.source_w, h.rgb.source_h);
    }

    if (!result.ok()) {
      log_failure(error_gate_, "handle video frame error, " + result.error());
      session_.refresh_video(display_);
    } else if (image) {
      shared_.add_decoded();
      session_.video_ui().on_rgba(display_, h.rgb);
    }

    if (image && shared_.chroma() != chroma) shared_.set_chroma(chroma);
  }

  // Frames come only when the peer's screen changes, so a part shown anew
  // (a scroll, a zoom, a resize) is made from the last picture. A burst of
  // changes converts once per new part: the same part again is skipped.
  void convert_again(VideoHandler& h) {
    const auto shown = session_.video_ui().shown_part(display_);
    if (h.rgb.source_w == 0 || shown == h.rgb.shown) return;
    h.rgb.shown = shown;
    session_.video_ui().lend_buffer(display_, h.rgb);
    auto result = h.decoder().convert_again(h.rgb);
    if (!result.ok()) {
      log_failure(error_gate_, "convert video frame again error, " + result.error());
    } else if (*result) {
      session_.video_ui().on_rgba(display_, h.rgb);
    }
  }

  void fallback(VideoHandler& h) {
    const bool valid = h.decoder().valid();
    if (valid && h.fail_counter < 3) return;
    const variz::CodecFormat f = h.format();
    bool marked = false;
    std::string all;
    session_.with_unsupported_decodings([&](std::vector<variz::CodecFormat>& list) {
      if (std::find(list.begin(), list.end(), f) != list.end()) return;
      list.push_back(f);
      marked = true;
      all = format_list(list);
    });
    if (!marked) return;
    KMR_LOG_INFO(logger, "mark {} decoder as unsupported, valid:{}, fail_counter:{}, all unsupported:{}",
                 variz::codec_format_name(f), valid, h.fail_counter, all);
    session_.send(session_.supported_decodings_message());
  }

  FrameQueue& queue_;
  VideoShared& shared_;
  VideoSession& session_;
  int display_;
  bool camera_;
  const VideoThreadDeps& deps_;
  std::optional<VideoHandler> handler_;
  DecodeStats stats_;
  kmr_common::config::LogThrottle fail_gate_{kFailureLogGap};
  kmr_common::config::LogThrottle error_gate_{kFailureLogGap};
};

}  // namespace

std::optional<variz::CodecFormat> frame_codec_format(const kmr::VideoFrame& f) {
  switch (f.union_case()) {
    case VC::kVp9s: return variz::CodecFormat::VP9;
    case VC::kH264s: return variz::CodecFormat::H264;
    case VC::kH265s: return variz::CodecFormat::H265;
    case VC::kVp8s: return variz::CodecFormat::VP8;
    case VC::kAv1s: return variz::CodecFormat::AV1;
    default: return std::nullopt;
  }
}

bool has_key_frame(const kmr::VideoFrame& f) {
  const auto* frames = encoded_frames(f);
  if (!frames) return false;
  return std::any_of(frames->frames.begin(), frames->frames.end(), [](const auto& e) { return e.key; });
}

void video_decoder_loop(DecoderChannel& rx, FrameQueue& queue, VideoShared& shared, VideoSession& session,
                        int display, bool camera, const VideoThreadDeps& deps) {
  DecoderLoop loop(queue, shared, session, display, camera, deps);
  while (auto msg = rx.recv()) loop.handle(std::move(*msg));
  KMR_LOG_INFO(logger, "Video decoder loop exits");
}

kmr_common::Result<std::unique_ptr<VideoThreadHandle>> VideoThreadHandle::start(int display, bool camera,
                                                                               std::shared_ptr<VideoSession> session,
                                                                               VideoThreadDeps deps) {
  std::unique_ptr<VideoThreadHandle> h(new VideoThreadHandle(display));
  h->session_ = std::move(session);
  VideoThreadHandle* raw = h.get();
  try {
    h->thread_ = std::thread([raw, camera, deps = std::move(deps)] {
      video_decoder_loop(raw->channel_, raw->queue_, raw->shared_, *raw->session_, raw->display_, camera, deps);
    });
  } catch (const std::system_error& e) {
    return kmr_common::make_error(std::string("Failed to start the video decoder thread: ") + e.what());
  }
  return h;
}

VideoThreadHandle::~VideoThreadHandle() {
  shared_.set_discard(true);
  channel_.close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace marivolte::client
