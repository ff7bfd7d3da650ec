// The Qt backends module as the tray and the whiteboard find it: the one
// built beside the core loads; a missing module or a library without the
// entry is an error that says so, never a crash.
#include "platform/qt_backends.hpp"

#include <gtest/gtest.h>

namespace {

namespace qb = platform::qt_backends;

TEST(QtBackends, TheBuiltModuleLoadsThroughTheRunPath) {
  auto b = qb::load_qt_backends();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ((*b)->abi_version, qb::kAbiVersion);
  auto again = qb::load_qt_backends();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *b);
}

TEST(QtBackends, AMissingOrForeignModuleIsAnEnglishError) {
  struct Case {
    std::string file;
    std::string starts;
  };
  const Case cases[] = {
      {"/nonexistent/libveltrano_qt_backends.so", "cannot load the Qt backends (/nonexistent/libveltrano_qt_backends.so): "},
      {"libxcb.so.1", "the Qt backends module has no entry veltrano_qt_backends: "},
  };
  for (const auto& c : cases) {
    auto r = qb::testing::open_module(c.file);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << r.error();
  }
}

}  // namespace
