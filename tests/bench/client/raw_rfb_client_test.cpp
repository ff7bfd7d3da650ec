// The bench's raw RFB reader against a scripted server on the other end of a
// socket pair: the script is written whole, then the server's side closes,
// so every case ends with the reader stopped and its fault (or the close) kept.
#include "bench/client/raw_rfb_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bench_client::RawRfbClient;
using Bytes = std::vector<uint8_t>;

void add16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void add32(Bytes& b, uint32_t v) {
  add16(b, v >> 16);
  add16(b, v & 0xffff);
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes version(const char* v = "RFB 003.008\n") { return Bytes(v, v + 12); }
Bytes security_none() { return {1, 1, 0, 0, 0, 0}; }
Bytes server_init(uint32_t w, uint32_t h, uint32_t name_len = 2) {
  Bytes b;
  add16(b, w);
  add16(b, h);
  const Bytes pf = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  b = b + pf;
  add32(b, name_len);
  if (name_len == 2) b = b + Bytes{'v', 'm'};
  return b;
}
// A 4x4 desktop whose watched pixel is (2, 1).
Bytes hello() { return version() + security_none() + server_init(4, 4); }
Bytes update(uint16_t rects) {
  Bytes b = {0, 0};
  add16(b, rects);
  return b;
}
Bytes rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, int32_t enc) {
  Bytes b;
  add16(b, x);
  add16(b, y);
  add16(b, w);
  add16(b, h);
  add32(b, uint32_t(enc));
  return b;
}
// w x h raw pixels at (x0, y0), all 0x000000 but (2, 1), which is 0x112233.
Bytes pixels(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  Bytes b;
  for (uint32_t y = y0; y < y0 + h; ++y)
    for (uint32_t x = x0; x < x0 + w; ++x) {
      const bool watched = x == 2 && y == 1;
      b = b + (watched ? Bytes{0x33, 0x22, 0x11, 0} : Bytes{0, 0, 0, 0});  // B, G, R, unused
    }
  return b;
}

struct Case {
  const char* name;
  Bytes script;
  std::string fault;  // a part of the error text, of start() or of the reader
  bool handshake_fails = false;
  bool sees_pixel = false;
  uint64_t updates = 0;
};

const char* kClosed = "the server closed the connection";

std::vector<Case> cases() {
  Bytes huge_cut = {3, 0, 0, 0};
  add32(huge_cut, 0xffffffffu);
  Bytes ok_cut = {3, 0, 0, 0};
  add32(ok_cut, 3);
  ok_cut = ok_cut + Bytes{'a', 'b', 'c'};
  Bytes refused = version() + Bytes{0};
  add32(refused, 0xffffffffu);
  return {
      {"raw rectangle over the pixel reports its colour", hello() + update(1) + rect(0, 0, 4, 4, 0) + pixels(0, 0, 4, 4),
       kClosed, false, true, 1},
      {"rectangle beside the pixel reports nothing", hello() + update(1) + rect(0, 2, 4, 2, 0) + pixels(0, 2, 4, 2),
       kClosed, false, false, 1},
      {"last-rect ends an update of unknown length",
       hello() + update(0xffff) + rect(2, 1, 1, 1, 0) + pixels(2, 1, 1, 1) + rect(0, 0, 0, 0, -224), kClosed, false,
       true, 1},
      {"bell, colour map and clipboard are skipped",
       hello() + Bytes{2} + Bytes{1, 0, 0, 0, 0, 1} + Bytes(6, 0) + ok_cut + update(0), kClosed, false, false, 1},
      {"rectangle past the right edge", hello() + update(1) + rect(3, 0, 2, 1, 0), "outside the framebuffer"},
      {"rectangle of 65535x65535", hello() + update(1) + rect(0, 0, 0xffff, 0xffff, 0), "outside the framebuffer"},
      {"offset and size that wrap 16 bits", hello() + update(1) + rect(0xffff, 0xffff, 0xffff, 0xffff, 0),
       "outside the framebuffer"},
      {"smaller desktop, then a rectangle of the old size",
       hello() + update(2) + rect(0, 0, 2, 2, -223) + rect(0, 0, 4, 4, 0), "outside the framebuffer"},
      {"pixels cut short", hello() + update(1) + rect(0, 0, 4, 4, 0) + Bytes(10, 0), kClosed},
      {"rectangle header cut short", hello() + update(2) + rect(0, 0, 1, 1, 0) + pixels(0, 0, 1, 1) + Bytes{0, 0},
       kClosed},
      {"encoding that was not asked for", hello() + update(1) + rect(0, 0, 4, 4, 16), "not asked for"},
      {"cursor above its limit", hello() + update(1) + rect(0, 0, 4096, 4096, -239), "cursor"},
      {"clipboard text of 4 GiB", hello() + huge_cut, "clipboard text"},
      {"unknown message type", hello() + Bytes{200}, "unknown server message 200"},
      {"desktop name of 4 GiB", version() + security_none() + server_init(4, 4, 0xffffffffu), "desktop name", true},
      {"empty framebuffer", version() + security_none() + server_init(0, 4), "empty framebuffer", true},
      {"version 3.3 only", version("RFB 003.003\n"), "only RFB 3.3", true},
      {"not an RFB server", version("HTTP/1.1 200"), "not an RFB server", true},
      {"no security type None", version() + Bytes{1, 2}, "no security type None", true},
      {"refusal with a 4 GiB reason", refused, "a reason of", true},
      {"security failed", version() + Bytes{1, 1, 0, 0, 0, 1, 0, 0, 0, 2, 'n', 'o'}, "security failed: no", true},
      {"handshake cut short", Bytes{'R', 'F', 'B'}, kClosed, true},
  };
}

TEST(RawRfbClient, ScriptedServers) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(::write(sv[1], c.script.data(), c.script.size()), ssize_t(c.script.size()));
    ::shutdown(sv[1], SHUT_WR);
    std::optional<std::array<uint8_t, 3>> seen;
    RawRfbClient::Watch watch;
    watch.x = 2;
    watch.y = 1;
    watch.on_pixel = [&seen](const uint8_t* rgb, RawRfbClient::Clock::time_point) {
      seen = std::array<uint8_t, 3>{rgb[0], rgb[1], rgb[2]};
    };
    auto client = RawRfbClient::start(sv[0], std::move(watch), 5s);
    if (c.handshake_fails) {
      ASSERT_FALSE(client.ok());
      EXPECT_NE(client.error().find(c.fault), std::string::npos) << client.error();
    } else {
      ASSERT_TRUE(client.ok()) << client.error();
      ASSERT_TRUE((*client)->wait_stopped(5s));
      EXPECT_NE((*client)->error().find(c.fault), std::string::npos) << (*client)->error();
      EXPECT_EQ((*client)->updates(), c.updates);
      EXPECT_EQ(seen.has_value(), c.sees_pixel);
      if (seen) {
        EXPECT_EQ(*seen, (std::array<uint8_t, 3>{0x11, 0x22, 0x33}));
      }
    }
    ::close(sv[1]);
  }
}

}  // namespace
