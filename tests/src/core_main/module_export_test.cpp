// The core's module loader over C, as the host opens its UI with it: the
// factory, or null with the English reason cut to the caller's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core_main/entry.hpp"

namespace {

TEST(OpenModuleExport, GivesTheFactoryOrTheReasonCutToTheBuffer) {
  char why[256] = "stale";
  EXPECT_NE(veltrano_open_module("libkmr_module_probe.so", "veltrano_module_probe", false, why, sizeof why), nullptr);
  EXPECT_STREQ(why, "");

  struct Case {
    const char* file;
    const char* entry;
    size_t size;
    std::string says;
  };
  const Case cases[] = {
      {"libkmr_module_probe_other.so", "veltrano_module_probe", sizeof why, "is from another build"},
      {"libveltrano_no_such_module.so", "veltrano_module_probe", sizeof why, "is not installed"},
      {nullptr, "veltrano_module_probe", sizeof why, "no module or entry named"},
      {"libkmr_module_probe.so", nullptr, sizeof why, "no module or entry named"},
      {"libkmr_module_probe_other.so", "veltrano_module_probe", 8, "the mod"},  // 7 bytes and the terminator
  };
  for (const auto& c : cases) {
    std::memset(why, 'x', sizeof why);
    EXPECT_EQ(veltrano_open_module(c.file, c.entry, false, why, c.size), nullptr) << c.says;
    ASSERT_LT(std::strlen(why), c.size) << c.says;
    EXPECT_NE(std::string(why).find(c.says), std::string::npos) << why;
  }
  // No buffer: still no answer and no write.
  EXPECT_EQ(veltrano_open_module("libkmr_module_probe_other.so", "veltrano_module_probe", false, nullptr, 0), nullptr);
}

}  // namespace
