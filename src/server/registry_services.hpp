// The registry as a connection task sees it: subscriptions, the display
// list and the video services a logged-in peer asks for, screenshots and
// resolution changes.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "server/connection/connection.hpp"
#include "server/server.hpp"

namespace marivolte::server {

class RegistryServices final : public connection::ConnectionServer {
 public:
  // What the video layer offers; members left empty make that part a no-op.
  struct Env {
    // The display records a peer gets at login.
    std::function<kmr_common::Result<std::vector<kmr::DisplayInfo>>()> displays;
    // A connection sent a video frame of the display, queued at the time given.
    std::function<void(int32_t display, int32_t conn_id, connection::SteadyTime queued)> frame_fetched;
    std::function<void(int32_t conn_id, std::optional<connection::SteadyTime> at)> frame_fetched_by_conn;
    std::function<void(int32_t conn_id, std::optional<kmr::SupportedDecoding> decoding)> report_decoding;
    // The display service's cached list, or the cameras'.
    std::function<std::vector<kmr::DisplayInfo>(bool camera)> cached_sources;
    std::function<void(VideoSource source, uint32_t index, int32_t conn_id, std::string sid,
                       std::shared_ptr<connection::MessageChannel> tx)>
        take_screenshot;
    std::function<std::optional<kmr::Message>(bool camera, int32_t index)> display_switch_notice;
    std::function<kmr_common::Status(int32_t index, int32_t width, int32_t height)> change_resolution;
    std::function<std::optional<kmr::SupportedEncoding>()> supported_encoding;
    std::function<std::optional<kmr::SupportedEncoding>()> usable_encoding;
  };
  RegistryServices(std::shared_ptr<Server> server, Env env);

  void subscribe(std::string_view service, const connection::ConnInner& inner, bool on) override;
  void close_connections(const connection::ConnInner& inner) override;
  kmr_common::Result<std::vector<kmr::DisplayInfo>> displays() override;
  void subscribe_display(const connection::ConnInner& inner, const std::vector<std::string>& no_permission,
                         int32_t display) override;
  void on_video_frame_fetched(int32_t display, int32_t conn_id, connection::SteadyTime queued) override;
  void on_video_frame_fetched_by_conn(int32_t conn_id, std::optional<connection::SteadyTime> at) override;
  void report_decoding(int32_t conn_id, std::optional<kmr::SupportedDecoding> decoding) override;

  std::vector<kmr::DisplayInfo> cached_sources(bool camera) override;
  void add_video_service(bool camera, int32_t index) override;
  void subscribe_camera(const connection::ConnInner& inner) override;
  void switch_video_source(const connection::ConnInner& inner, bool camera, int32_t from, int32_t to,
                           bool drop_from) override;
  void select_video_sources(const connection::ConnInner& inner, bool camera, const std::vector<int32_t>& indices,
                            bool subscribe_listed, bool unsubscribe_others) override;
  size_t subscribed_displays(int32_t conn_id) override;
  void refresh_video(std::optional<std::pair<bool, int32_t>> source) override;
  void take_screenshot(bool camera, int32_t index, int32_t conn_id, std::string sid,
                       std::shared_ptr<connection::MessageChannel> tx) override;
  std::optional<kmr::Message> display_switch_notice(bool camera, int32_t index) override;
  kmr_common::Status change_resolution(int32_t index, int32_t width, int32_t height) override;
  std::optional<kmr::SupportedEncoding> supported_encoding() override;
  std::optional<kmr::SupportedEncoding> usable_encoding() override;

 private:
  std::shared_ptr<Server> server_;
  Env env_;
};

}  // namespace marivolte::server
