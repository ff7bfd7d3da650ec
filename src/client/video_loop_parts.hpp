// The video, cursor and screenshot parts as the session loop composes them
// (LoopParts): thin adapters over VideoRouter, CursorHandler and the
// session's ScreenshotSlot. Called on the loop's thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/cursor_messages.hpp"
#include "client/io_loop.hpp"
#include "client/screenshot.hpp"
#include "client/video_router.hpp"

namespace marivolte::client {

class LoopVideoPart final : public LoopVideo {
 public:
  LoopVideoPart(std::shared_ptr<VideoRouterSession> session, VideoThreadDeps deps)
      : router_(std::move(session), std::move(deps)) {}
  std::vector<kmr::Message> handle_video_frame(kmr::VideoFrame frame) override {
    return router_.handle_video_frame(std::move(frame));
  }
  std::vector<VideoDisplayStats> take_stats() override;
  void set_discard(std::optional<int32_t> display) override { router_.set_discard(display); }
  void reset_decoder(std::optional<int32_t> display) override { router_.reset_decoder(display); }
  void convert_again(int32_t display) override { router_.convert_again(display); }
  void record_screen(bool start) override { router_.record_screen_command(start); }
  void recording_permission_changed() override { router_.handle_record_screen(); }
  std::optional<std::string> chroma() override { return router_.chroma_text(); }
  VideoRouter& router() { return router_; }

 private:
  VideoRouter router_;
};

class LoopCursorPart final : public PeerMessagePart {
 public:
  // peer_version: the peer's version text as the login configuration holds it.
  LoopCursorPart(CursorUi& ui, CursorCache& cache, std::function<std::string()> peer_version)
      : handler_(ui, cache), peer_version_(std::move(peer_version)) {}
  boost::asio::awaitable<void> on_peer_message(const kmr::Message& msg, kmr_common::Stream& peer) override;

 private:
  CursorHandler handler_;
  std::function<std::string()> peer_version_;
};

class LoopScreenshotPart final : public PeerMessagePart {
 public:
  // notify_ui(sid, msg): the answer's sid names the UI session that asked.
  LoopScreenshotPart(ScreenshotSlot& slot, std::function<void(const std::string& sid, const std::string& msg)> notify_ui)
      : slot_(slot), notify_ui_(std::move(notify_ui)) {}
  boost::asio::awaitable<void> on_peer_message(const kmr::Message& msg, kmr_common::Stream& peer) override;

 private:
  ScreenshotSlot& slot_;
  std::function<void(const std::string&, const std::string&)> notify_ui_;
};

}  // namespace marivolte::client
