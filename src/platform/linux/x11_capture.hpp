// X11 display capture: the monitor list over XRandR and a capturer that grabs
// one monitor's rectangle of the root window on its own thread.
//
// Lifecycle of X11DisplayCapturer: create (opens its own connection, checks
// the pixel format, attaches its shared-memory segments, starts the capture
// thread) -> frame() from the owner's thread -> destruction (stops and joins
// the thread, then detaches the segments and disconnects).
// The capture thread grabs only while the slot is empty and something changed
// on its monitor since the last grab, as XDamage reports it; while nothing
// changes or nobody reads, it sleeps in poll(). Without XDamage (one log line)
// it grabs once per refresh interval while the slot is empty. frame() waits up
// to its time-out for a picture, so a change reaches the caller once grabbed. A grab failure
// (the monitor went away, the server closed) is parked in the slot and
// surfaces as the error of the next frame() call.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "platform/linux/xcb_ptr.hpp"
#include "variz/capture/capturer.hpp"
#include "variz/capture/displays.hpp"
#include "variz/capture/frame_slot.hpp"

namespace platform::x11 {

struct Connection {
  ConnectionPtr conn;
  xcb_screen_t* screen = nullptr;  // owned by conn's setup
};
kmr_common::Result<Connection> connect(const std::string& display_name);

// RandR 1.5 monitors in the server's order; the whole root screen as the one
// display (id 0) when RandR is missing or lists nothing.
kmr_common::Result<std::vector<variz::MonitorDesc>> list_monitors(const Connection& c);

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

enum class GrabMode { Shm, GetImage };

// Sets the fourth byte of every 4-byte pixel in p[0..n) to 0xff (n is a
// multiple of 4; a depth-24 server's padding byte is undefined).
void make_opaque(uint8_t* p, size_t n);

// Grabs one rectangle of the root window into BGRA pictures (alpha opaque).
// Used by one thread at a time.
class Grabber {
 public:
  // Shm falls back to GetImage when the server cannot attach our segments.
  static kmr_common::Result<std::unique_ptr<Grabber>> create(const std::string& display_name, Rect rect,
                                                            GrabMode preferred);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  GrabMode mode() const { return mode_; }
  const Rect& rect() const { return rect_; }
  kmr_common::Result<variz::PendingFrame> grab();

  struct Pool;  // the shared-memory segments

 private:
  Grabber() = default;
  kmr_common::Result<variz::PendingFrame> grab_shm();
  kmr_common::Result<variz::PendingFrame> grab_get_image();

  Connection c_;
  Rect rect_;
  GrabMode mode_ = GrabMode::GetImage;
  bool opaque_fix_ = false;  // depth 24: the fourth byte is padding, made 0xff
  std::shared_ptr<Pool> pool_;
};

// XDamage notifications of the root window on a connection of their own,
// filtered to one rectangle. Used by the capture thread only.
class ChangeWatch {
 public:
  // Nothing when the server has no DAMAGE extension.
  static std::unique_ptr<ChangeWatch> create(const std::string& display_name, Rect rect);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // The socket to poll for notifications; -1 once the connection broke.
  int fd() const;
  // Reads the notifications that arrived: true when one touched the rectangle,
  // or the connection broke (a grab then reports what went wrong).
  // Notifications of changes made before the last rearm are passed over.
  bool take_changes();
  // Starts a new round: changes after this call are reported again.
  void rearm();

 private:
  ChangeWatch() = default;
  Connection c_;
  Rect rect_;
  uint8_t first_event_ = 0;
  uint32_t damage_ = 0;
  uint32_t armed_sequence_ = 0;  // of the last rearm's request
};

class X11DisplayCapturer final : public variz::DisplayCapturer {
 public:
  struct Options {
    GrabMode mode = GrabMode::Shm;
    std::chrono::milliseconds refresh_interval{16};
  };
  static kmr_common::Result<std::unique_ptr<X11DisplayCapturer>> create(const std::string& display_name,
                                                                       uint32_t display_id, Options options);
  static kmr_common::Result<std::unique_ptr<X11DisplayCapturer>> create(const std::string& display_name,
                                                                       uint32_t display_id) {
    return create(display_name, display_id, Options{});
  }
  ~X11DisplayCapturer() override;

  kmr_common::Result<variz::CaptureFrame> frame(std::chrono::milliseconds timeout) override;
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  GrabMode mode() const { return grabber_->mode(); }

  // Blocks until a picture whose grab began after this call is in the slot;
  // false when none came within the limit. For tests and benchmarks, which must
  // know that the screen they changed has been grabbed.
  bool wait_fresh_frame(std::chrono::milliseconds limit);
  // Grabs begun so far, and a wait until the n-th grab is in the slot. For tests.
  uint64_t grabs();
  bool wait_grabbed(uint64_t n, std::chrono::milliseconds limit);
  // frame() calls that found the slot empty and began to wait. For tests,
  // which must know the wait has begun before they change the screen.
  uint64_t waits();
  bool watches_changes() const { return watch_ != nullptr; }

 private:
  X11DisplayCapturer() = default;
  void run();
  void wake();

  std::unique_ptr<Grabber> grabber_;
  std::unique_ptr<ChangeWatch> watch_;  // null without XDamage
  int wake_fd_ = -1;                    // eventfd: the thread's poll() wakes on stop, take or fresh
  variz::FrameSlot slot_;
  variz::LastPixels last_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::chrono::milliseconds refresh_{16};

  std::mutex mu_;  // guards the fields below; never held during a grab
  std::condition_variable cv_;
  bool stop_ = false;
  bool taken_ = true;         // the consumer emptied the slot
  bool fresh_wanted_ = false;
  uint64_t started_ = 0;      // grabs begun
  uint64_t parked_ = 0;       // number of the last grab parked
  uint64_t waits_ = 0;        // frame() calls that began to wait
  std::thread thread_;
};

}  // namespace platform::x11
