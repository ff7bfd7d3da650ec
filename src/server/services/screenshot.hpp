// Screenshots on request: a peer's ScreenshotRequest is filed per
// (source, index, connection); the source's video service answers every
// request of its source from the next captured frame with pixels, converting
// it to RGBA on its own thread and encoding the PNG on a worker.
//
// A texture frame cannot be read: the first one restarts the pass (the next
// may bring pixels), the second answers "Please change codec and try again.".
//
// Threading: file() from connection tasks, take() from the video service
// thread; the map's lock is held only to insert or remove. Workers are owned
// by the ScreenshotRequests object: finished ones are joined when the next
// starts, the rest when it is destroyed.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "server/connection/conn_inner.hpp"
#include "server/services/video_encode.hpp"
#include "variz/common/convert.hpp"

namespace marivolte::server::services {

struct Screenshot {
  std::string sid;
  std::shared_ptr<connection::MessageChannel> tx;  // the connection's main queue
  bool retried = false;
};

// Tightly packed RGBA rows of a pixel frame, whatever its row padding.
kmr_common::Result<std::vector<uint8_t>> screenshot_rgba(const variz::PixelFrame& frame,
                                                         const std::vector<uint32_t>& strides);
// The worker's body: the response for the request, put on its queue.
void handle_screenshot(const Screenshot& s, const std::string& msg, uint32_t width, uint32_t height,
                       const std::vector<uint8_t>& rgba, const kmr_common::config::Clock& clock);

class ScreenshotRequests {
 public:
  explicit ScreenshotRequests(const kmr_common::config::Clock& clock = kmr_common::config::process_clock())
      : clock_(&clock) {}
  ~ScreenshotRequests();
  ScreenshotRequests(const ScreenshotRequests&) = delete;
  ScreenshotRequests& operator=(const ScreenshotRequests&) = delete;

  static ScreenshotRequests& global();

  // A newer request of the same connection for the same source replaces its earlier one.
  void file(VideoSource source, uint32_t index, int32_t conn_id, std::string sid,
            std::shared_ptr<connection::MessageChannel> tx);
  // The screenshot step for one captured frame; "SWITCH" when the pass must
  // capture again (a texture frame, or a request that met one before).
  kmr_common::Status take(VideoSource source, uint32_t index, const variz::CaptureFrame& frame);
  // Waits for every worker started so far (tests, shutdown).
  void join_workers();

 private:
  using Key = std::tuple<VideoSource, uint32_t, int32_t>;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void start_worker(Screenshot s, std::string msg, uint32_t width, uint32_t height, std::vector<uint8_t> rgba);

  const kmr_common::config::Clock* clock_;
  std::mutex mu_;
  std::map<Key, Screenshot> requests_;
  std::mutex workers_mu_;
  std::list<Worker> workers_;
};

}  // namespace marivolte::server::services
