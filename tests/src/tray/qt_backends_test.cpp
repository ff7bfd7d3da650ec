// The Qt backends module as the tray and the whiteboard find it: the one
// built into the modules folder loads through the shared-module loader; a
// missing module, a library without the entry and a module of another build
// are errors that say so, never a crash.
#include "platform/qt_backends.hpp"

#include <gtest/gtest.h>

#include "kmr_common/module/shared_module.hpp"

namespace {

namespace qb = platform::qt_backends;

TEST(QtBackends, TheBuiltModuleLoadsFromTheModulesFolder) {
  auto b = qb::load_qt_backends();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_NE((*b)->run_tray, nullptr);
  EXPECT_NE((*b)->run_whiteboard, nullptr);
  auto again = qb::load_qt_backends();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *b);
}

// The shared-module tests' probes stand for a library without the entry and a
// module of another build.
TEST(QtBackends, AMissingOrForeignModuleIsAnEnglishError) {
  struct Case {
    std::string file;
    std::string entry;
    std::string says;
  };
  const std::string abi = std::to_string(kmr_common::module::kModuleAbi);
  const Case cases[] = {
      {"libveltrano_qt_backends_gone.so", qb::kEntryName,
       "the module libveltrano_qt_backends_gone.so is not installed (looked at "},
      {"libkmr_module_probe.so", qb::kEntryName,
       std::string("libkmr_module_probe.so has no entry point ") + qb::kEntryName},
      {"libkmr_module_probe_other.so", "veltrano_module_probe",
       "libkmr_module_probe_other.so is from another build: it refused module ABI " + abi},
  };
  for (const auto& c : cases) {
    auto r = kmr_common::module::open_module(c.file, c.entry);
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
  }
}

}  // namespace
