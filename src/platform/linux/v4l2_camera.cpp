// V4L2 camera source through libv4l2.
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libv4l2.h>
}

#include "kmr_common/log/log.hpp"
#include "platform/camera.hpp"

namespace platform {

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::platform::linux::v4l2_camera"};

using kmr_common::make_error;
using variz::camera::RawFormat;

// Buffers the driver fills in turn: enough that one is always being filled
// while we read another.
constexpr uint32_t kStreamBuffers = 4;
// A camera that sends nothing this long is treated as stalled.
constexpr int kFrameWaitMs = 2000;

std::string errno_text() { return std::strerror(errno); }

int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = v4l2_ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

std::vector<std::string> video_nodes(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("video", 0) == 0 && name.size() > 5 &&
          std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        out.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return out;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) v4l2_close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::optional<RawFormat> accepted(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG: return RawFormat::MJPEG;
    case V4L2_PIX_FMT_YUYV: return RawFormat::YUYV;
    case V4L2_PIX_FMT_NV12: return RawFormat::NV12;
    case V4L2_PIX_FMT_RGB24: return RawFormat::RGB24;
    default: return std::nullopt;
  }
}

bool is_capture_device(int fd, v4l2_capability* cap) {
  std::memset(cap, 0, sizeof(*cap));
  if (xioctl(fd, VIDIOC_QUERYCAP, cap) < 0) return false;
  uint32_t caps = (cap->capabilities & V4L2_CAP_DEVICE_CAPS) ? cap->device_caps : cap->capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

class V4l2Camera final : public variz::camera::OpenedCamera {
 public:
  V4l2Camera(int fd, RawFormat format, uint32_t w, uint32_t h, uint32_t stride)
      : fd_(fd), format_(format), w_(w), h_(h), stride_(stride) {}
  ~V4l2Camera() override {
    (void)stop_stream();
    v4l2_close(fd_);
  }

  kmr::Resolution resolution() const override {
    kmr::Resolution r;
    r.width = static_cast<int32_t>(w_);
    r.height = static_cast<int32_t>(h_);
    return r;
  }
  bool is_stream_open() const override { return streaming_; }

  kmr_common::Status open_stream() override {
    v4l2_requestbuffers req{};
    req.count = kStreamBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0) return make_error("VIDIOC_REQBUFS: " + errno_text());
    if (req.count == 0) return make_error("the driver gave no buffers");
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (xioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return fail_stream("VIDIOC_QUERYBUF: " + errno_text());
      void* p = v4l2_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
      if (p == MAP_FAILED) return fail_stream("mmap: " + errno_text());
      maps_.push_back({static_cast<uint8_t*>(p), b.length});
      if (xioctl(fd_, VIDIOC_QBUF, &b) < 0) return fail_stream("VIDIOC_QBUF: " + errno_text());
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) return fail_stream("VIDIOC_STREAMON: " + errno_text());
    streaming_ = true;
    return {};
  }

  kmr_common::Result<variz::camera::RawFrame> next_frame() override {
    if (!streaming_) return make_error("stream not open");
    requeue();
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, kFrameWaitMs);
    if (r < 0) return make_error("poll: " + errno_text());
    if (r == 0) return make_error("no frame from the camera");
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_DQBUF, &b) < 0) return make_error("VIDIOC_DQBUF: " + errno_text());
    if (b.index >= maps_.size()) return make_error("the driver returned an unknown buffer");
    held_ = b;
    size_t used = std::min<size_t>(b.bytesused ? b.bytesused : b.length, maps_[b.index].size);
    return variz::camera::RawFrame{format_, {maps_[b.index].addr, used}, w_, h_, stride_};
  }

  kmr_common::Status stop_stream() override {
    if (!streaming_ && maps_.empty()) return {};
    held_.reset();
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    bool ok = !streaming_ || xioctl(fd_, VIDIOC_STREAMOFF, &type) == 0;
    std::string err = ok ? "" : errno_text();
    streaming_ = false;
    unmap();
    if (!ok) return make_error("VIDIOC_STREAMOFF: " + err);
    return {};
  }

 private:
  struct Map {
    uint8_t* addr;
    size_t size;
  };

  // The frame handed out last goes back to the driver once its reader is done.
  void requeue() {
    if (!held_) return;
    (void)xioctl(fd_, VIDIOC_QBUF, &*held_);
    held_.reset();
  }

  kmr_common::Status fail_stream(std::string text) {
    unmap();
    return make_error(std::move(text));
  }

  void unmap() {
    for (auto& m : maps_) v4l2_munmap(m.addr, m.size);
    maps_.clear();
    v4l2_requestbuffers req{};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    (void)xioctl(fd_, VIDIOC_REQBUFS, &req);
  }

  int fd_;
  RawFormat format_;
  uint32_t w_, h_, stride_;
  bool streaming_ = false;
  std::vector<Map> maps_;
  std::optional<v4l2_buffer> held_;
};

class V4l2CameraSource final : public variz::camera::CameraSource {
 public:
  explicit V4l2CameraSource(std::string dir) : dir_(std::move(dir)) {}

  bool is_supported() const override { return true; }

  variz::camera::Permission permission() const override {
    for (const auto& node : video_nodes(dir_))
      if (access(node.c_str(), R_OK | W_OK) != 0 && errno == EACCES) return variz::camera::Permission::Denied;
    return variz::camera::Permission::Authorized;
  }

  void request_access(std::function<void(bool)> done) override {
    done(permission() == variz::camera::Permission::Authorized);
  }

  kmr_common::Result<std::vector<variz::camera::CameraInfo>> query() override {
    std::vector<variz::camera::CameraInfo> out;
    nodes_.clear();
    for (const auto& node : video_nodes(dir_)) {
      Fd fd(v4l2_open(node.c_str(), O_RDWR | O_NONBLOCK));
      if (fd.fd < 0) continue;
      v4l2_capability cap;
      if (!is_capture_device(fd.fd, &cap)) continue;  // metadata nodes and outputs
      variz::camera::CameraInfo info;
      info.name = reinterpret_cast<const char*>(cap.card);
      info.description = node;
      info.misc = reinterpret_cast<const char*>(cap.bus_info);
      info.index = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(node);
      out.push_back(std::move(info));
    }
    return out;
  }

  kmr_common::Result<std::unique_ptr<variz::camera::OpenedCamera>> open(uint32_t index) override {
    if (nodes_.empty()) (void)query();
    if (index >= nodes_.size()) return make_error("No such device");
    int fd = v4l2_open(nodes_[index].c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return make_error(nodes_[index] + ": " + errno_text());
    Fd owner(fd);
    v4l2_capability cap;
    if (!is_capture_device(fd, &cap)) return make_error(nodes_[index] + " is not a capture device");
    // The camera request: the largest picture in any accepted format.
    struct Choice {
      uint32_t fourcc = 0;
      uint32_t w = 0, h = 0;
    } best;
    v4l2_fmtdesc desc{};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
      if (!accepted(desc.pixelformat)) continue;
      v4l2_frmsizeenum size{};
      size.pixel_format = desc.pixelformat;
      for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
        uint32_t w = 0, h = 0;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
          w = size.discrete.width;
          h = size.discrete.height;
        } else {
          w = size.stepwise.max_width;
          h = size.stepwise.max_height;
        }
        if (uint64_t{w} * h > uint64_t{best.w} * best.h) best = {desc.pixelformat, w, h};
        if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
      }
    }
    if (best.fourcc == 0) return make_error("no MJPEG, YUYV, NV12 or RGB format offered");
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = best.w;
    fmt.fmt.pix.height = best.h;
    fmt.fmt.pix.pixelformat = best.fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(fd, VIDIOC_S_FMT, &fmt) < 0) return make_error("VIDIOC_S_FMT: " + errno_text());
    auto format = accepted(fmt.fmt.pix.pixelformat);
    if (!format) return make_error("the driver chose a format we cannot decode");
    auto status = variz::check_picture_size(fmt.fmt.pix.width, fmt.fmt.pix.height);
    if (!status.ok()) return status.error_value();
    uint32_t stride = fmt.fmt.pix.bytesperline;
    if (stride == 0) {  // some drivers leave it to us
      const uint32_t bpp[] = {0, 2, 1, 3};  // by RawFormat
      stride = fmt.fmt.pix.width * bpp[static_cast<int>(*format)];
    }
    KMR_LOG_INFO(logger, "camera {} opened at {}x{}", nodes_[index], fmt.fmt.pix.width, fmt.fmt.pix.height);
    owner.fd = -1;
    return std::unique_ptr<variz::camera::OpenedCamera>(std::make_unique<V4l2Camera>(
        fd, *format, fmt.fmt.pix.width, fmt.fmt.pix.height, stride));
  }

 private:
  std::string dir_;
  std::vector<std::string> nodes_;  // capture nodes by index, from the last query
};

}  // namespace

kmr_common::Result<std::unique_ptr<variz::camera::CameraSource>> make_camera_source(const std::string& dev_dir) {
  return std::unique_ptr<variz::camera::CameraSource>(std::make_unique<V4l2CameraSource>(dev_dir));
}

}  // namespace platform
