#include "clipboard/channels.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace clipboard {
namespace {

kmr::Cliprdr try_empty() {
  kmr::Cliprdr c;
  c.set_try_empty(kmr::CliprdrTryEmpty{});
  return c;
}

TEST(ClipFileChannels, SessionsGetIdsInOrderOfFirstUse) {
  ClipFileChannels reg;
  EXPECT_FALSE(reg.clip_channel_registered("peer-a"));
  auto [a, rx_a] = reg.get_or_create_client_clip_channel("peer-a");
  auto [b, rx_b] = reg.get_or_create_client_clip_channel("peer-b");
  auto [a2, rx_a2] = reg.get_or_create_client_clip_channel("peer-a");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(a2, 1);
  EXPECT_EQ(rx_a, rx_a2);
  EXPECT_EQ(reg.clip_channel_registered("peer-b"), 2);
  ASSERT_TRUE(reg.send_clip_file_to_conn(2, try_empty()));
  EXPECT_FALSE(rx_a->try_recv());
  EXPECT_TRUE(rx_b->try_recv());
}

TEST(ClipFileChannels, RemovedConnectionIsNotFoundAndItsDrainerEnds) {
  ClipFileChannels reg;
  auto rx = reg.get_or_create_server_clip_channel(7);
  std::thread drainer([rx] {
    while (rx->recv()) {
    }
  });
  reg.send_clip_file_to_all_channels(try_empty());
  reg.remove_clipboard_channel(7);
  drainer.join();  // ends only because remove closed the channel
  auto sent = reg.send_clip_file_to_conn(7, try_empty());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "invalid request: conn_id not found");
  auto fresh = reg.get_or_create_server_clip_channel(7);
  EXPECT_NE(fresh, rx);
  EXPECT_TRUE(reg.send_clip_file_to_conn(7, try_empty()));
  EXPECT_TRUE(fresh->try_recv());
  EXPECT_FALSE(rx->push(try_empty()));
}

TEST(ClipFileChannels, BroadcastReachesEveryChannelInOrder) {
  ClipFileChannels reg;
  auto s = reg.get_or_create_server_clip_channel(3);
  auto [id, c] = reg.get_or_create_client_clip_channel("peer");
  reg.send_clip_file_to_all_channels(try_empty());
  reg.send_clip_file_to_all_channels(kmr::Cliprdr{});
  for (const auto& rx : {s, c}) {
    auto first = rx->try_recv();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->union_case() == kmr::Cliprdr::UnionCase::kTryEmpty);
    ASSERT_TRUE(rx->try_recv());
    EXPECT_FALSE(rx->try_recv());
  }
}

}  // namespace
}  // namespace clipboard
