#include "bench/client/raw_rfb_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace bench_client {
namespace {

using kmr_common::make_error;
using kmr_common::ok_status;
using kmr_common::Status;

// A desktop name or a failure reason is one line of text.
constexpr uint32_t kMaxText = 64 * 1024;
// Clipboard text is skipped, never kept; past this the peer is not x11vnc.
constexpr uint32_t kMaxCutText = 16 * 1024 * 1024;
// A cursor image is small; this also keeps its skipped size far from wrapping.
constexpr uint16_t kMaxCursorSide = 1024;
// The one pixel format asked for: 4 bytes a pixel, little-endian, 0x00RRGGBB.
constexpr size_t kBytesPerPixel = 4;
// Waiting for a message polls this often for the stop flag.
constexpr int kPollMs = 50;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

enum : int32_t {
  kRaw = 0,
  kDesktopSize = -223,
  kLastRect = -224,
  kPointerPos = -232,
  kRichCursor = -239,
  kXCursor = -240,
};

}  // namespace

kmr_common::Result<std::unique_ptr<RawRfbClient>> RawRfbClient::connect(uint16_t port, Watch watch,
                                                                         Clock::duration timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error("socket failed: " + std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    ::close(fd);
    return make_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(e));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // requests go out at once, as a viewer's do
  return start(fd, std::move(watch), timeout);
}

kmr_common::Result<std::unique_ptr<RawRfbClient>> RawRfbClient::start(int fd, Watch watch, Clock::duration timeout) {
  std::unique_ptr<RawRfbClient> c(new RawRfbClient(fd, std::move(watch), timeout));
  auto s = c->handshake();
  if (!s.ok()) {
    c->stopped_ = true;
    return make_error("RFB handshake: " + s.error());
  }
  c->reader_ = std::thread([p = c.get()] {
    auto r = p->read_loop();
    std::lock_guard lk(p->mu_);
    if (!r.ok() && !p->stop_) p->error_ = r.error();
    p->stopped_ = true;
    p->cv_.notify_all();
  });
  return c;
}

RawRfbClient::~RawRfbClient() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

bool RawRfbClient::wait_stopped(Clock::duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return stopped_.load(); });
}

std::string RawRfbClient::error() const {
  std::lock_guard lk(mu_);
  return error_;
}

Status RawRfbClient::read_exact(void* to, size_t n, Clock::time_point deadline) {
  auto* p = static_cast<uint8_t*>(to);
  while (n > 0) {
    if (stop_) return make_error("stopped");
    if (Clock::now() >= deadline) return make_error("the server sent a message too slowly");
    pollfd pfd{fd_, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, kPollMs);
    if (pr < 0 && errno != EINTR) return make_error("poll failed: " + std::string(std::strerror(errno)));
    if (pr <= 0) continue;
    const ssize_t got = ::recv(fd_, p, n, 0);
    if (got == 0) return make_error("the server closed the connection");
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return make_error("recv failed: " + std::string(std::strerror(errno)));
    }
    p += got;
    n -= size_t(got);
  }
  return ok_status();
}

Status RawRfbClient::skip(uint64_t n, Clock::time_point deadline) {
  uint8_t buf[4096];
  while (n > 0) {
    const size_t k = size_t(std::min<uint64_t>(n, sizeof buf));
    KMR_TRY(read_exact(buf, k, deadline));
    n -= k;
  }
  return ok_status();
}

Status RawRfbClient::send_all(const void* from, size_t n) {
  const auto* p = static_cast<const uint8_t*>(from);
  while (n > 0) {
    const ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return make_error("send failed: " + std::string(std::strerror(errno)));
    }
    p += put;
    n -= size_t(put);
  }
  return ok_status();
}

Status RawRfbClient::request(bool incremental) {
  uint8_t m[10] = {3, uint8_t(incremental ? 1 : 0)};
  put16(m + 6, width_);
  put16(m + 8, height_);
  return send_all(m, sizeof m);
}

Status RawRfbClient::handshake() {
  const auto deadline = Clock::now() + timeout_;
  // A failure reason: a length, then that much text.
  auto reason = [&]() -> kmr_common::Result<std::string> {
    uint8_t l[4];
    KMR_TRY(read_exact(l, 4, deadline));
    const uint32_t n = be32(l);
    if (n > kMaxText) return make_error("a reason of " + std::to_string(n) + " bytes");
    std::string text(n, '\0');
    KMR_TRY(read_exact(text.data(), n, deadline));
    return text;
  };

  char version[12];
  KMR_TRY(read_exact(version, sizeof version, deadline));
  unsigned major = 0, minor = 0;
  if (std::memcmp(version, "RFB ", 4) != 0 || version[11] != '\n' ||
      std::sscanf(version + 4, "%3u.%3u", &major, &minor) != 2)
    return make_error("not an RFB server");
  if (major < 3 || (major == 3 && minor < 8))
    return make_error("the server speaks only RFB " + std::to_string(major) + "." + std::to_string(minor));
  KMR_TRY(send_all("RFB 003.008\n", 12));

  uint8_t count = 0;
  KMR_TRY(read_exact(&count, 1, deadline));
  if (count == 0) {
    auto why = reason();
    return make_error("the server refused: " + (why.ok() ? *why : why.error()));
  }
  uint8_t types[255];
  KMR_TRY(read_exact(types, count, deadline));
  if (std::memchr(types, 1, count) == nullptr) return make_error("the server offers no security type None");
  const uint8_t none = 1;
  KMR_TRY(send_all(&none, 1));
  uint8_t result[4];
  KMR_TRY(read_exact(result, 4, deadline));
  if (be32(result) != 0) {
    auto why = reason();
    return make_error("security failed: " + (why.ok() ? *why : why.error()));
  }

  const uint8_t shared = 1;
  KMR_TRY(send_all(&shared, 1));
  uint8_t init[24];
  KMR_TRY(read_exact(init, sizeof init, deadline));
  width_ = be16(init);
  height_ = be16(init + 2);
  if (width_ == 0 || height_ == 0) return make_error("an empty framebuffer");
  const uint32_t name = be32(init + 20);
  if (name > kMaxText) return make_error("a desktop name of " + std::to_string(name) + " bytes");
  KMR_TRY(skip(name, deadline));

  // SetPixelFormat: 32 bpp, depth 24, little-endian, true colour, 8 bits a channel at 16, 8, 0.
  uint8_t pf[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0};
  KMR_TRY(send_all(pf, sizeof pf));
  // SetEncodings: Raw alone.
  const uint8_t enc[8] = {2, 0, 0, 1, 0, 0, 0, 0};
  return send_all(enc, sizeof enc);
}

Status RawRfbClient::read_loop() {
  KMR_TRY(request(false));
  for (;;) {
    uint8_t type = 0;
    KMR_TRY(read_exact(&type, 1, Clock::time_point::max()));  // the server answers when something changed
    const auto deadline = Clock::now() + timeout_;
    switch (type) {
      case 0:
        KMR_TRY(read_update());
        ++updates_;
        KMR_TRY(request(true));
        break;
      case 1: {  // SetColourMapEntries: not used in true colour, but well formed
        uint8_t h[5];
        KMR_TRY(read_exact(h, sizeof h, deadline));
        KMR_TRY(skip(uint64_t(be16(h + 3)) * 6, deadline));
        break;
      }
      case 2:  // Bell
        break;
      case 3: {  // ServerCutText
        uint8_t h[7];
        KMR_TRY(read_exact(h, sizeof h, deadline));
        const uint32_t n = be32(h + 3);
        if (n > kMaxCutText) return make_error("clipboard text of " + std::to_string(n) + " bytes");
        KMR_TRY(skip(n, deadline));
        break;
      }
      default:
        return make_error("unknown server message " + std::to_string(type));
    }
  }
}

Status RawRfbClient::read_update() {
  const auto deadline = Clock::now() + timeout_;
  uint8_t h[3];
  KMR_TRY(read_exact(h, sizeof h, deadline));
  const uint16_t rects = be16(h + 1);
  std::vector<uint8_t> row;
  for (uint32_t i = 0; i < rects; ++i) {
    uint8_t r[12];
    KMR_TRY(read_exact(r, sizeof r, deadline));
    const uint32_t x = be16(r), y = be16(r + 2), w = be16(r + 4), hgt = be16(r + 6);
    const auto enc = int32_t(be32(r + 8));
    switch (enc) {
      case kRaw: {
        // Sums of two 16-bit values: no wrap in 32 bits.
        if (x + w > width_ || y + hgt > height_)
          return make_error("a rectangle " + std::to_string(w) + "x" + std::to_string(hgt) + "+" +
                            std::to_string(x) + "+" + std::to_string(y) + " outside the framebuffer");
        row.resize(size_t(w) * kBytesPerPixel);
        const bool covers = watch_.x >= x && watch_.x < x + w && watch_.y >= y && watch_.y < y + hgt;
        uint8_t rgb[3] = {};
        for (uint32_t line = 0; line < hgt; ++line) {
          KMR_TRY(read_exact(row.data(), row.size(), deadline));
          if (covers && y + line == watch_.y) {
            const uint8_t* p = row.data() + size_t(watch_.x - x) * kBytesPerPixel;  // B, G, R, unused
            rgb[0] = p[2];
            rgb[1] = p[1];
            rgb[2] = p[0];
          }
        }
        if (covers && watch_.on_pixel) watch_.on_pixel(rgb, Clock::now());
        break;
      }
      case kDesktopSize:
        if (w == 0 || hgt == 0) return make_error("a new framebuffer size of zero");
        width_ = uint16_t(w);
        height_ = uint16_t(hgt);
        break;
      case kLastRect:
        return ok_status();
      case kPointerPos:
        break;
      case kRichCursor:
      case kXCursor: {
        if (w > kMaxCursorSide || hgt > kMaxCursorSide) return make_error("a cursor larger than its limit");
        const uint64_t mask = uint64_t((w + 7) / 8) * hgt;
        const uint64_t n = enc == kRichCursor ? uint64_t(w) * hgt * kBytesPerPixel + mask
                           : w * hgt == 0     ? 0
                                              : 6 + 2 * mask;
        KMR_TRY(skip(n, deadline));
        break;
      }
      default:
        return make_error("a rectangle in encoding " + std::to_string(enc) + ", which was not asked for");
    }
  }
  return ok_status();
}

}  // namespace bench_client
