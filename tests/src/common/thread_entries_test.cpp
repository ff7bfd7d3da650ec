#include "common/thread_entries.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "kmr_common/log/log.hpp"

namespace marivolte::common {
namespace {

TEST(ThreadEntries, LinkJobsRunOnOwnedThreads) {
  std::mutex mu;
  std::vector<std::string> sent, started;
  UrlLinkHandoff h{[&](const std::string& l) {
                     std::lock_guard lock(mu);
                     sent.push_back(l);
                     return kmr_common::Status(kmr_common::make_error("no main window"));
                   },
                   [&](const std::string& l) {
                     std::lock_guard lock(mu);
                     started.push_back(l);
                   }};
  ASSERT_TRUE(run_url_link_thread("veltrano://connect/1", h));
  ASSERT_TRUE(run_empty_link_thread(h));
  join_owned_threads();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"", "veltrano://connect/1"}));
  EXPECT_EQ(started.size(), 2u);
}

TEST(ThreadEntries, UpdateCheckFailureIsLoggedAtDebug) {
  kmr_common::log::set_level(kmr_common::log::Level::debug);
  kmr_common::log::ScopedCapture cap;
  ASSERT_TRUE(run_update_check_thread([] { return kmr_common::Status(kmr_common::make_error("no network")); }));
  join_owned_threads();
  EXPECT_TRUE(cap.contains("no network, vuzadozedid::common:"));
  kmr_common::log::set_level(kmr_common::log::Level::info);
}

}  // namespace
}  // namespace marivolte::common
