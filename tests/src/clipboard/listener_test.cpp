#include "clipboard/listener.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/fakes/platform/fake_pasteboard.hpp"

namespace marivolte::clipboard {
namespace {

// What one subscriber heard, for the test thread to wait on.
class Heard {
 public:
  ClipboardListener::Sink sink() {
    return [this](ListenerEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits for `n` events (bounded, so a lost event fails instead of hanging).
  std::vector<ListenerEvent> wait_for(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= n; }));
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ListenerEvent> events_;
};

TEST(ClipboardListener, RunsWhileAnyoneListensAndTellsEveryone) {
  fakes::FakePasteboard board;
  ClipboardListener listener(board, std::chrono::milliseconds(1));
  Heard server, files, replaced;
  listener.start_clipboard_listener("clipboard", replaced.sink());
  listener.start_clipboard_listener("clipboard", server.sink());
  listener.start_clipboard_listener("file-clipboard", files.sink());
  EXPECT_TRUE(listener.running());
  ASSERT_TRUE(board.write({}));
  EXPECT_EQ(server.wait_for(1), std::vector<ListenerEvent>{ListenerEvent::Changed});
  EXPECT_EQ(files.wait_for(1), std::vector<ListenerEvent>{ListenerEvent::Changed});
  EXPECT_EQ(listener.clipboard_change_count(), 1u);

  listener.stop_clipboard_listener("clipboard");
  EXPECT_EQ(server.wait_for(2).back(), ListenerEvent::Stopped);
  EXPECT_TRUE(listener.running());
  listener.stop_clipboard_listener("file-clipboard");
  EXPECT_FALSE(listener.running());
  EXPECT_TRUE(replaced.wait_for(0).empty());
  listener.stop_clipboard_listener("nobody");

  // A new subscriber starts a new thread that sees later changes only.
  Heard later;
  listener.start_clipboard_listener("client-clipboard", later.sink());
  ASSERT_TRUE(board.write({}));
  EXPECT_EQ(later.wait_for(1), std::vector<ListenerEvent>{ListenerEvent::Changed});
}

}  // namespace
}  // namespace marivolte::clipboard
