#include "platform/heap.hpp"
#include "tests/support/peak_rss.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using marivolte::testing::rss_anon_kib;

// Pages the compiler may not drop with the unread block.
void touch(void* p, size_t n) {
  std::memset(p, 1, n);
  asm volatile("" : : "r"(p) : "memory");
}

// In a child of its own (the heap's settings are the process's): a decoder's
// pattern of a large frame freed, then a smaller picture allocated beside a
// live block and freed. Exits 0 when the picture's pages left the resident
// set with its free.
[[noreturn]] void picture_freed_child() {
  constexpr size_t kFrame = 8 << 20, kPicture = 4 << 20;
  platform::give_back_large_blocks(256 * 1024);
  void* frame = std::malloc(kFrame);
  touch(frame, kFrame);
  std::free(frame);
  auto* picture = static_cast<char*>(std::malloc(kPicture));
  touch(picture, kPicture);
  void* live = std::malloc(64);  // keeps the picture off the top of the heap
  touch(live, 64);
  const long held = rss_anon_kib();
  std::free(picture);
  const long after = rss_anon_kib();
  std::free(live);
  std::_Exit(held - after >= 3 * 1024 ? 0 : 1);
}

TEST(Heap, AFreedPictureLeavesTheResidentSetAfterALargerFrameWasFreed) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) picture_freed_child();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the freed picture stayed resident in the heap";
}

}  // namespace
