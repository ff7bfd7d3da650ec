/*
 * Plays the part of camera hardware with pictures computed on demand. The source lists its
 * configured cameras, and open() turns one of them into a camera object whose stream must be
 * opened before next_frame() gives a picture. Permission answers and failures come from the fields
 * a test sets.
 */
#include "tests/fakes/platform/synthetic_camera.hpp"

namespace fakes {

namespace {

using variz::camera::RawFormat;
using variz::camera::RawFrame;

// Works on its own copy of the settings, so later changes to the source's list don't reach a
// camera already open.
class SyntheticCamera final : public variz::camera::OpenedCamera {
 public:
  explicit SyntheticCamera(SyntheticCameraSource::Camera c) : c_(std::move(c)) {}
  kmr::Resolution resolution() const override {
    kmr::Resolution r;
    r.width = static_cast<int32_t>(c_.width);
    r.height = static_cast<int32_t>(c_.height);
    return r;
  }
  bool is_stream_open() const override { return open_; }
  kmr_common::Status open_stream() override {
    open_ = true;
    return {};
  }
  kmr_common::Status stop_stream() override {
    open_ = false;
    return {};
  }
  kmr_common::Result<RawFrame> next_frame() override {
    if (!open_) return kmr_common::make_error("stream not open");
    const uint32_t stride = c_.width * 3;
    pixels_.assign(static_cast<size_t>(stride) * c_.height, 0);
    // At width 640 the bar is in column 0 for frame 0, column 639 for frame 639 and column 0 again
    // for frame 640. The count carries on when the stream is stopped and reopened.
    uint32_t bar = c_.still ? 0 : n_ % c_.width;
    for (uint32_t y = 0; y < c_.height; ++y) {
      for (uint32_t x = 0; x < c_.width; ++x) {
        uint8_t* p = &pixels_[static_cast<size_t>(y) * stride + x * 3];
        // Red and green follow the position and wrap at 256: column 300 gives red 44.
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y);
        p[2] = x == bar ? 255 : 64;
      }
    }
    ++n_;
    return RawFrame{RawFormat::RGB24, pixels_, c_.width, c_.height, stride};
  }

 private:
  SyntheticCameraSource::Camera c_;
  bool open_ = false;
  uint32_t n_ = 0;
  std::vector<uint8_t> pixels_;
};

}  // namespace

void SyntheticCameraSource::request_access(std::function<void(bool)> done) {
  ++access_requests;
  if (answer == Answer::Never) return;
  bool granted = answer == Answer::Grant;
  // Set before done() runs, within this same call, so the callback already sees the new
  // permission. A denial leaves permission_state as it was.
  if (granted) permission_state = variz::camera::Permission::Authorized;
  done(granted);
}

kmr_common::Result<std::vector<variz::camera::CameraInfo>> SyntheticCameraSource::query() {
  if (query_error) return kmr_common::make_error(*query_error);
  std::vector<variz::camera::CameraInfo> out;
  // The last value is the position in `cameras`, the index that open() expects.
  for (uint32_t i = 0; i < cameras.size(); ++i) out.push_back({cameras[i].name, "synthetic", "", i});
  return out;
}

kmr_common::Result<std::unique_ptr<variz::camera::OpenedCamera>> SyntheticCameraSource::open(uint32_t index) {
  if (index >= cameras.size()) return kmr_common::make_error("no camera at index " + std::to_string(index));
  if (cameras[index].fails_to_open) return kmr_common::make_error("device busy");
  return std::unique_ptr<variz::camera::OpenedCamera>(std::make_unique<SyntheticCamera>(cameras[index]));
}

}  // namespace fakes
