// Camera capture: cameras listed as displays placed side by side, and a
// capturer whose frames (RGBA) go the way display frames go.
//
// The machine's cameras come from a CameraSource (V4L2 on Linux, a synthetic
// source in tests): it answers the permission state, lists the cameras and
// opens one with the camera request (the highest resolution it offers, as
// MJPEG, YUYV, NV12 or 24-bit RGB). Decoding to RGBA happens here.
// Cameras holds the cached list: `all_info` rebuilds it (it may wait up to
// 30 s for a permission answer and opens every camera, so callers run it on a
// blocking worker), `cached_info` copies it; both are thread-safe. A
// CameraCapturer is used by one thread; it opens the stream at its first frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "variz/capture/capturer.hpp"
#include "variz/capture/frame_slot.hpp"

namespace variz::camera {

enum class Permission : uint8_t { NotDetermined, Denied, Authorized };
enum class RawFormat : uint8_t { MJPEG, YUYV, NV12, RGB24 };

struct CameraInfo {
  std::string name;
  std::string description;
  std::string misc;
  uint32_t index = 0;  // position in the source's list
};

// One frame as the camera delivered it; valid until the camera's next call.
struct RawFrame {
  RawFormat format = RawFormat::RGB24;
  std::span<const uint8_t> data;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;  // bytes per row of the first plane; unused for MJPEG
};

// width x height x 4 bytes of RGBA into rgba.
kmr_common::Status decode_to_rgba(const RawFrame& frame, std::vector<uint8_t>& rgba);

// A camera opened with the camera request; closed when destroyed.
class OpenedCamera {
 public:
  virtual ~OpenedCamera() = default;
  virtual kmr::Resolution resolution() const = 0;
  virtual bool is_stream_open() const = 0;
  virtual kmr_common::Status open_stream() = 0;
  virtual kmr_common::Result<RawFrame> next_frame() = 0;
  virtual kmr_common::Status stop_stream() = 0;
};

class CameraSource {
 public:
  virtual ~CameraSource() = default;
  virtual bool is_supported() const = 0;
  virtual Permission permission() const = 0;
  // Asks the user; `done` may run on any thread, later, or never.
  virtual void request_access(std::function<void(bool granted)> done) = 0;
  virtual kmr_common::Result<std::vector<CameraInfo>> query() = 0;
  virtual kmr_common::Result<std::unique_ptr<OpenedCamera>> open(uint32_t index) = 0;
};

// How long all_info waits for the user's permission answer.
inline constexpr std::chrono::seconds kPermissionTimeout{30};
// Waits for the answer up to the limit: nothing when none came. Injected by tests.
using PermissionWait = std::function<std::optional<bool>(std::future<bool>& answer, std::chrono::seconds limit)>;

// The cameras' DisplayInfo records: camera k at x = the widths of cameras 0..k-1.
struct NamedResolution {
  std::string name;
  kmr::Resolution resolution;
};
std::vector<kmr::DisplayInfo> side_by_side(const std::vector<NamedResolution>& cameras);

class Cameras {
 public:
  explicit Cameras(CameraSource& source, PermissionWait wait = {});

  bool is_supported() const;
  // Never asks for permission.
  bool exists() const;
  kmr_common::Result<std::vector<kmr::DisplayInfo>> all_info();
  std::vector<kmr::DisplayInfo> cached_info() const;
  kmr_common::Result<kmr::Resolution> get_camera_resolution(uint32_t index) const;
  // CameraCapturer over camera `index`.
  kmr_common::Result<std::unique_ptr<Capturer>> new_capturer(uint32_t index) const;

 private:
  kmr_common::Result<std::unique_ptr<OpenedCamera>> open_camera(uint32_t index) const;

  CameraSource& source_;
  PermissionWait wait_;
  mutable std::mutex mu_;  // held during the whole rebuild
  std::vector<kmr::DisplayInfo> cache_;
};

class CameraCapturer final : public Capturer {
 public:
  explicit CameraCapturer(std::unique_ptr<OpenedCamera> camera) : camera_(std::move(camera)) {}
  ~CameraCapturer() override;
  kmr_common::Result<CaptureFrame> frame(std::chrono::milliseconds timeout) override;

 private:
  std::unique_ptr<OpenedCamera> camera_;
  std::vector<uint8_t> data_;
  LastPixels last_;
};

}  // namespace variz::camera
