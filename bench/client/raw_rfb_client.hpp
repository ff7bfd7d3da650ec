// A minimal RFB 3.8 viewer, the reader of the x11vnc reference in the
// glass-to-glass bench: security type None, shared session, 32 bpp true
// colour, Raw rectangles only. It keeps one incremental update request
// outstanding and reports the colour of one watched pixel whenever a received
// rectangle covers it.
//
// start() does the handshake on the calling thread, then a reader thread owns
// the socket until the destructor, which stops and joins it. The pixel
// callback runs on the reader thread. Everything the server sends is checked
// against the framebuffer and the limits in the source before it is read; a
// fault ends the reader, and error() says what it was.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kmr_common/base/result.hpp"

namespace bench_client {

class RawRfbClient {
 public:
  using Clock = std::chrono::steady_clock;
  struct Watch {
    uint16_t x = 0, y = 0;
    // R, G, B of the pixel, and when the rectangle that carried it was read.
    std::function<void(const uint8_t* rgb, Clock::time_point at)> on_pixel;
  };

  // Connects to 127.0.0.1:port.
  static kmr_common::Result<std::unique_ptr<RawRfbClient>> connect(uint16_t port, Watch watch,
                                                                    Clock::duration timeout);
  // Takes a connected stream socket, owned from here on, also on failure.
  // `timeout` bounds the handshake and each message once its first byte came.
  static kmr_common::Result<std::unique_ptr<RawRfbClient>> start(int fd, Watch watch, Clock::duration timeout);
  ~RawRfbClient();
  RawRfbClient(const RawRfbClient&) = delete;
  RawRfbClient& operator=(const RawRfbClient&) = delete;

  uint16_t width() const { return width_.load(); }
  uint16_t height() const { return height_.load(); }
  uint64_t updates() const { return updates_.load(); }  // complete framebuffer updates read
  bool running() const { return !stopped_.load(); }
  std::string error() const;  // empty while the reader runs or after a clean stop
  // Whether the reader stopped (on a fault or the server's close) within `d`.
  bool wait_stopped(Clock::duration d) const;

 private:
  RawRfbClient(int fd, Watch watch, Clock::duration timeout) : fd_(fd), watch_(std::move(watch)), timeout_(timeout) {}
  kmr_common::Status handshake();
  kmr_common::Status read_loop();
  kmr_common::Status read_update();
  kmr_common::Status read_exact(void* to, size_t n, Clock::time_point deadline);
  kmr_common::Status skip(uint64_t n, Clock::time_point deadline);
  kmr_common::Status send_all(const void* from, size_t n);
  kmr_common::Status request(bool incremental);

  int fd_ = -1;
  Watch watch_;
  Clock::duration timeout_;
  std::atomic<uint16_t> width_{0}, height_{0};
  std::atomic<uint64_t> updates_{0};
  std::atomic<bool> stop_{false}, stopped_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string error_;
  std::thread reader_;
};

}  // namespace bench_client
