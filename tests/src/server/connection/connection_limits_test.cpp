// What one logged-in peer can make the connection hold, through the real
// connection task: the frame cap after login and the clipboard's budget.
#include <cstring>
#include <random>

#include "clipboard/content.hpp"
#include "connection_fixture.hpp"
#include "kmr_common/compress/compress.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/clipboard_rules.hpp"
#include "tests/fakes/platform/fake_pasteboard.hpp"
#include "tests/support/peak_rss.hpp"

namespace marivolte::server::connection {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Each row: a raw frame of `size` bytes after login; whether the connection
// takes it (and answers a probe after it) or ends on it; what the process may
// grow by meanwhile. The peer's own copy of the frame is part of that. A
// taken frame is held once, and half a frame more while our read buffer
// grows: an allocator that an earlier large free taught to keep such blocks
// in its heap keeps the old half resident. A refused one is never read whole.
TEST_F(ConnectionTest, AfterLoginAFrameAboveTheCapEndsTheConnectionAndOneBelowIsTaken) {
  struct Case {
    size_t size;
    bool taken;
    size_t max_growth;
  };
  for (const Case& c : {Case{64 * kMiB, true, 170 * kMiB}, Case{80 * kMiB, false, 120 * kMiB}}) {
    SCOPED_TRACE(c.size / kMiB);
    kmr_common::log::ScopedCapture capture;
    testing::reset_peak_rss();
    const size_t before = testing::peak_rss();
    Side side;
    open(side, args());
    side_ = &side;
    peer_ = std::move(side.peer);
    bool probe_answered = false;
    bool ended = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto h = co_await read_hash();
          co_await send(login(h, kTemporary));
          const bool in = co_await read_peer_info();
          CO_ASSERT(in);
          // The writer runs beside the reads: a refused frame is never read
          // whole, so its write only ends with the connection.
          asio::co_spawn(
              io_,
              [&]() -> asio::awaitable<void> {
                auto room = peer_->tcp()->begin_frame(c.size);
                if (!room.ok()) co_return;
                std::memset(room->data(), 0xEE, room->size());  // no valid message
                (void)co_await peer_->tcp()->send_begun();
                if (!c.taken) co_return;
                kmr::Message probe;
                probe.mut_test_delay().from_client = true;
                probe.mut_test_delay().time = 4242;
                co_await send(probe);
              },
              asio::detached);
          for (;;) {
            auto f = co_await kmr_common::within(kmr_common::steady_timers(), 20000, peer_->next());
            if (!f.ok() || !*f) {
              ended = true;
              break;
            }
            auto m = kmr::Message::parse_from_bytes(**f);
            if (m.ok() && m->has_test_delay() && m->test_delay().time == 4242) {
              probe_answered = true;
              break;
            }
          }
          peer_.reset();
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    io_.run();
    io_.restart();
    side_ = nullptr;
    EXPECT_TRUE(side.done);
    EXPECT_EQ(probe_answered, c.taken);
    EXPECT_EQ(ended, !c.taken);
    EXPECT_EQ(capture.count("Connection closed: Too big packet"), c.taken ? 0u : 1u);
    EXPECT_LT(testing::peak_rss() - before, c.max_growth);
  }
}

// A few KB each that stand for 256 MiB of text: one MultiClipboards of four
// is refused within the budget; an honest 10 MiB text after it lands.
TEST_F(ConnectionTest, ClipboardBombsAreRefusedWithinTheBudgetAndAnHonestTextLands) {
  fakes::FakePasteboard board;
  clipboard::ClipboardAccess access{clipboard::ClipboardAccess::Options{&board, [](std::chrono::milliseconds) {}}};
  env_.update_clipboard = [&](std::vector<kmr::Clipboard> items) {
    access.update_clipboard(std::move(items), clipboard::ClipboardSide::Host);
  };
  kmr::Message bombs;
  {
    const std::vector<uint8_t> zeros(256 * kMiB);
    kmr::Clipboard bomb;
    bomb.format = kmr::ClipboardFormat::Text;
    bomb.compress = true;
    bomb.content = kmr_common::compress(zeros);
    ASSERT_LT(bomb.content.size(), 64u << 10);
    bombs.mut_multi_clipboards().clipboards.assign(4, bomb);
  }
  std::string honest(10 * kMiB, 'a');
  std::mt19937 rng(7);
  for (char& ch : honest) ch = static_cast<char>('a' + rng() % 26);
  kmr::Message text;
  text.mut_multi_clipboards().clipboards.push_back(protocol::make_clipboard_item(
      kmr::ClipboardFormat::Text, kmr_common::Bytes::from_string(honest), protocol::transport_compress()));
  kmr_common::log::ScopedCapture capture;
  testing::reset_peak_rss();
  const size_t before = testing::peak_rss();
  run([&]() -> asio::awaitable<void> {
    auto h = co_await read_hash();
    co_await send(login(h, kTemporary));
    const bool in = co_await read_peer_info();
    CO_ASSERT(in);
    co_await send(bombs);
    co_await send(text);
    kmr::Message probe;
    probe.mut_test_delay().from_client = true;
    probe.mut_test_delay().time = 4242;
    co_await send(probe);
    for (;;) {
      auto m = co_await read();
      CO_ASSERT(m);
      if (m->has_test_delay() && m->test_delay().time == 4242) break;
    }
    peer_.reset();
  });
  access.drain_writes();
  EXPECT_LT(testing::peak_rss() - before, 200 * kMiB);
  EXPECT_TRUE(capture.contains("Refused 4 of 4 clipboard item(s)"));
  EXPECT_EQ(board.changes, 1u);
  ASSERT_FALSE(board.items.empty());
  EXPECT_EQ(board.items[0].text, honest);
}

}  // namespace
}  // namespace marivolte::server::connection
