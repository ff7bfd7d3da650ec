#include "kmr_common/module/shared_module.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

// Run only by the case below, in a copy of this test placed in a made-up
// build folder: opens the probe from that folder's modules/.
TEST(SharedModuleInABuildFolder, OpensTheProbe) {
  if (std::getenv("VELTRANO_PROBE_IN_BUILD_FOLDER") == nullptr) GTEST_SKIP() << "run by the case below";
  auto r = open_module("libkmr_module_probe.so", "veltrano_module_probe");
  ASSERT_TRUE(r.ok()) << r.error();
}

// A module is opened beside the program (or library) that loads it, or in a
// build folder above it (in the modules/ beside CMakeCache.txt: no path of
// the build is compiled in), and only where no other user could have placed
// or replaced it: the file and its folder owned by root or the loader's
// owner, and writable by neither group nor others.
TEST(SharedModule, AModuleIsOpenedOnlyWhereNoOtherUserCanWrite) {
  namespace fs = std::filesystem;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path probe;
  for (auto d = self.parent_path(); d != d.root_path(); d = d.parent_path()) {
    if (fs::exists(d / "CMakeCache.txt")) {
      probe = d / "modules" / "libkmr_module_probe.so";
      break;
    }
  }
  ASSERT_TRUE(fs::exists(probe)) << "no probe module in the build folder above " << self;
  constexpr auto g = fs::perms::group_write, o = fs::perms::others_write, none = fs::perms::none;
  struct Case {
    const char* what;
    bool beside;               // beside the program, else in the build's modules/
    const char* writable;      // what gets the write bit below, relative to the build folder
    fs::perms bit;
    bool nobodys;              // the module belongs to another user (as root only)
    bool found;
  };
  const Case cases[] = {
      {"a modules folder only its owner writes to", false, "", none, false, true},
      {"a module beside the program only its owner writes to", true, "", none, false, true},
      {"a modules folder anyone may write to", false, "modules", o, false, false},
      {"a modules folder its group may write to", false, "modules", g, false, false},
      {"a module anyone may write to", false, "modules/libkmr_module_probe.so", o, false, false},
      {"a module its group may write to", false, "modules/libkmr_module_probe.so", g, false, false},
      {"a build folder anyone may write to", false, ".", o, false, false},
      {"a module beside the program its group may write to", true, "tests/module/libkmr_module_probe.so", g, false,
       false},
      {"a module beside the program in a folder anyone may write to", true, "tests/module", o, false, false},
      {"a module of another user in modules/", false, "", none, true, false},
      {"a module of another user beside the program", true, "", none, true, false},
  };
  for (const auto& c : cases) {
    if (c.nobodys && ::geteuid() != 0) continue;
    std::string tmpl = (fs::temp_directory_path() / "kmr-module-build-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    fs::create_directories(root / "modules");
    fs::create_directories(root / "tests" / "module");
    std::ofstream(root / "CMakeCache.txt") << "\n";
    const fs::path module = (c.beside ? root / "tests" / "module" : root / "modules") / probe.filename();
    fs::copy_file(probe, module);
    const fs::path copy = root / "tests" / "module" / "kmr_module_tests";
    fs::copy_file(self, copy);
    if (c.bit != none) fs::permissions(root / c.writable, c.bit, fs::perm_options::add);
    if (c.nobodys) {
      ASSERT_EQ(::chown(module.c_str(), 65534, 65534), 0);
    }
    const std::string cmd = "VELTRANO_PROBE_IN_BUILD_FOLDER=1 '" + copy.string() +
                            "' --gtest_filter=SharedModuleInABuildFolder.OpensTheProbe 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = ::pclose(p);
    EXPECT_EQ(status == 0, c.found) << c.what << ":\n" << out;
    if (!c.found) {
      EXPECT_NE(out.find("libkmr_module_probe.so is not installed"), std::string::npos) << c.what << out;
    }
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace kmr_common::module
