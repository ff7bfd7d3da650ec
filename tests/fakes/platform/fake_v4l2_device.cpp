// One V4L2 capture device for a process without camera hardware, loaded
// through LD_PRELOAD: a listing of /dev shows one more node, and libv4l2's
// calls on that node are answered here (every other node and path goes on to
// the real ones). The device offers 640x480 24-bit RGB over memory-mapped
// buffers; each dequeued frame is the picture of fake_v4l2_device.hpp with
// its bar one step further. Its descriptor is an eventfd that always reads
// ready, so poll() never waits: the capturer sets the pace.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libv4l2.h>
}

#include "tests/fakes/platform/fake_v4l2_device.hpp"

#define EXPORTED extern "C" __attribute__((visibility("default")))

namespace {

using fakes::fake_v4l2::kHeight;
using fakes::fake_v4l2::kWidth;

constexpr uint32_t kStride = kWidth * 3;
constexpr uint32_t kFrameBytes = kStride * kHeight;
constexpr uint32_t kMaxBuffers = 8;
constexpr const char* kDir = "/dev";
constexpr const char* kName = "video0";

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

struct Buffer {
  uint8_t* addr = nullptr;
  bool queued = false;
};

struct Stream {
  std::vector<Buffer> buffers;
  std::deque<uint32_t> queue;  // indices in the order they were queued
  bool streaming = false;
  uint32_t sequence = 0;

  void release() {
    for (Buffer& b : buffers) ::munmap(b.addr, kFrameBytes);
    buffers.clear();
    queue.clear();
    streaming = false;
  }
};

struct Listing {
  bool added = false;
  dirent entry{};
};

struct State {
  std::mutex mu;
  std::map<int, Stream> streams;    // by descriptor
  std::map<DIR*, Listing> listings;  // open listings of /dev
};

// Made on first use: a call may come before this library's constructors ran.
State& state() {
  static State* s = new State();
  return *s;
}

bool is_node(const char* path) { return path != nullptr && std::string(path) == std::string(kDir) + "/" + kName; }

int fail(int e) {
  errno = e;
  return -1;
}

int query_cap(v4l2_capability* c) {
  std::memset(c, 0, sizeof *c);
  std::strncpy(reinterpret_cast<char*>(c->driver), "fake_v4l2", sizeof c->driver - 1);
  std::strncpy(reinterpret_cast<char*>(c->card), fakes::fake_v4l2::kCardName, sizeof c->card - 1);
  std::strncpy(reinterpret_cast<char*>(c->bus_info), "platform:fake_v4l2", sizeof c->bus_info - 1);
  c->version = 0x060100;
  c->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
  return 0;
}

void fill_format(v4l2_format* f) {
  f->fmt.pix.width = kWidth;
  f->fmt.pix.height = kHeight;
  f->fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24;
  f->fmt.pix.field = V4L2_FIELD_NONE;
  f->fmt.pix.bytesperline = kStride;
  f->fmt.pix.sizeimage = kFrameBytes;
  f->fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
}

int request_buffers(Stream& s, v4l2_requestbuffers* r) {
  if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
  if (s.streaming) return fail(EBUSY);
  s.release();
  const uint32_t n = r->count < kMaxBuffers ? r->count : kMaxBuffers;
  for (uint32_t i = 0; i < n; ++i) {
    void* p = ::mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      s.release();
      return fail(ENOMEM);
    }
    s.buffers.push_back({static_cast<uint8_t*>(p), false});
  }
  r->count = n;
  return 0;
}

void describe(const Stream& s, uint32_t index, v4l2_buffer* b) {
  b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b->memory = V4L2_MEMORY_MMAP;
  b->length = kFrameBytes;
  b->m.offset = index * kFrameBytes;
  b->flags = s.buffers[index].queued ? V4L2_BUF_FLAG_QUEUED : 0;
  b->field = V4L2_FIELD_NONE;
}

int dequeue(Stream& s, v4l2_buffer* b) {
  if (!s.streaming) return fail(EINVAL);
  if (s.queue.empty()) return fail(EAGAIN);
  const uint32_t i = s.queue.front();
  s.queue.pop_front();
  s.buffers[i].queued = false;
  fakes::fake_v4l2::paint(s.buffers[i].addr, s.sequence);
  std::memset(b, 0, sizeof *b);
  b->index = i;
  describe(s, i, b);
  b->bytesused = kFrameBytes;
  b->sequence = s.sequence++;
  b->flags |= V4L2_BUF_FLAG_DONE;
  return 0;
}

int device_ioctl(Stream& s, unsigned long request, void* arg) {
  switch (request) {
    case VIDIOC_QUERYCAP:
      return query_cap(static_cast<v4l2_capability*>(arg));
    case VIDIOC_ENUM_FMT: {
      auto* d = static_cast<v4l2_fmtdesc*>(arg);
      if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index != 0) return fail(EINVAL);
      const uint32_t index = d->index, type = d->type;
      std::memset(d, 0, sizeof *d);
      d->index = index;
      d->type = type;
      d->pixelformat = V4L2_PIX_FMT_RGB24;
      std::strncpy(reinterpret_cast<char*>(d->description), "24-bit RGB 8-8-8", sizeof d->description - 1);
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* f = static_cast<v4l2_frmsizeenum*>(arg);
      if (f->pixel_format != V4L2_PIX_FMT_RGB24 || f->index != 0) return fail(EINVAL);
      f->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      f->discrete.width = kWidth;
      f->discrete.height = kHeight;
      return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
      auto* f = static_cast<v4l2_format*>(arg);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (request == VIDIOC_S_FMT && s.streaming) return fail(EBUSY);
      fill_format(f);  // the one format, whatever was asked
      return 0;
    }
    case VIDIOC_REQBUFS:
      return request_buffers(s, static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= s.buffers.size()) return fail(EINVAL);
      describe(s, b->index, b);
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* b = static_cast<v4l2_buffer*>(arg);
      if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP || b->index >= s.buffers.size() ||
          s.buffers[b->index].queued)
        return fail(EINVAL);
      s.buffers[b->index].queued = true;
      s.queue.push_back(b->index);
      return 0;
    }
    case VIDIOC_DQBUF:
      return dequeue(s, static_cast<v4l2_buffer*>(arg));
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      s.streaming = request == VIDIOC_STREAMON;
      if (!s.streaming) {
        // Off takes every buffer back from the driver.
        s.queue.clear();
        for (Buffer& b : s.buffers) b.queued = false;
      }
      return 0;
    }
    default:
      return fail(ENOTTY);
  }
}

}  // namespace

EXPORTED DIR* opendir(const char* name) {
  static const auto real = next<DIR* (*)(const char*)>("opendir");
  DIR* d = real(name);
  if (d != nullptr && (std::string(name) == kDir || std::string(name) == std::string(kDir) + "/")) {
    std::lock_guard lock(state().mu);
    state().listings[d] = Listing{};
  }
  return d;
}

EXPORTED dirent* readdir(DIR* d) {
  static const auto real = next<dirent* (*)(DIR*)>("readdir");
  dirent* e = real(d);
  std::lock_guard lock(state().mu);
  auto it = state().listings.find(d);
  if (it == state().listings.end()) return e;
  Listing& l = it->second;
  if (e != nullptr) {
    if (std::strcmp(e->d_name, kName) == 0) l.added = true;  // a real node of that name: none of ours
    return e;
  }
  if (l.added) return nullptr;
  l.added = true;
  l.entry.d_ino = 1;
  l.entry.d_type = DT_CHR;
  l.entry.d_reclen = sizeof l.entry;
  std::strncpy(l.entry.d_name, kName, sizeof l.entry.d_name - 1);
  return &l.entry;
}

EXPORTED int closedir(DIR* d) {
  static const auto real = next<int (*)(DIR*)>("closedir");
  {
    std::lock_guard lock(state().mu);
    state().listings.erase(d);
  }
  return real(d);
}

EXPORTED int v4l2_open(const char* file, int oflag, ...) {
  int mode = 0;
  if ((oflag & O_CREAT) != 0 || (oflag & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, oflag);
    mode = va_arg(ap, int);
    va_end(ap);
  }
  if (!is_node(file)) {
    static const auto real = next<int (*)(const char*, int, ...)>("v4l2_open");
    return real != nullptr ? real(file, oflag, mode) : fail(ENOSYS);
  }
  const int fd = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  std::lock_guard lock(state().mu);
  state().streams[fd] = Stream{};
  return fd;
}

EXPORTED int v4l2_close(int fd) {
  {
    std::lock_guard lock(state().mu);
    auto it = state().streams.find(fd);
    if (it != state().streams.end()) {
      it->second.release();
      state().streams.erase(it);
      return ::close(fd);
    }
  }
  static const auto real = next<int (*)(int)>("v4l2_close");
  return real != nullptr ? real(fd) : fail(EBADF);
}

EXPORTED int v4l2_ioctl(int fd, unsigned long int request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  {
    std::lock_guard lock(state().mu);
    auto it = state().streams.find(fd);
    if (it != state().streams.end()) return device_ioctl(it->second, request, arg);
  }
  static const auto real = next<int (*)(int, unsigned long int, ...)>("v4l2_ioctl");
  return real != nullptr ? real(fd, request, arg) : fail(ENOTTY);
}

EXPORTED void* v4l2_mmap(void* start, size_t length, int prot, int flags, int fd, int64_t offset) {
  {
    std::lock_guard lock(state().mu);
    auto it = state().streams.find(fd);
    if (it != state().streams.end()) {
      const Stream& s = it->second;
      const uint64_t index = static_cast<uint64_t>(offset) / kFrameBytes;
      if (offset < 0 || static_cast<uint64_t>(offset) % kFrameBytes != 0 || index >= s.buffers.size() ||
          length > kFrameBytes) {
        errno = EINVAL;
        return MAP_FAILED;
      }
      return s.buffers[index].addr;
    }
  }
  static const auto real = next<void* (*)(void*, size_t, int, int, int, int64_t)>("v4l2_mmap");
  if (real == nullptr) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  return real(start, length, prot, flags, fd, offset);
}

EXPORTED int v4l2_munmap(void* start, size_t length) {
  {
    std::lock_guard lock(state().mu);
    for (const auto& [fd, s] : state().streams)
      for (const Buffer& b : s.buffers)
        if (b.addr == start) return 0;  // the buffer goes with its stream
  }
  static const auto real = next<int (*)(void*, size_t)>("v4l2_munmap");
  return real != nullptr ? real(start, length) : fail(EINVAL);
}
