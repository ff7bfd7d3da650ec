// The "_cm" listener on its own thread: who gets in, and what a served
// connection reaches.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "ipc/client.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/transport/bytes_codec.hpp"
#include "tests/src/ipc/ipc_fixture.hpp"
#include "tests/src/ui_cm_interface/cm_support.hpp"

namespace marivolte::ui_cm_interface::test {
namespace {

namespace data = ipc::data;

class CmListenerTest : public ipc::test::IpcFixture {};

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(CmListenerTest, OwnUserIsServedUntilItsConnectionEnds) {
  TestManager cm;
  CmIpcThread thread(*cm);
  ASSERT_TRUE(thread.wait_listening());
  boost::asio::io_context io;
  auto c = run_on(io, ipc::connect(1000, "_cm"));
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(run_on(io, c->send(ipc::Data{data::Login{login(12, "1212")}})).ok());
  ASSERT_TRUE(cm.ui_->wait_for("add_connection"));
  c = kmr_common::make_error("closed");
  auto removed = cm.ui_->wait_for("on_client_remove");
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["close"], "true");
  thread.stop();
  EXPECT_EQ(cm.quits_.load(), 0);  // stopping the thread is no end of the process
}

// Even where the socket's folder and mode were opened up, another user's
// process is turned away before anything it sends is read.
TEST_F(CmListenerTest, AnotherUsersProcessIsRefused) {
  TestManager cm;
  CmIpcThread thread(*cm);
  ASSERT_TRUE(thread.wait_listening());
  const std::string path = kmr_common::config::ConfigPaths::ipc_path("_cm");
  ASSERT_EQ(::chmod(user_dir(0).c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const std::string frame = R"({"t":"Login","c":{"id":66,"peer_id":"666"}})";
  EXPECT_EQ(run_as_nobody([&] {
              const int fd = connect_to(path);
              if (fd < 0) return 20;
              std::vector<uint8_t> framed;
              kmr_common::BytesCodec codec;
              if (!codec.encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()),
                                framed).ok())
                return 22;
              // The listener may have closed it already: no SIGPIPE.
              (void)!::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
              char b;
              const ssize_t n = ::read(fd, &b, 1);  // the listener closes it
              ::close(fd);
              return n <= 0 ? 0 : 21;
            }),
            0);
  EXPECT_EQ(cm->get_clients_length(), 0u);
  EXPECT_TRUE(cm.ui_->named("add_connection").empty());
}

}  // namespace
}  // namespace marivolte::ui_cm_interface::test
