// Messages and their raw block frames over a real IpcConnection pair, and the
// connection-manager link's close rule as the served connection applies it.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/connection.hpp"
#include "ipc/server.hpp"
#include "tests/src/ipc/ipc_fixture.hpp"

namespace marivolte::ipc::test {
namespace {

namespace asio = boost::asio;
using kmr_common::Bytes;
using kmr_common::Status;

Bytes block_of_size(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return Bytes(std::move(v));
}

const Bytes kSmuggledRemoveDir =
    Bytes::from_string(R"({"t":"FS","c":{"t":"RemoveDir","c":{"path":"/","id":1,"recursive":true}}})");

// Two ends of a socket pair on one runtime: the writer's sends run as tasks of
// their own, so a large block never waits on a reader that has not started.
class ConnectionBlocks : public ::testing::Test {
 protected:
  void open(const std::string& reader_postfix) {
    drain();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    asio::local::stream_protocol::socket a(ctx_), b(ctx_);
    a.assign(asio::local::stream_protocol(), fds[0]);
    b.assign(asio::local::stream_protocol(), fds[1]);
    writer_ = std::make_unique<IpcConnection>(IpcConnection::from_socket(std::move(a), reader_postfix));
    reader_ = std::make_unique<IpcConnection>(IpcConnection::from_socket(std::move(b), reader_postfix));
  }
  // Queues the writes in order on one task; `check`: each must succeed (off
  // where the reader may close first).
  void write(std::vector<std::function<asio::awaitable<Status>(IpcConnection&)>> steps, bool check = true) {
    asio::co_spawn(
        ctx_,
        [w = writer_.get(), check, steps = std::move(steps)]() -> asio::awaitable<void> {
          for (const auto& step : steps) {
            const bool sent = (co_await step(*w)).ok();
            if (check) {
              EXPECT_TRUE(sent);
            }
          }
        },
        asio::detached);
  }
  // Runs what is queued to its end.
  void drain() {
    ctx_.restart();
    ctx_.run();
  }
  static std::function<asio::awaitable<Status>(IpcConnection&)> msg(Data d) {
    return [d = std::move(d)](IpcConnection& c) -> asio::awaitable<Status> { co_return co_await c.send(d); };
  }
  static std::function<asio::awaitable<Status>(IpcConnection&)> raw(Bytes b) {
    return [b = std::move(b)](IpcConnection& c) -> asio::awaitable<Status> { co_return co_await c.send_raw(b); };
  }
  kmr_common::Result<std::optional<Data>> next() { return run_on(ctx_, reader_->next()); }
  void TearDown() override { drain(); }

  asio::io_context ctx_;
  std::unique_ptr<IpcConnection> writer_, reader_;
};

TEST_F(ConnectionBlocks, WriteBlockTravelsAsItsJsonThenARawFrameOfItsBytes) {
  open("_cm");
  for (size_t n : {size_t{0}, size_t{1}, size_t{70000}}) {
    SCOPED_TRACE(n);
    write({msg(data::FS{fs::WriteBlock{12, 0, block_of_size(n), true}})});
    auto json = run_on(ctx_, reader_->next_raw());
    auto block = run_on(ctx_, reader_->next_raw());
    ASSERT_TRUE(json.ok() && block.ok());
    EXPECT_EQ(json->view(),
              R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":12,"file_num":0,"data":[],"compressed":true}}})");
    EXPECT_EQ(*block, block_of_size(n));
  }
}

TEST_F(ConnectionBlocks, ReaderPutsTheFollowingFrameIntoTheBlock) {
  open("_cm");
  for (size_t n : {size_t{0}, size_t{5}, size_t{70000}}) {
    SCOPED_TRACE(n);
    const Data write_block = data::FS{fs::WriteBlock{1, 2, block_of_size(n), false}};
    const Data from_cm =
        data::FileBlockFromCM{.id = 3, .file_num = 4, .compressed = true, .conn_id = 5, .data = block_of_size(n)};
    write({msg(write_block), msg(from_cm), msg(data::Close{})});
    for (const Data* expected : {&write_block, &from_cm, static_cast<const Data*>(nullptr)}) {
      auto got = next();
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, expected ? *expected : Data{data::Close{}});
    }
  }
}

TEST_F(ConnectionBlocks, BlockBytesComeOnlyFromTheirFrame) {
  open("_cm");
  // A WriteBlock whose JSON carries bytes of its own still takes the next frame.
  write({raw(Bytes::from_string(
             R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[9,9,9],"compressed":false}}})")),
         raw(Bytes::from_string("xy"))});
  auto got = next();
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(std::get<fs::WriteBlock>(std::get<data::FS>(**got).value).data, Bytes::from_string("xy"));
}

TEST_F(ConnectionBlocks, UndecodableFrameClosesTheConnectionManagerLinkAndIsSkippedElsewhere) {
  const Bytes bad_json = Bytes::from_string(R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1}}})");
  const Bytes not_utf8 = Bytes::from_string("{\"t\":\"CmErr\",\"c\":\"\xff\"}");
  for (const Bytes* bad : {&bad_json, &not_utf8}) {
    open("_cm");
    write({raw(*bad), raw(kSmuggledRemoveDir)});
    EXPECT_FALSE(next().ok());

    open("");
    write({raw(*bad), msg(data::Test{})});
    auto skipped = next();
    ASSERT_TRUE(skipped.ok());
    EXPECT_FALSE(skipped->has_value());
    auto after = next();
    ASSERT_TRUE(after.ok() && after->has_value());
    EXPECT_EQ(**after, Data{data::Test{}});
  }
}

TEST_F(ConnectionBlocks, EndOfStreamIsResetByThePeerAlsoBetweenABlockAndItsFrame) {
  open("");
  write({raw(Bytes::from_string(R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":0,"compressed":false,"conn_id":1}})"))});
  drain();  // the head is written
  writer_.reset();
  for (int i = 0; i < 2; ++i) {
    auto got = next();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), kResetByPeer);
  }
}

// The served connection-manager link: a block whose bytes spell a command is
// only ever a block, and a refused head ends the link before its bytes are read.
TEST_F(ConnectionBlocks, SmuggledCommandIsNeverHandled) {
  open("_cm");
  std::vector<Data> handled;
  bool ended = false;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        co_await serve_connection(std::move(*reader_), "_cm", [&](Data d, IpcConnection&) -> asio::awaitable<void> {
          handled.push_back(std::move(d));
          co_return;
        });
        ended = true;
      },
      asio::detached);
  write({msg(data::FS{fs::WriteBlock{7, 0, kSmuggledRemoveDir, false}}),
         raw(Bytes::from_string(R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":"x"}}})")), raw(kSmuggledRemoveDir),
         msg(data::Test{})},
        /*check=*/false);
  drain();
  EXPECT_TRUE(ended);
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0], (Data{data::FS{fs::WriteBlock{7, 0, kSmuggledRemoveDir, false}}}));
}

}  // namespace
}  // namespace marivolte::ipc::test
