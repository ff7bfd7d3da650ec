// Camera service of the platform layer: the machine's cameras as a
// variz::camera::CameraSource (see variz/capture/camera.hpp for the listing
// and the capturer built on it).
//
// The Linux backend opens /dev/video* through libv4l2. Permission means
// access to the device nodes: "authorized" unless a node exists that this user
// may not open; there is no prompt, so a request is answered at once.
// Threading: the source may be used from any one thread at a time; each opened
// camera by its capture thread.
#pragma once

#include <memory>
#include <string>

#include "kmr_common/base/result.hpp"
#include "variz/capture/camera.hpp"

namespace platform {

// dev_dir is where the video device nodes live ("/dev"; tests point elsewhere).
kmr_common::Result<std::unique_ptr<variz::camera::CameraSource>> make_camera_source(
    const std::string& dev_dir = "/dev");

}  // namespace platform
