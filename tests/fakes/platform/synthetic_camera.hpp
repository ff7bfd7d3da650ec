// A camera source without hardware: a configurable list of cameras whose
// frames are made in memory (24-bit RGB, a bar that moves one step per frame,
// or a still picture), and a scripted permission answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "variz/capture/camera.hpp"

namespace fakes {

class SyntheticCameraSource final : public variz::camera::CameraSource {
 public:
  struct Camera {
    std::string name;
    uint32_t width = 0;
    uint32_t height = 0;
    bool still = false;        // every frame the same picture
    bool fails_to_open = false;
  };
  enum class Answer { Grant, Deny, Never };

  std::vector<Camera> cameras;
  bool supported = true;
  variz::camera::Permission permission_state = variz::camera::Permission::Authorized;
  Answer answer = Answer::Grant;  // to request_access
  std::optional<std::string> query_error;
  int access_requests = 0;

  bool is_supported() const override { return supported; }
  variz::camera::Permission permission() const override { return permission_state; }
  void request_access(std::function<void(bool)> done) override;
  kmr_common::Result<std::vector<variz::camera::CameraInfo>> query() override;
  kmr_common::Result<std::unique_ptr<variz::camera::OpenedCamera>> open(uint32_t index) override;
};

}  // namespace fakes
