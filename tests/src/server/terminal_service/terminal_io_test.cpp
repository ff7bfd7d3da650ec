#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "kmr_common/log/log.hpp"
#include "server/terminal_service/pty.hpp"
#include "server/terminal_service/terminal.hpp"
#include "tests/support/eventually.hpp"

namespace marivolte::server::terminal_service {
namespace {

using namespace std::chrono_literals;
namespace log = kmr_common::log;

using marivolte::testing::eventually;

struct DebugLogs {
  explicit DebugLogs(log::Level l = log::Level::debug) { log::set_level(l); }
  ~DebugLogs() { log::set_level(log::Level::info); }
};

TEST(Utf8Carry, NoChunkEndsInsideACharacter) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> handed;  // per read
    std::string at_end;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::vector<Case> cases = {
      {"ascii", {"abc"}, {"abc"}, ""},
      {"three-byte split 2 + 1", {"x" + euro.substr(0, 2), euro.substr(2)}, {"x", euro}, ""},
      {"first byte of two alone", {"\xC3", "\xA9!"}, {"", "\xC3\xA9!"}, ""},
      {"held bytes at the end", {"a\xF0\x9F"}, {"a"}, "\xF0\x9F"},
      {"complete four-byte", {"\xF0\x9F\x98\x80"}, {"\xF0\x9F\x98\x80"}, ""},
      {"not text before the tail passes whole", {"\xFF\xFE\xE2\x82"}, {"\xFF\xFE\xE2\x82"}, ""},
      {"invalid lead byte", {"ab\xF8"}, {"ab\xF8"}, ""},
  };
  for (const auto& c : cases) {
    Utf8Carry carry;
    for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(carry.feed(c.reads[i]), c.handed[i]) << c.name << " read " << i;
    EXPECT_EQ(carry.finish(), c.at_end) << c.name;
  }
}

TEST(ChunkChannel, BoundsChunksAndBytesAndClosesFromEitherEnd) {
  auto [tx, rx] = make_chunk_channel(2, 10);
  EXPECT_EQ(tx.try_send("0123456789ABCDEF"), SendResult::kSent);  // an empty queue takes any chunk
  EXPECT_EQ(tx.try_send("x"), SendResult::kFull);                 // bytes
  ASSERT_TRUE(rx->try_receive());
  EXPECT_EQ(tx.try_send("a"), SendResult::kSent);
  EXPECT_EQ(tx.try_send("b"), SendResult::kSent);
  EXPECT_EQ(tx.try_send("c"), SendResult::kFull);  // chunks
  {
    ChunkSender second = tx;
    tx = ChunkSender();
    EXPECT_EQ(second.try_send("c"), SendResult::kFull);
  }
  // All senders gone: what is queued is still taken, then the end.
  EXPECT_EQ(rx->receive([] { return false; }, 1ms), "a");
  EXPECT_EQ(rx->receive([] { return false; }, 1ms), "b");
  EXPECT_EQ(rx->receive([] { return false; }, 1ms), std::nullopt);

  auto [tx2, rx2] = make_chunk_channel(500, 1000);
  rx2.reset();
  EXPECT_EQ(tx2.try_send("late"), SendResult::kClosed);
}

// The reader and writer threads over a socket pair standing in for the master.
struct Threads : ::testing::Test {
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    master = UniqueFd(sv[0]);
    shell = UniqueFd(sv[1]);
  }
  void TearDown() override {
    closing->store(true);
    shell.reset();
    for (auto* t : {&reader, &writer}) {
      if (t->joinable()) t->join();
    }
  }
  void start_reader(ChunkSender tx) {
    reader = std::thread(terminal_reader_thread, UniqueFd(::dup(master.get())), std::move(tx), closing, 1, reader_done);
  }
  void write_shell(std::string_view s) { ASSERT_EQ(::write(shell.get(), s.data(), s.size()), ssize_t(s.size())); }
  size_t unread_by_reader() {
    int n = 0;
    ::ioctl(master.get(), FIONREAD, &n);
    return static_cast<size_t>(n);
  }

  UniqueFd master, shell;
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> reader_done = std::make_shared<std::atomic<bool>>(false);
  std::thread reader, writer;
};

TEST_F(Threads, ReaderKeepsASplitCharacterWholeAndSendsHeldBytesAtTheEnd) {
  auto [tx, rx] = make_chunk_channel(kChannelChunks, kOutputQueueBytes);
  start_reader(std::move(tx));
  write_shell("ok\xE2\x82");
  ASSERT_TRUE(eventually([&] { return unread_by_reader() == 0 && rx->queued() == 1; }));
  EXPECT_EQ(rx->try_receive(), "ok");
  write_shell("\xAC");
  ASSERT_TRUE(eventually([&] { return rx->queued() == 1; }));
  EXPECT_EQ(rx->try_receive(), "\xE2\x82\xAC");
  write_shell("z\xC3");
  ASSERT_TRUE(eventually([&] { return unread_by_reader() == 0 && rx->queued() == 1; }));
  EXPECT_EQ(rx->try_receive(), "z");
  shell.reset();  // end of file
  ASSERT_TRUE(eventually([&] { return reader_done->load(); }));
  EXPECT_EQ(rx->try_receive(), "\xC3");
}

TEST_F(Threads, ReaderStopsOnClosingAndOnAClosedChannel) {
  DebugLogs debug;
  log::ScopedCapture cap;
  {
    auto [tx, rx] = make_chunk_channel(kChannelChunks, kOutputQueueBytes);
    start_reader(std::move(tx));
    closing->store(true);
    ASSERT_TRUE(eventually([&] { return reader_done->load(); }));
    reader.join();
  }
  EXPECT_TRUE(cap.contains("Terminal 1 reader thread exiting"));
  closing->store(false);
  reader_done->store(false);
  auto [tx, rx] = make_chunk_channel(kChannelChunks, kOutputQueueBytes);
  start_reader(std::move(tx));
  rx.reset();
  write_shell("lost");
  ASSERT_TRUE(eventually([&] { return reader_done->load(); }));
  EXPECT_TRUE(cap.contains("Terminal 1 output channel disconnected"));

  // Waiting on a full channel: closing ends the wait.
  reader.join();
  reader_done->store(false);
  auto [tx3, rx3] = make_chunk_channel(1, kOutputQueueBytes);
  start_reader(std::move(tx3));
  write_shell("a");
  ASSERT_TRUE(eventually([&] { return rx3->queued() == 1; }));
  write_shell("b");
  ASSERT_TRUE(eventually([&] { return unread_by_reader() == 0; }));
  EXPECT_FALSE(reader_done->load()) << "it waits for room";
  closing->store(true);
  EXPECT_TRUE(eventually([&] { return reader_done->load(); }));
}

// Nobody takes the output for a while: the reader holds back until the
// shell's own write blocks, and once the output is taken again every byte
// arrives, in order.
TEST_F(Threads, AFullChannelBlocksTheShellAndLosesNoOutput) {
  auto [tx, rx] = make_chunk_channel(2, kOutputQueueBytes);
  start_reader(std::move(tx));
  ::fcntl(shell.get(), F_SETFL, ::fcntl(shell.get(), F_GETFL) | O_NONBLOCK);
  std::string all(2 << 20, '\0');
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>('a' + (i / 7) % 26);
  size_t written = 0;
  auto write_some = [&] {
    while (written < all.size()) {
      const ssize_t n = ::write(shell.get(), all.data() + written, all.size() - written);
      if (n <= 0) return false;
      written += static_cast<size_t>(n);
    }
    return true;
  };
  ASSERT_TRUE(eventually([&] { return !write_some() && errno == EAGAIN && rx->queued() == 2; }));
  EXPECT_LT(written, all.size()) << "the shell blocked";
  std::string got;
  ASSERT_TRUE(eventually([&] {
    const bool all_written = written == all.size() || write_some();
    while (auto c = rx->try_receive()) got += *c;
    return all_written && got.size() == all.size();
  }, 20s)) << got.size() << " of " << all.size();
  EXPECT_TRUE(got == all) << "the output arrives whole and in order";
}

TEST_F(Threads, WriterWritesInOrderAndEndsWhenTheSendersAreGone) {
  auto [tx, rx] = make_chunk_channel(kChannelChunks, kInputQueueBytes);
  auto done = std::make_shared<std::atomic<bool>>(false);
  writer = std::thread(terminal_writer_thread, UniqueFd(::dup(master.get())), std::move(rx), closing, 1, done);
  ASSERT_EQ(tx.try_send("echo "), SendResult::kSent);
  ASSERT_EQ(tx.try_send(std::string(100'000, 'y')), SendResult::kSent);  // more than the socket holds at once
  ASSERT_EQ(tx.try_send("\r\n"), SendResult::kSent);
  tx = ChunkSender();
  std::string got;
  char buf[65536];
  ASSERT_TRUE(eventually([&] {
    const ssize_t n = ::read(shell.get(), buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.size() >= 100'007;
  }));
  EXPECT_EQ(got, "echo " + std::string(100'000, 'y') + "\r\n");
  EXPECT_TRUE(eventually([&] { return done->load(); }));
}

TEST_F(Threads, WriterGivesUpAShellThatStopsReadingOnceClosing) {
  auto [tx, rx] = make_chunk_channel(kChannelChunks, kInputQueueBytes);
  auto done = std::make_shared<std::atomic<bool>>(false);
  writer = std::thread(terminal_writer_thread, UniqueFd(::dup(master.get())), std::move(rx), closing, 1, done);
  ASSERT_EQ(tx.try_send(std::string(4 << 20, 'q')), SendResult::kSent);  // never read
  closing->store(true);
  EXPECT_TRUE(eventually([&] { return done->load(); }));
}

TEST(ShellCommand, ShellTermAndLocaleFollowTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> files;
    bool en_us = true;
    std::string program, term;
    std::optional<std::string> lc_all, lc_ctype;
  };
  const std::string full = "/usr/share/terminfo/x/xterm-256color";
  const std::vector<Case> cases = {
      {"SHELL wins", {{"SHELL", "/bin/fish"}, {"LANG", "en_US.UTF-8"}}, {"/bin/bash"}, true, "/bin/fish", "xterm",
       std::nullopt, std::nullopt},
      {"empty SHELL falls back in order", {{"SHELL", ""}, {"LANG", "x.UTF8"}}, {"/bin/zsh", "/bin/sh"}, true,
       "/bin/zsh", "xterm", std::nullopt, std::nullopt},
      {"nothing found", {{"LANG", "de_DE.utf-8"}}, {}, true, "/bin/sh", "xterm", std::nullopt, std::nullopt},
      {"full terminfo under /lib", {{"LANG", "en_US.UTF-8"}}, {"/lib/terminfo/x/xterm-256color"}, true, "/bin/sh",
       "xterm-256color", std::nullopt, std::nullopt},
      {"lower-case utf8 is left alone", {{"LANG", "en_US.utf8"}}, {full}, true, "/bin/sh", "xterm-256color",
       std::nullopt, std::nullopt},
      {"LC_ALL=C is the first set", {{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, {}, true, "/bin/sh", "xterm",
       std::nullopt, "en_US.UTF-8"},
      {"no locale at all", {}, {}, true, "/bin/sh", "xterm", std::nullopt, "en_US.UTF-8"},
      {"en_US missing", {{"LC_CTYPE", "POSIX"}}, {}, false, "/bin/sh", "xterm", std::nullopt, "C.UTF-8"},
  };
  for (const auto& c : cases) {
    ShellHost h;
    h.getenv = [&](std::string_view k) -> std::optional<std::string> {
      auto it = c.env.find(std::string(k));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    h.environ = [&] { return std::vector<std::pair<std::string, std::string>>(c.env.begin(), c.env.end()); };
    h.exists = [&](const std::string& p) { return std::find(c.files.begin(), c.files.end(), p) != c.files.end(); };
    h.has_locale = [&](const std::string&) { return c.en_us; };
    const ShellCommand cmd = shell_command(h);
    std::map<std::string, std::string> env(cmd.env.begin(), cmd.env.end());
    auto get = [&](const char* k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(cmd.program, c.program) << c.name;
    EXPECT_EQ(cmd.args, std::vector<std::string>{"-l"}) << c.name;
    EXPECT_EQ(get("TERM"), c.term) << c.name;
    EXPECT_EQ(get("LC_ALL"), c.lc_all) << c.name;
    if (c.lc_ctype) {
      EXPECT_EQ(get("LC_CTYPE"), c.lc_ctype) << c.name;
    }
  }
  EXPECT_TRUE(is_utf8_locale("en_US.Utf-8"));
  EXPECT_FALSE(is_utf8_locale("en_US.ISO-8859-1"));
}

}  // namespace
}  // namespace marivolte::server::terminal_service
