/*
 * Tests listing cameras as displays, asking for permission, capturing frames and decoding raw
 * camera formats to RGBA. The listing and capture tests put Cameras on top of a synthetic source
 * whose cameras, permission and errors are set beforehand, and no_waiting stands in for the wait
 * on the permission prompt. The decoding tests need no camera: they build one two-coloured picture
 * in four formats and compare the RGBA result with the known colours, then feed in damaged or
 * mislabelled frames.
 */
#include "variz/capture/camera.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

#include "tests/fakes/platform/synthetic_camera.hpp"

namespace variz::camera {
namespace {

using namespace std::chrono_literals;
using fakes::SyntheticCameraSource;

// Answers at once instead of waiting out the limit; the limit must be the
// 30 s of the permission prompt.
std::optional<bool> no_waiting(std::future<bool>& answer, std::chrono::seconds limit) {
  // Checked only when a wait takes place, so tests with permission already granted never reach it.
  EXPECT_EQ(limit, 30s);
  // An empty optional means nobody answered, which all_info() reports as a timeout; a ready false
  // is a refusal.
  if (answer.wait_for(0s) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Each test starts with its own source of two cameras. Every cameras() call returns a new object
// with an empty cache over that same source, so changes to the source carry over between calls
// within a test.
class CameraList : public ::testing::Test {
 protected:
  CameraList() { source.cameras = {{"Front", 1280, 720}, {"Desk", 640, 480}}; }
  Cameras cameras() { return Cameras(source, no_waiting); }
  SyntheticCameraSource source;
};

TEST_F(CameraList, CamerasAreDisplaysSideBySide) {
  auto c = cameras();
  // The cache is filled by all_info(), not by construction.
  EXPECT_TRUE(c.cached_info().empty());
  auto all = c.all_info();
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), 2u);
  const auto& a = (*all)[0];
  const auto& b = (*all)[1];
  EXPECT_EQ(a.x, 0);
  // Each camera is placed where the previous one ends: the first is 1280 wide, so the second
  // starts at x 1280.
  EXPECT_EQ(b.x, 1280);
  EXPECT_EQ(a.y, 0);
  EXPECT_EQ(b.y, 0);
  EXPECT_EQ(b.width, 640);
  EXPECT_EQ(b.height, 480);
  EXPECT_EQ(b.name, "Desk");
  EXPECT_TRUE(b.online);
  EXPECT_FALSE(b.cursor_embedded);
  EXPECT_EQ(b.original_resolution.get().width, 640);
  EXPECT_EQ(b.original_resolution.get().height, 480);
  EXPECT_EQ(a.scale, 1.0);
  EXPECT_EQ(c.cached_info(), *all);
  EXPECT_EQ(source.access_requests, 0);
}

struct PermissionCase {
  const char* what;
  Permission state;
  SyntheticCameraSource::Answer answer;
  const char* error;  // nullptr: both cameras listed
};

TEST_F(CameraList, PermissionIsAskedOnlyWhenMissing) {
  using A = SyntheticCameraSource::Answer;
  const PermissionCase cases[] = {
      {"granted at the prompt", Permission::NotDetermined, A::Grant, nullptr},
      {"refused at the prompt", Permission::NotDetermined, A::Deny, "Camera permission denied"},
      {"denied before", Permission::Denied, A::Deny, "Camera permission denied"},
      {"no answer", Permission::NotDetermined, A::Never, "Timed out waiting for camera permission"},
  };
  for (const auto& pc : cases) {
    // All four cases share one source, so state, answer and counter are set again before each.
    source.permission_state = pc.state;
    source.answer = pc.answer;
    source.access_requests = 0;
    auto c = cameras();
    EXPECT_FALSE(c.exists()) << pc.what;  // never asks
    EXPECT_EQ(source.access_requests, 0) << pc.what;
    auto all = c.all_info();
    // A permission denied earlier is requested once as well, just like an undecided one.
    EXPECT_EQ(source.access_requests, 1) << pc.what;
    if (pc.error) {
      ASSERT_FALSE(all.ok()) << pc.what;
      EXPECT_EQ(all.error(), pc.error) << pc.what;
      EXPECT_TRUE(c.cached_info().empty()) << pc.what;
    } else {
      ASSERT_TRUE(all.ok()) << pc.what << ": " << all.error();
      EXPECT_EQ(all->size(), 2u) << pc.what;
      // After a grant, exists() sees the cameras on the same object that returned false before.
      EXPECT_TRUE(c.exists()) << pc.what;
    }
  }
}

// Each block breaks one thing in the shared source, builds a new Cameras and then restores the
// source, so that the next block sees a single failure. The last block needs no restoring.
TEST_F(CameraList, FailureTexts) {
  {
    source.supported = false;
    auto c = cameras();
    auto all = c.all_info();
    // Without support the list is empty but not an error, while the calls that take an index do
    // fail.
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all->empty());
    EXPECT_FALSE(c.exists());
    EXPECT_EQ(c.get_camera_resolution(0).error(), "Camera is not supported on this macOS version");
    EXPECT_EQ(c.new_capturer(0).error(), "Camera is not supported on this macOS version");
    source.supported = true;
  }
  {
    source.permission_state = Permission::Denied;
    auto c = cameras();
    // These calls say "not granted", where all_info() says "denied".
    EXPECT_EQ(c.get_camera_resolution(0).error(), "Camera permission not granted");
    EXPECT_EQ(c.new_capturer(1).error(), "Camera permission not granted");
    source.permission_state = Permission::Authorized;
  }
  {
    source.query_error = "bus gone";
    auto c = cameras();
    EXPECT_EQ(c.all_info().error(), "Query cameras error: bus gone");
    EXPECT_FALSE(c.exists());
    source.query_error.reset();
  }
  {
    source.cameras[1].fails_to_open = true;
    auto c = cameras();
    // The number in the text is the zero-based index, and the two spaces after the colon are part
    // of the expected text.
    EXPECT_EQ(c.get_camera_resolution(1).error(), "create camera1 error:  device busy");
    EXPECT_EQ(c.all_info().error(), "create camera1 error:  device busy");
    // The cameras opened before the failing one stay listed.
    ASSERT_EQ(c.cached_info().size(), 1u);
    EXPECT_EQ(c.cached_info()[0].name, "Front");
  }
}

TEST_F(CameraList, ResolutionOfOneCamera) {
  // Works on a new object, with no all_info() call before it.
  auto r = cameras().get_camera_resolution(1);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->width, 640);
  EXPECT_EQ(r->height, 480);
}

TEST(CameraCapture, RgbaFramesUntilThePictureStopsChanging) {
  SyntheticCameraSource source;
  // The trailing true makes the second camera repeat the same picture.
  source.cameras = {{"Moving", 64, 32}, {"Still", 16, 8, true}};
  Cameras cameras(source, no_waiting);

  auto moving = cameras.new_capturer(0);
  ASSERT_TRUE(moving.ok()) << moving.error();
  for (int n = 0; n < 3; ++n) {
    auto f = (*moving)->frame(0ms);
    ASSERT_TRUE(f.ok()) << f.error();
    const auto& p = std::get<PixelFrame>(*f);
    EXPECT_EQ(p.pixfmt, Pixfmt::RGBA);
    EXPECT_EQ(p.width, 64u);
    EXPECT_EQ(p.height, 32u);
    EXPECT_EQ(stride(*f), std::vector<uint32_t>{256});
    ASSERT_EQ(p.data.size(), 64u * 32u * 4u);
    // Byte offset (5 * 64 + 7) * 4 = 1308. The scene has red = x, green = y and blue 64; the bar
    // only reaches x 0 to 2 here, so it never covers this pixel.
    const uint8_t* px = p.data.data() + (5 * 64 + 7) * 4;  // x 7, y 5
    EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[3]}), (std::vector<int>{7, 5, 64, 255}));
    const uint8_t* bar = p.data.data() + (5 * 64 + n) * 4;  // the bar has moved to x = n
    EXPECT_EQ(bar[2], 255);
  }

  auto still = cameras.new_capturer(1);
  ASSERT_TRUE(still.ok());
  ASSERT_TRUE((*still)->frame(0ms).ok());
  // An unchanged picture is reported as would-block instead of being delivered a second time.
  auto again = (*still)->frame(0ms);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(is_would_block(again.error_value()));
}

// ---- decoding ----------------------------------------------------------------

struct Rgb {
  uint8_t r, g, b;
};

// A 16x8 picture: left half one colour, right half another.
constexpr uint32_t kW = 16, kH = 8;
constexpr Rgb kLeft{200, 40, 40}, kRight{30, 160, 220};
Rgb colour_at(uint32_t x) { return x < kW / 2 ? kLeft : kRight; }

std::vector<uint8_t> rgb24() {
  std::vector<uint8_t> v;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) v.insert(v.end(), {colour_at(x).r, colour_at(x).g, colour_at(x).b});
  return v;
}

// BT.601 limited range, as cameras send it.
void yuv_of(Rgb c, uint8_t& y, uint8_t& u, uint8_t& v) {
  // For the left colour (200, 40, 40) this gives Y 91, U 104, V 198, with fractions cut off.
  y = static_cast<uint8_t>(16 + (65.738 * c.r + 129.057 * c.g + 25.064 * c.b) / 256);
  u = static_cast<uint8_t>(128 + (-37.945 * c.r - 74.494 * c.g + 112.439 * c.b) / 256);
  v = static_cast<uint8_t>(128 + (112.439 * c.r - 94.154 * c.g - 18.285 * c.b) / 256);
}

// Two pixels share four bytes, so a row takes 32. The colour changes at x 8, an even column, so no
// pair mixes both colours.
std::vector<uint8_t> yuyv() {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; x += 2) {
      uint8_t Y, U, V;
      yuv_of(colour_at(x), Y, U, V);
      out.insert(out.end(), {Y, U, Y, V});
    }
  return out;
}

std::vector<uint8_t> nv12() {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t Y, U, V;
      yuv_of(colour_at(x), Y, U, V);
      out.push_back(Y);
    }
  // One U, V pair for each 2x2 block, in rows of 16 bytes: 64 bytes after the 128 of luma, 192 in
  // all.
  for (uint32_t y = 0; y < kH / 2; ++y)
    for (uint32_t x = 0; x < kW; x += 2) {
      uint8_t Y, U, V;
      yuv_of(colour_at(x), Y, U, V);
      out.insert(out.end(), {U, V});
    }
  return out;
}

std::vector<uint8_t> mjpeg() {
  auto rgb = rgb24();
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // With a null buffer TurboJPEG allocates the output itself, hence tjFree after the copy. Full
  // chroma resolution and quality 98 keep the two colours close to their originals.
  EXPECT_EQ(tjCompress2(tj, rgb.data(), kW, kW * 3, kH, TJPF_RGB, &jpeg, &size, TJSAMP_444, 98, 0), 0);
  std::vector<uint8_t> out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

struct DecodeCase {
  const char* what;
  RawFormat format;
  std::vector<uint8_t> data;
  // Bytes per row of the first plane; 0 for MJPEG, whose compressed data has no rows.
  uint32_t stride;
};

TEST(CameraDecode, EveryAcceptedFormatGivesTheRgbaPicture) {
  const DecodeCase cases[] = {
      {"RGB24", RawFormat::RGB24, rgb24(), kW * 3},
      {"YUYV", RawFormat::YUYV, yuyv(), kW * 2},
      {"NV12", RawFormat::NV12, nv12(), kW},
      {"MJPEG", RawFormat::MJPEG, mjpeg(), 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> rgba;
    auto s = decode_to_rgba(RawFrame{c.format, c.data, kW, kH, c.stride}, rgba);
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.error();
    ASSERT_EQ(rgba.size(), kW * kH * 4) << c.what;
    // Two columns from each half, away from the edge between x 7 and 8, where chroma scaling or
    // JPEG loss could blend the colours.
    for (uint32_t x : {0u, 3u, 12u, 15u}) {
      const uint8_t* p = &rgba[(4 * kW + x) * 4];
      Rgb want = colour_at(x);
      // The margin absorbs rounding in the YUV conversion and JPEG loss; alpha must match exactly.
      EXPECT_NEAR(p[0], want.r, 6) << c.what << " x " << x;
      EXPECT_NEAR(p[1], want.g, 6) << c.what << " x " << x;
      EXPECT_NEAR(p[2], want.b, 6) << c.what << " x " << x;
      EXPECT_EQ(p[3], 255) << c.what;
    }
  }
}

TEST(CameraDecode, BadFramesAreErrorsNotOverreads) {
  std::vector<uint8_t> rgba;
  auto short_rgb = rgb24();
  short_rgb.resize(short_rgb.size() - 1);
  // In order: 383 bytes where 384 are needed, a stride of 16 for rows of 32, and 128 bytes where
  // NV12 needs 192. The last has no JPEG header.
  const DecodeCase cases[] = {
      {"short RGB24", RawFormat::RGB24, short_rgb, kW * 3},
      {"stride below the row", RawFormat::YUYV, yuyv(), kW},
      {"NV12 without chroma", RawFormat::NV12, std::vector<uint8_t>(kW * kH), kW},
      {"not a JPEG", RawFormat::MJPEG, std::vector<uint8_t>(100, 7), 0},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(decode_to_rgba(RawFrame{c.format, c.data, kW, kH, c.stride}, rgba).ok()) << c.what;
  // A JPEG whose picture is larger than its format must not be written past the buffer.
  auto jpeg = mjpeg();
  // The JPEG holds 16x8 pixels, 512 bytes as RGBA, but the frame declares 8x8, which is 256.
  EXPECT_FALSE(decode_to_rgba(RawFrame{RawFormat::MJPEG, jpeg, kW / 2, kH, 0}, rgba).ok());
}

}  // namespace
}  // namespace variz::camera
