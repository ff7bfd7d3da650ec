// The session loop's side of the peer's video: routing each VideoFrame to its
// display's decoder thread (key frames straight into the channel, delta
// frames through the bounded queue), the first-frame requests of virtual
// displays and privacy mode, and the session's recording switch.
//
// Owned by the session loop and called on its thread only. It owns the
// decoder threads (VideoThreadHandle); dropping the router joins them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/message.hpp"
#include "client/video_thread.hpp"

namespace marivolte::client {

// What the router reads of the peer after login.
struct PeerVideoFacts {
  std::string version;
  std::string platform;
  bool is_installed = false;
  std::string idd_impl;
  bool view_camera = false;
};

class VideoRouterSession : public VideoSession {
 public:
  // A peer option of the session's PeerConfig; empty when absent.
  virtual std::string peer_option(std::string_view key) = 0;
  virtual PeerVideoFacts peer_facts() = 0;
  virtual void push_session_event(std::string_view name, std::vector<std::pair<std::string, std::string>> fields) = 0;
};

// One display as the loop's status tick reads it.
struct DisplayVideoStats {
  int display = 0;
  size_t queue_len = 0;
  size_t queue_capacity = 0;
  std::optional<uint32_t> decode_fps;
  uint32_t decoded = 0;  // since the previous take_stats
  friend bool operator==(const DisplayVideoStats&, const DisplayVideoStats&) = default;
};

class VideoRouter {
 public:
  // A peer has a handful of displays (and cameras); a frame for a display
  // index beyond this is dropped, so a hostile peer cannot make a thread per
  // index.
  static constexpr int kMaxDisplays = 16;
  // Key frames skip the frame queue; past this many waiting for a decoder
  // that fell behind, a new one is dropped (and a fresh one asked for) so a
  // flood of them cannot grow the channel without bound.
  static constexpr size_t kMaxWaitingKeyFrames = 8;

  VideoRouter(std::shared_ptr<VideoRouterSession> session, VideoThreadDeps deps);

  // Routes one frame. Returns the messages the loop sends to the peer before
  // anything else (the first frame's display requests).
  std::vector<kmr::Message> handle_video_frame(kmr::VideoFrame frame);

  // Re-evaluates the recording state from the request and the permission.
  void handle_record_screen();
  // The user's record command.
  void record_screen_command(bool start);

  // Sends Reset to the display's thread, or to every thread.
  void reset_decoder(std::optional<int> display);
  // The window shows another part of a display's picture.
  void convert_again(int display);
  // Outgoing refresh requests: the display's (or every) queued frames are stale.
  void set_discard(std::optional<int> display);
  // The display is gone; its thread is joined.
  void remove_display(int display);

  // Takes (and resets) each display's decoded-frame count.
  std::vector<DisplayVideoStats> take_stats();
  // "4:2:0" or "4:4:4" as the lowest display with a picture reports it.
  std::optional<std::string> chroma_text() const;

  std::map<int, std::unique_ptr<VideoThreadHandle>>& threads() { return threads_; }
  std::optional<variz::CodecFormat> last_codec_format() const { return last_format_; }
  bool recording() const { return recording_; }

 private:
  std::vector<kmr::Message> first_frame_requests();
  // The display's thread, started on its first frame.
  VideoThreadHandle* start_video_thread(int display);

  std::shared_ptr<VideoRouterSession> session_;
  VideoThreadDeps deps_;
  std::map<int, std::unique_ptr<VideoThreadHandle>> threads_;
  bool first_frame_seen_ = false;
  std::optional<variz::CodecFormat> last_format_;
  bool recording_ = false;
};

}  // namespace marivolte::client
