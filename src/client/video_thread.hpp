// One remote display's decoder thread: `video_decoder_loop` takes the
// display's DecoderMessages, decodes its frames with a VideoHandler, counts
// failures until the codec is reported unsupported to the peer, records when
// asked, measures its decode rate and hands each picture to the UI.
//
// VideoThreadHandle owns the thread: the session loop starts one per display
// on the display's first frame and keeps it in its map; dropping the handle
// sets the discard flag, closes the channel and joins the thread (which ends
// after the frame it is decoding, if any). The thread reaches its session
// only through VideoSession, whose calls must not block (they queue).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/message.hpp"
#include "client/video_channel.hpp"
#include "client/video_handler.hpp"
#include "client/video_ui.hpp"
#include "kmr_common/base/result.hpp"
#include "variz/common/codec_base.hpp"

namespace marivolte::client {

// What the video code needs of its session (the session object implements
// it over its LoginConfigHandler, UI handler and command channel).
class VideoSession {
 public:
  virtual ~VideoSession() = default;
  // Queues a request that the peer sends a fresh picture of the display.
  virtual void refresh_video(int display) = 0;
  // Queues a message for the peer through the session loop.
  virtual void send(kmr::Message msg) = 0;
  virtual std::string peer_id() = 0;
  // Runs `f` on the recording request and permission under the login
  // configuration's write lock.
  virtual void with_recording_flags(const std::function<void(bool& request, bool& permission)>& f) = 0;
  // Runs `f` on the list of decodings marked unsupported under the same lock.
  virtual void with_unsupported_decodings(const std::function<void(std::vector<variz::CodecFormat>&)>& f) = 0;
  // The option message announcing this side's decodings without the marked ones.
  virtual kmr::Message supported_decodings_message() = 0;
  virtual SessionVideoUi& video_ui() = 0;
};

// The codec a frame is encoded with; none for rgb, yuv and an empty frame.
std::optional<variz::CodecFormat> frame_codec_format(const kmr::VideoFrame& frame);
// Any EncodedVideoFrame of an encoded frame is a key frame.
bool has_key_frame(const kmr::VideoFrame& frame);

// The values a decoder thread shares with the session loop.
class VideoShared {
 public:
  void add_decoded() { decoded_.fetch_add(1); }
  // The loop takes and resets the count once per status tick.
  uint32_t take_decoded_count() { return decoded_.exchange(0); }

  std::optional<uint32_t> decode_fps() const {
    std::lock_guard lk(mu_);
    return fps_;
  }
  void set_decode_fps(uint32_t fps) {
    std::lock_guard lk(mu_);
    fps_ = fps;
  }
  std::optional<kmr::Chroma> chroma() const {
    std::lock_guard lk(mu_);
    return chroma_;
  }
  void set_chroma(kmr::Chroma c) {
    std::lock_guard lk(mu_);
    chroma_ = c;
  }
  bool discard() const { return discard_.load(); }
  void set_discard(bool on) { discard_.store(on); }

 private:
  std::atomic<uint32_t> decoded_{0};
  std::atomic<bool> discard_{false};
  mutable std::mutex mu_;
  std::optional<uint32_t> fps_;
  std::optional<kmr::Chroma> chroma_;
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct VideoThreadDeps {
  VideoHandlerDeps handler = VideoHandlerDeps::process_defaults();
  // The decode-time clock (tests move it by hand).
  SteadyNow now = [] { return std::chrono::steady_clock::now(); };
};

// The thread body; returns when the channel closes.
void video_decoder_loop(DecoderChannel& rx, FrameQueue& queue, VideoShared& shared, VideoSession& session,
                        int display, bool camera, const VideoThreadDeps& deps);

class VideoThreadHandle {
 public:
  static kmr_common::Result<std::unique_ptr<VideoThreadHandle>> start(int display, bool camera,
                                                                      std::shared_ptr<VideoSession> session,
                                                                      VideoThreadDeps deps);
  ~VideoThreadHandle();
  VideoThreadHandle(const VideoThreadHandle&) = delete;
  VideoThreadHandle& operator=(const VideoThreadHandle&) = delete;

  // False when the thread has gone.
  bool send(DecoderMessage msg) { return channel_.send(std::move(msg)); }
  size_t waiting_messages() const { return channel_.size(); }
  FrameQueue& queue() { return queue_; }
  VideoShared& shared() { return shared_; }
  int display() const { return display_; }

  // The session loop's own bookkeeping of this display (status tick).
  uint32_t idle_ticks = 0;
  uint32_t stable_ticks = 0;
  uint32_t refresh_count = 0;
  std::optional<std::chrono::steady_clock::time_point> last_refresh;

 private:
  explicit VideoThreadHandle(int display) : display_(display) {}

  int display_;
  DecoderChannel channel_;
  FrameQueue queue_;
  VideoShared shared_;
  std::shared_ptr<VideoSession> session_;
  std::thread thread_;
};

}  // namespace marivolte::client
