#include "variz/capture/camera.hpp"

#include "kmr_common/log/log.hpp"

namespace variz::camera {

namespace {
const kmr_common::log::Logger logger{"variz::capture::camera"};
using kmr_common::make_error;

std::optional<bool> wait_on_future(std::future<bool>& answer, std::chrono::seconds limit) {
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}
}  // namespace

std::vector<kmr::DisplayInfo> side_by_side(const std::vector<NamedResolution>& cameras) {
  std::vector<kmr::DisplayInfo> out;
  int64_t x = 0;
  for (const auto& c : cameras) {
    kmr::DisplayInfo d;
    d.x = static_cast<int32_t>(std::min<int64_t>(x, INT32_MAX));
    d.y = 0;
    d.width = c.resolution.width;
    d.height = c.resolution.height;
    d.name = c.name;
    d.online = true;
    d.cursor_embedded = false;
    d.original_resolution.set(c.resolution);
    d.scale = 1.0;
    out.push_back(std::move(d));
    x += c.resolution.width;
  }
  return out;
}

Cameras::Cameras(CameraSource& source, PermissionWait wait)
    : source_(source), wait_(wait ? std::move(wait) : PermissionWait(wait_on_future)) {}

bool Cameras::is_supported() const { return source_.is_supported(); }

bool Cameras::exists() const {
  if (!source_.is_supported() || source_.permission() != Permission::Authorized) return false;
  auto list = source_.query();
  return list.ok() && !list->empty();
}

kmr_common::Result<std::unique_ptr<OpenedCamera>> Cameras::open_camera(uint32_t index) const {
  if (!source_.is_supported()) return make_error("Camera is not supported on this macOS version");
  if (source_.permission() != Permission::Authorized) return make_error("Camera permission not granted");
  auto cam = source_.open(index);
  if (!cam.ok()) return make_error("create camera" + std::to_string(index) + " error:  " + cam.error());
  return cam;
}

kmr_common::Result<std::vector<kmr::DisplayInfo>> Cameras::all_info() {
  if (!source_.is_supported()) return std::vector<kmr::DisplayInfo>{};
  if (source_.permission() != Permission::Authorized) {
    // The answer may come after we gave up: the promise outlives this call.
    auto promise = std::make_shared<std::promise<bool>>();
    auto answer = promise->get_future();
    source_.request_access([promise](bool granted) { promise->set_value(granted); });
    auto granted = wait_(answer, kPermissionTimeout);
    if (!granted) return make_error("Timed out waiting for camera permission");
    if (!*granted) return make_error("Camera permission denied");
  }
  auto list = source_.query();
  if (!list.ok()) return make_error("Query cameras error: " + list.error());
  std::lock_guard lock(mu_);
  cache_.clear();
  std::vector<NamedResolution> opened;
  for (const auto& info : *list) {
    // A camera that fails to open ends the rebuild; those before it stay listed.
    KMR_TRY_ASSIGN(auto cam, open_camera(info.index));
    opened.push_back({info.name, cam->resolution()});
    cache_ = side_by_side(opened);
  }
  KMR_LOG_INFO(logger, "{} camera(s) found", cache_.size());
  return cache_;
}

std::vector<kmr::DisplayInfo> Cameras::cached_info() const {
  std::lock_guard lock(mu_);
  return cache_;
}

kmr_common::Result<kmr::Resolution> Cameras::get_camera_resolution(uint32_t index) const {
  KMR_TRY_ASSIGN(auto cam, open_camera(index));
  return cam->resolution();
}

kmr_common::Result<std::unique_ptr<Capturer>> Cameras::new_capturer(uint32_t index) const {
  KMR_TRY_ASSIGN(auto cam, open_camera(index));
  return std::unique_ptr<Capturer>(std::make_unique<CameraCapturer>(std::move(cam)));
}

CameraCapturer::~CameraCapturer() {
  if (camera_ && camera_->is_stream_open()) (void)camera_->stop_stream();
}

kmr_common::Result<CaptureFrame> CameraCapturer::frame(std::chrono::milliseconds /*timeout*/) {
  if (!camera_->is_stream_open()) {
    auto opened = camera_->open_stream();
    if (!opened.ok()) return make_error("Camera open stream error: " + opened.error());
  }
  auto raw = camera_->next_frame();
  if (!raw.ok()) return make_error("Camera frame error: " + raw.error());
  auto decoded = decode_to_rgba(*raw, data_);
  if (!decoded.ok()) return make_error("Camera frame decode error: " + decoded.error());
  if (!last_.replace_if_changed(data_)) return would_block();
  return CaptureFrame{PixelFrame{data_, raw->width * 4, raw->width, raw->height, Pixfmt::RGBA}};
}

}  // namespace variz::camera
