// The registry as a connection task sees it: subscriptions, the display
// list and the video services a logged-in peer asks for.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "server/connection/connection.hpp"
#include "server/server.hpp"

namespace marivolte::server {

class RegistryServices final : public connection::ConnectionServer {
 public:
  struct Env {
    // The display records a peer gets at login.
    std::function<kmr_common::Result<std::vector<kmr::DisplayInfo>>()> displays;
    // A connection sent a video frame of the display, queued at the time given.
    std::function<void(int32_t display, int32_t conn_id, connection::SteadyTime queued)> frame_fetched;
    // Writes a peer's clipboard records to the local clipboard.
    std::function<void(std::vector<kmr::Clipboard>)> write_clipboard;
  };
  RegistryServices(std::shared_ptr<Server> server, Env env);

  void subscribe(std::string_view service, const connection::ConnInner& inner, bool on) override;
  void close_connections(const connection::ConnInner& inner) override;
  kmr_common::Result<std::vector<kmr::DisplayInfo>> displays() override;
  void subscribe_display(const connection::ConnInner& inner, const std::vector<std::string>& no_permission,
                         int32_t display) override;
  void on_video_frame_fetched(int32_t display, int32_t conn_id, connection::SteadyTime queued) override;
  void write_clipboard(std::vector<kmr::Clipboard> records) override;

 private:
  std::shared_ptr<Server> server_;
  Env env_;
};

}  // namespace marivolte::server
