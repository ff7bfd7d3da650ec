// Messages and their raw block frames over a real local socket pair.
#include "ipc/block_frames.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace marivolte::ipc {
namespace {

using kmr_common::Bytes;
using kmr_common::Result;
using kmr_common::Status;

// The stream framing over a blocking socket: 1 to 4 little-endian header bytes,
// the low 2 bits the header length minus 1, the rest the payload length.
class SocketFramer final : public FrameSink, public FrameSource {
 public:
  explicit SocketFramer(int fd) : fd_(fd) {}
  ~SocketFramer() override { ::close(fd_); }

  Status write_frame(std::span<const uint8_t> payload) override {
    uint32_t n = static_cast<uint32_t>(payload.size());
    uint32_t extra = n <= 0x3F ? 0 : n <= 0x3FFF ? 1 : n <= 0x3FFFFF ? 2 : 3;
    uint32_t header = (n << 2) | extra;
    std::vector<uint8_t> buf;
    for (uint32_t i = 0; i <= extra; ++i) buf.push_back(static_cast<uint8_t>(header >> (8 * i)));
    buf.insert(buf.end(), payload.begin(), payload.end());
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t w = ::write(fd_, buf.data() + off, buf.size() - off);
      if (w <= 0) return kmr_common::make_error("write failed");
      off += static_cast<size_t>(w);
    }
    return {};
  }

  Result<std::optional<Bytes>> read_frame() override {
    uint8_t first = 0;
    ssize_t r = ::read(fd_, &first, 1);
    if (r == 0) return std::optional<Bytes>();
    if (r < 0) return kmr_common::make_error("read failed");
    uint32_t header = first;
    const uint32_t extra = first & 3;
    for (uint32_t i = 1; i <= extra; ++i) {
      uint8_t b = 0;
      if (!read_exact(&b, 1)) return kmr_common::make_error("short header");
      header |= static_cast<uint32_t>(b) << (8 * i);
    }
    std::vector<uint8_t> payload(header >> 2);
    if (!read_exact(payload.data(), payload.size())) return kmr_common::make_error("short frame");
    return std::optional<Bytes>(Bytes(std::move(payload)));
  }

 private:
  bool read_exact(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
};

class BlockFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    writer_ = std::make_unique<SocketFramer>(fds[0]);
    reader_ = std::make_unique<SocketFramer>(fds[1]);
  }
  // Writes from a thread of its own so that large blocks cannot fill the socket
  // buffer while nothing reads; joined before the check.
  void write_async(std::function<void()> f) { writer_thread_ = std::thread(std::move(f)); }
  void join() {
    if (writer_thread_.joinable()) writer_thread_.join();
  }
  void close_writer() {
    join();
    writer_.reset();
  }
  void TearDown() override { join(); }

  std::unique_ptr<SocketFramer> writer_;
  std::unique_ptr<SocketFramer> reader_;
  std::thread writer_thread_;
};

Bytes block_of_size(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return Bytes(std::move(v));
}

TEST_F(BlockFrames, WriteBlockTravelsAsItsJsonThenARawFrameOfItsBytes) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{70000}}) {
    SCOPED_TRACE(n);
    const Data msg = data::FS{fs::WriteBlock{12, 0, block_of_size(n), true}};
    Status sent;
    write_async([&] { sent = write_message(*writer_, msg); });
    auto json = read_raw(*reader_);
    auto raw = read_raw(*reader_);
    join();
    ASSERT_TRUE(sent.ok());
    ASSERT_TRUE(json.ok() && raw.ok());
    EXPECT_EQ(json->view(), R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":12,"file_num":0,"data":[],"compressed":true}}})");
    EXPECT_EQ(raw->size(), n);
    EXPECT_EQ(*raw, block_of_size(n));
  }
}

TEST_F(BlockFrames, ReaderPutsTheFollowingFrameIntoTheBlock) {
  for (size_t n : {size_t{0}, size_t{5}, size_t{70000}}) {
    SCOPED_TRACE(n);
    const Data write_block = data::FS{fs::WriteBlock{1, 2, block_of_size(n), false}};
    const Data from_cm = data::FileBlockFromCM{.id = 3, .file_num = 4, .compressed = true, .conn_id = 5,
                                               .data = block_of_size(n)};
    write_async([&] {
      ASSERT_TRUE(write_message(*writer_, write_block).ok());
      ASSERT_TRUE(write_message(*writer_, from_cm).ok());
      ASSERT_TRUE(write_message(*writer_, data::Close{}).ok());
    });
    for (const Data* expected : {&write_block, &from_cm}) {
      auto got = read_message(*reader_, UndecodableFrame::kCloseLink);
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, *expected);
    }
    auto close = read_message(*reader_, UndecodableFrame::kCloseLink);
    ASSERT_TRUE(close.ok() && close->has_value());
    EXPECT_EQ(**close, Data{data::Close{}});
    join();
  }
}

TEST_F(BlockFrames, BlockBytesComeOnlyFromTheirFrame) {
  // A WriteBlock whose JSON carries bytes of its own still takes the next frame.
  std::string head = R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":0,"data":[9,9,9],"compressed":false}}})";
  ASSERT_TRUE(writer_->write_frame({reinterpret_cast<const uint8_t*>(head.data()), head.size()}).ok());
  ASSERT_TRUE(send_raw(*writer_, Bytes::from_string("xy").span()).ok());
  auto got = read_message(*reader_, UndecodableFrame::kCloseLink);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(std::get<fs::WriteBlock>(std::get<data::FS>(**got).value).data, Bytes::from_string("xy"));
}

TEST_F(BlockFrames, UndecodableFrameClosesTheConnectionManagerLinkAndIsDroppedElsewhere) {
  EXPECT_EQ(undecodable_frame_policy("_cm"), UndecodableFrame::kCloseLink);
  EXPECT_EQ(undecodable_frame_policy(""), UndecodableFrame::kDrop);
  EXPECT_EQ(undecodable_frame_policy("_url"), UndecodableFrame::kDrop);

  const Bytes bad_json = Bytes::from_string(R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1}}})");
  const Bytes not_utf8 = Bytes::from_string("{\"t\":\"CmErr\",\"c\":\"\xff\"}");
  // The raw frame after the refused JSON holds what could pass for a command.
  const Bytes smuggled = Bytes::from_string(R"({"t":"FS","c":{"t":"RemoveDir","c":{"path":"/","id":1,"recursive":true}}})");
  for (const Bytes* bad : {&bad_json, &not_utf8}) {
    ASSERT_TRUE(send_raw(*writer_, bad->span()).ok());
    ASSERT_TRUE(send_raw(*writer_, smuggled.span()).ok());
    auto closed = read_message(*reader_, UndecodableFrame::kCloseLink);
    EXPECT_FALSE(closed.ok());
    ASSERT_TRUE(read_raw(*reader_).ok());  // (test only: drain the pair)

    ASSERT_TRUE(send_raw(*writer_, bad->span()).ok());
    ASSERT_TRUE(send_data(*writer_, data::Test{}).ok());
    auto dropped = read_message(*reader_, UndecodableFrame::kDrop);
    ASSERT_TRUE(dropped.ok());
    EXPECT_FALSE(dropped->has_value());
    auto next = read_message(*reader_, UndecodableFrame::kDrop);
    ASSERT_TRUE(next.ok() && next->has_value());
    EXPECT_EQ(**next, Data{data::Test{}});
  }
}

TEST_F(BlockFrames, EndOfStreamIsResetByThePeerAlsoBetweenABlockAndItsFrame) {
  std::string head = R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":0,"compressed":false,"conn_id":1}})";
  ASSERT_TRUE(writer_->write_frame({reinterpret_cast<const uint8_t*>(head.data()), head.size()}).ok());
  close_writer();
  auto got = read_message(*reader_, UndecodableFrame::kDrop);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "reset by the peer");
  auto again = read_message(*reader_, UndecodableFrame::kDrop);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "reset by the peer");
}

}  // namespace
}  // namespace marivolte::ipc
