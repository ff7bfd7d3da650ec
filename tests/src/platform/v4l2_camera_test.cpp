/*
 * Runs the camera source on a folder without devices, on a machine without cameras and on a real
 * camera if there is one. The first two share one helper that expects an empty list and fixed
 * error texts. The tests that depend on the machine's /dev skip themselves when it does not suit
 * them, so a pass there may mean that nothing was checked.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/camera.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

// With the error_code overload an unreadable folder gives an empty range, so the answer is false
// instead of an exception. `rfind("video", 0) == 0` is a prefix test: "video0" matches, "my-video"
// does not.
bool has_video_nodes(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("video", 0) == 0) return true;
  return false;
}

// No cameras at all: an empty list, and the texts of a missing camera.
void expect_no_cameras(const std::string& dev_dir) {
  auto source = make_camera_source(dev_dir);
  ASSERT_TRUE(source.ok()) << source.error();
  variz::camera::Cameras cameras(**source);
  // Support and presence are separate answers: the platform counts as supported even with no
  // camera attached.
  EXPECT_TRUE(cameras.is_supported());
  EXPECT_FALSE(cameras.exists());
  auto all = cameras.all_info();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(cameras.cached_info().empty());
  EXPECT_EQ(cameras.get_camera_resolution(0).error(), "create camera0 error:  No such device");
  EXPECT_EQ(cameras.new_capturer(2).error(), "create camera2 error:  No such device");
}

TEST(V4l2Camera, EmptyDeviceFolderListsNothing) {
  auto dir = std::filesystem::temp_directory_path() / ("v4l2-empty-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  expect_no_cameras(dir.string());
  std::filesystem::remove_all(dir);
}

TEST(V4l2Camera, MachineWithoutCameraListsNothing) {
  if (has_video_nodes("/dev")) GTEST_SKIP() << "a V4L2 device is present on this machine";
  expect_no_cameras("/dev");
}

TEST(V4l2Camera, RealCameraGivesRgbaFrames) {
  auto source = make_camera_source("/dev");
  ASSERT_TRUE(source.ok());
  variz::camera::Cameras cameras(**source);
  // Asks the source and not has_video_nodes, since a video node can exist without being a usable
  // camera.
  if (!cameras.exists()) GTEST_SKIP() << "no usable V4L2 camera on this machine";
  auto all = cameras.all_info();
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_FALSE(all->empty());
  auto cap = cameras.new_capturer(0);
  ASSERT_TRUE(cap.ok()) << cap.error();
  auto f = (*cap)->frame(0ms);
  ASSERT_TRUE(f.ok()) << f.error();
  const auto& p = std::get<variz::PixelFrame>(*f);
  EXPECT_EQ(p.pixfmt, variz::Pixfmt::RGBA);
  EXPECT_EQ(static_cast<int32_t>(p.width), (*all)[0].width);
  // Four bytes a pixel with no row padding: 640x480 would have to give exactly 1,228,800 bytes.
  EXPECT_EQ(p.data.size(), static_cast<size_t>(p.width) * p.height * 4);
}

}  // namespace
}  // namespace platform
