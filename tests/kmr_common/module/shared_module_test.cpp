#include "kmr_common/module/shared_module.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"
#include "tests/kmr_common/module/probe_module.hpp"

namespace kmr_common::module {
namespace {

TEST(SharedModule, AMissingModuleIsAnEnglishErrorKeptForTheProcess) {
  auto first = open_module("libveltrano_no_such_module.so", "veltrano_module_probe");
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().find("the module libveltrano_no_such_module.so is not installed"), std::string::npos)
      << first.error();
  auto again = open_module("libveltrano_no_such_module.so", "veltrano_module_probe");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), first.error());
}

// The refusal is kept for that entry only: the file's own entry still opens.
TEST(SharedModule, AMissingEntryPointIsRefused) {
  auto r = open_module("libkmr_module_probe_b.so", "veltrano_no_such_entry");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("has no entry point veltrano_no_such_entry"), std::string::npos) << r.error();
  auto own = open_module("libkmr_module_probe_b.so", "veltrano_module_probe");
  EXPECT_TRUE(own.ok()) << own.error();
}

TEST(SharedModule, AModuleOfAnotherBuildIsRefused) {
  auto r = open_module("libkmr_module_probe_other.so", "veltrano_module_probe");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("libkmr_module_probe_other.so is from another build: it refused module ABI " +
                           std::to_string(kModuleAbi)),
            std::string::npos)
      << r.error();
}

// A local module's entry stays out of the process's scope; a global one's is
// found there by name. Both probes export the same name: the one found is the
// global one, though the local one was opened first.
TEST(SharedModule, OnlyAGlobalModuleJoinsTheProcesssScope) {
  ASSERT_TRUE(open_module("libkmr_module_probe.so", "veltrano_module_probe").ok());
  auto g = open_module("libkmr_module_probe_b.so", "veltrano_module_probe", Scope::global);
  ASSERT_TRUE(g.ok()) << g.error();
  void* found = ::dlsym(RTLD_DEFAULT, "veltrano_module_probe");
  ASSERT_NE(found, nullptr);
  Dl_info info{};
  ASSERT_NE(::dladdr(found, &info), 0);
  EXPECT_TRUE(std::string(info.dli_fname).ends_with("/libkmr_module_probe_b.so")) << info.dli_fname;
}

// The module has no logging of its own: its lines pass the host's filter and
// reach the host's sinks.
TEST(SharedModule, TheFactoryIsOpenedOnceAndLogsThroughTheHost) {
  auto a = open_module("libkmr_module_probe.so", "veltrano_module_probe");
  ASSERT_TRUE(a.ok()) << a.error();
  auto b = open_module("libkmr_module_probe.so", "veltrano_module_probe");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  const auto* probe = static_cast<const ProbeFactory*>(*a);

  log::set_level(log::Level::warn);
  {
    log::ScopedCapture cap;
    EXPECT_EQ(probe->log_twice("from the module"), 15u);
    EXPECT_FALSE(cap.contains("info from the module"));
    ASSERT_TRUE(cap.contains("warn from the module"));
    EXPECT_EQ(cap.lines().back().target, "probe_module");
  }
  log::set_level(log::Level::info);
  log::ScopedCapture cap;
  (void)probe->log_twice("again");
  EXPECT_TRUE(cap.contains("info again"));
}

}  // namespace
}  // namespace kmr_common::module
