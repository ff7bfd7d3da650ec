/*
 * Drives the local socket channel end to end: a server in another process, listeners competing for
 * one path, leftovers at the lock and socket names, running out of descriptors, and single frames.
 * Coroutines run to their end through run_on on an io_context owned by the test. The frame tests
 * skip the listener and wrap one end of a socket pair in an IpcConnection, keeping the other end
 * as a raw descriptor to write to or close.
 */
#include <sys/socket.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/starved_listener.hpp"
#include "ipc/connection.hpp"
#include "ipc/server.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log.hpp"
#include "tests/src/ipc/ipc_fixture.hpp"
#include "tests/support/run_as_nobody.hpp"

namespace marivolte::ipc::test {
namespace {

namespace asio = boost::asio;
using kmr_common::config::ConfigPaths;

// Gives 0 when nothing is at the path, so a caller has to rule out 0 before it compares two
// results. lstat reports on the name itself, also where it is a link.
ino_t inode_of(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file that cannot be opened reads as an empty string, so a match with a non-empty text also
// proves that the file is there.
std::string read_text(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using ChannelTest = IpcFixture;

TEST_F(ChannelTest, TwoProcessesExchangeDataAndAJunkFrameIsSkipped) {
  pid_t server = spawn_server("");
  ASSERT_GT(server, 0);
  const std::string path = ConfigPaths::ipc_path("");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves the socket to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  asio::io_context ctx;
  auto c = run_on(ctx, connect(1000, ""));
  ASSERT_TRUE(c.ok()) << c.error();
  // The junk frame goes first on the same connection: if the server closed on an unknown variant,
  // the request after it would get no answer.
  ASSERT_TRUE(run_on(ctx, c->send_raw(kmr_common::Bytes::from_string("{\"t\":\"NoSuchVariant\"}"))).ok());
  ASSERT_TRUE(run_on(ctx, c->send(Data{data::OnlineStatus{}})).ok());
  auto answer = run_on(ctx, c->next_timeout(5000));
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(answer->has_value());
  auto* status = std::get_if<data::OnlineStatus>(&**answer);
  ASSERT_NE(status, nullptr);
  // The request carried a default OnlineStatus, so a filled value shows an answer made by the
  // server rather than an echo.
  EXPECT_TRUE(status->value.has_value());
}

TEST_F(ChannelTest, SecondListenerFailsAndLeavesTheLiveOneAlone) {
  pid_t server = spawn_server("");
  ASSERT_GT(server, 0);
  const std::string path = ConfigPaths::ipc_path("");
  const ino_t before = inode_of(path);
  // Without this check a missing socket would compare equal to itself later, 0 against 0.
  ASSERT_NE(before, 0u);
  EXPECT_EQ(read_text(path + ".pid"), std::to_string(server));

  asio::io_context ctx;
  auto second = run_on(ctx, new_listener(""));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("in use"), std::string::npos) << second.error();
  // Removing and binding the path again would normally give it another inode, so an unchanged one
  // shows the live socket was left in place.
  EXPECT_EQ(inode_of(path), before);
  EXPECT_EQ(read_text(path + ".pid"), std::to_string(server));
}

// A detached coroutine has no caller to return to, so the result goes out through the reference,
// which must outlive ctx.run(). The postfix is taken by value so that the coroutine holds its own
// copy.
asio::awaitable<void> start_into(std::string postfix, std::optional<kmr_common::Result<Listener>>& out) {
  out.emplace(co_await new_listener(std::move(postfix)));
}

// Two starts at once (the server a person starts and the one a window starts
// when none answers yet) both find no listener: one listens, the other gives
// way, and the path reaches the one that listens.
TEST_F(ChannelTest, TwoListenersStartedAtOnceLeaveOneAtThePath) {
  for (const std::string postfix : {"", "_cm"}) {
    SCOPED_TRACE("postfix '" + postfix + "'");
    asio::io_context ctx;
    std::optional<kmr_common::Result<Listener>> a, b;
    // Nothing starts here: both coroutines are queued and take turns at their suspension points
    // once ctx.run() is called.
    asio::co_spawn(ctx, start_into(postfix, a), asio::detached);
    asio::co_spawn(ctx, start_into(postfix, b), asio::detached);
    ctx.run();
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->ok(), b->ok()) << "both listen or neither: " << (a->ok() ? "" : a->error()) << " / "
                                << (b->ok() ? "" : b->error());
    Listener& served = a->ok() ? **a : **b;
    EXPECT_EQ((a->ok() ? *b : *a).error(), ipc_fs::kStartUnderWay);
    auto c = run_on(ctx, connect(1000, postfix));
    ASSERT_TRUE(c.ok()) << c.error();
    // The client is already connected and waits in the queue. Were the path bound to another
    // socket, a non-blocking accept would report an error at once, where a blocking one would hang
    // the test.
    served.non_blocking(true);
    boost::system::error_code ec;
    (void)served.accept(ec);
    EXPECT_FALSE(ec) << "the path reaches another socket: " << ec.message();
  }
}

// What another user left at the start lock's name while a user's folder was
// open to all (a link to a file of theirs, a file, a folder): the user's
// start puts a lock of its own there, never through the link, and listens.
TEST_F(ChannelTest, WhatAnotherUserLeftAtTheStartLocksNameIsReplacedNeverFollowed) {
  // An owner different from the 65534 that the start runs as; handing files to either takes root
  // rights.
  constexpr uid_t kPlanter = 12345;
  const std::string dir = user_dir(65534), lock = dir + "/ipc.lock", theirs = user_dir(kPlanter);
  const std::string target = theirs + "/file";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  { std::ofstream(target) << "theirs"; }
  ASSERT_EQ(::chown(target.c_str(), kPlanter, kPlanter), 0);
  // Each plant returns 0 on success. In the file case a failed open passes -1 to close, which then
  // fails too, so the assertion below catches it.
  const std::pair<const char*, std::function<int()>> plants[] = {
      {"a link", [&] { return ::symlink(target.c_str(), lock.c_str()); }},
      {"a file", [&] { return ::close(::open(lock.c_str(), O_CREAT | O_WRONLY, 0600)); }},
      {"a folder", [&] { return ::mkdir(lock.c_str(), 0700); }},
  };
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    // The umask may cut the mode given to mkdir; chmod sets 0777 exactly.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(plant(), 0);
    // lchown changes the owner of the link itself, where chown would reach through to the target.
    ASSERT_EQ(::lchown(lock.c_str(), kPlanter, kPlanter), 0);
    EXPECT_EQ(marivolte::testing::run_as_nobody([] {
                asio::io_context ctx;
                return run_on(ctx, new_listener("")).ok() ? 0 : 1;
              }),
              0);
    struct stat st {};
    // lstat does not follow a link, so a planted link still in place would fail the regular file
    // check.
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
    // The text and the owner together show that the target was neither written nor taken over
    // through the link.
    EXPECT_EQ(read_text(target), "theirs");
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kPlanter);
    std::error_code ec;
    // The next round starts with mkdir on the same path, which fails if the folder is still there.
    std::filesystem::remove_all(dir, ec);
  }
}

TEST_F(ChannelTest, StaleSocketOfADeadServerIsReplaced) {
  pid_t server = spawn_server("_cm");
  ASSERT_GT(server, 0);
  stop(server);
  asio::io_context ctx;
  auto l = run_on(ctx, new_listener("_cm"));
  ASSERT_TRUE(l.ok()) << l.error();
  // This process runs the new listener itself, so the pid file must now name it and not the
  // stopped server.
  EXPECT_EQ(read_text(ConfigPaths::ipc_path("_cm") + ".pid"), std::to_string(::getpid()));
}

using marivolte::testing::StoppingTimers;

TEST_F(ChannelTest, AcceptLoopBacksOffWhenOutOfDescriptors) {
  asio::io_context ctx;
  // Declared outside the callback so that the client's connection stays open after the callback
  // returns.
  std::optional<kmr_common::Result<IpcConnection>> held;
  const auto r = marivolte::testing::accept_out_of_descriptors(
      [](asio::io_context& child_ctx, StoppingTimers& timers, const std::function<void()>& starve) {
        auto l = run_on(child_ctx, new_listener("_url"));
        if (!l.ok()) std::_Exit(2);
        // The listener is made before this call because it needs descriptors of its own.
        starve();
        asio::co_spawn(child_ctx, accept_loop(std::move(*l), "_url", [](Data, IpcConnection&) -> asio::awaitable<void> {
                         co_return;
                       }, timers),
                       asio::detached);
        // run_on has already run this context, and a stopped io_context returns from run() at once
        // unless it is restarted.
        child_ctx.restart();
        child_ctx.run();
      },
      "Couldn't get client: ",
      // A peer that holds its connection open: the listener is readable when the
      // descriptors run out (accept fails on the descriptor before it looks at the queue).
      [&] { return held.emplace(run_on(ctx, connect(1000, "_url"))).ok(); });
  EXPECT_EQ(r.exit_code, 0);
  // The wait doubles from 10 to 640; the next would be 1280 and is held at 1000. Twelve waits are
  // expected to give a single line.
  EXPECT_EQ(r.text, "10 20 40 80 160 320 640 1000 1000 1000 1000 1000 lines=1");
}

TEST_F(ChannelTest, EveryChannelCapsItsFrames) {
  EXPECT_LT(frame_cap("_service"), frame_cap(""));
  for (const char* postfix : {"", "_cm", "_url", "_whiteboard", "_service"})
    EXPECT_LE(frame_cap(postfix), size_t{64} << 20) << postfix;

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  asio::io_context ctx;
  asio::local::stream_protocol::socket s(ctx);
  s.assign(asio::local::stream_protocol(), sv[0]);
  IpcConnection c = IpcConnection::from_socket(std::move(s), "_service");
  // A 4-byte header announcing 2 MiB, then nothing: refused before any allocation.
  const uint32_t header = (uint32_t{2} << 20 << 2) | 3;
  // 2 MiB is 2097152; shifted left by 2 and with 3 in the low bits it is 8388611, or 0x800003.
  // Lowest byte first, that is 03 00 80 00.
  uint8_t h[4] = {uint8_t(header), uint8_t(header >> 8), uint8_t(header >> 16), uint8_t(header >> 24)};
  ASSERT_EQ(::write(sv[1], h, 4), 4);
  // The other end is still open, so a reader that accepted the length would wait for the body
  // here; the error has to come from the header alone.
  auto r = run_on(ctx, c.next());
  EXPECT_FALSE(r.ok());
  ::close(sv[1]);
}

TEST_F(ChannelTest, EndOfStreamIsResetByThePeer) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  asio::io_context ctx;
  asio::local::stream_protocol::socket s(ctx);
  // The socket now owns sv[0] and closes it, which leaves only sv[1] to close by hand.
  s.assign(asio::local::stream_protocol(), sv[0]);
  IpcConnection c = IpcConnection::from_socket(std::move(s), "");
  ::close(sv[1]);
  auto r = run_on(ctx, c.next());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kResetByPeer);
  // A second read, through the raw call, must report the same error: the end of the stream is not
  // used up by the first one.
  auto raw = run_on(ctx, c.next_raw());
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error(), kResetByPeer);
}

}  // namespace
}  // namespace marivolte::ipc::test
