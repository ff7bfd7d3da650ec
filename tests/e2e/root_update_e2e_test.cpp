// The root updater's active-connection check against a real `veltrano
// --server` of uid 65534 in its own home, installed under a test install
// root, with uid 65534 logged in at seat0: an idle server lets the update go,
// a logged-in peer holds it without a warning; what the user can do to hold
// it for ever (stop the server, plant a plain socket at its path) counts as
// no server, and no server running lets it go.
#include <sys/socket.h>
#include <sys/un.h>

#include <signal.h>

#include "common/process.hpp"
#include "kmr_common/log/log.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/fake_seat.hpp"
#include "tests/support/program_copies.hpp"
#include "tests/support/stop_process.hpp"
#include "updater/active_connections.hpp"

namespace marivolte::e2e {
namespace {

class RootUpdateCheckE2eTest : public ServerProcessTest {
 protected:
  void TearDown() override {
    ipc::set_client_hooks({});
    common::testing::set_install_root(std::nullopt);
    ServerProcessTest::TearDown();
  }
};

TEST_F(RootUpdateCheckE2eTest, TheUsersServerDecidesWhetherTheUpdateMayGo) {
  marivolte::testing::FakeSeat seat(kNobody);
  ASSERT_EQ(seat.why_not(), "");
  uid_ = kNobody;
  const pid_t server = start_server();
  fs::create_directories(home_ / "opt/bin");
  // The installed program is the one the server of uid 65534 runs: its copy
  // that user can reach (tests/support/program_copies.hpp).
  fs::create_symlink(marivolte::testing::runnable_by_others(exe_), home_ / "opt/bin/veltrano");
  common::testing::set_install_root(home_ / "opt");
  const std::string warning = "[root-update] Unable to determine active connection state; deferring update: ";

  {
    kmr_common::log::ScopedCapture log;
    EXPECT_TRUE(updater::no_user_has_active_connections()) << logs();
    EXPECT_EQ(log.count(warning), 0u);
  }
  ASSERT_TRUE(set_password_as_nobody("e2e-Upd-1")) << logs();
  {
    TestPeer peer;
    ASSERT_TRUE(peer.connect_direct(port_).ok());
    // A file-transfer session: this server has no screen to show.
    auto in = peer.login(device_id(), "e2e-Upd-1", [](kmr::LoginRequest& r) { r.mut_file_transfer().dir = "/tmp"; });
    ASSERT_TRUE(in.ok()) << in.error() << logs();
    ASSERT_TRUE(in->has_peer_info()) << (in->has_error() ? in->error() : "") << logs();
    kmr_common::log::ScopedCapture log;
    EXPECT_TRUE(eventually([] { return !updater::no_user_has_active_connections(); })) << logs();
    EXPECT_EQ(log.count(warning), 0u) << "a busy server is an answer, not a failure";
  }

  // Stopped by its user: it answers nothing, so it holds nothing back.
  ASSERT_TRUE(marivolte::testing::stop_process(server));
  {
    kmr_common::log::ScopedCapture log;
    EXPECT_TRUE(updater::no_user_has_active_connections());
    EXPECT_EQ(log.count(warning), 0u);
  }
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  stop(server);
  std::erase(children_, server);
  std::error_code ec;
  fs::remove(ipc_path(""), ec);
  // Anyone's plain listener at the server's path: not the installed server of uid 65534.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = ipc_path("");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 4), 0);
  {
    kmr_common::log::ScopedCapture log;
    EXPECT_TRUE(updater::no_user_has_active_connections());
    EXPECT_EQ(log.count(warning), 0u);
    EXPECT_EQ(log.count("[root-update] the listener for uid 65534 is not that user's installed server; no server"), 1u);
  }
  ::close(fd);
  {
    kmr_common::log::ScopedCapture log;
    EXPECT_TRUE(updater::no_user_has_active_connections()) << "no server runs";
    EXPECT_EQ(log.count(warning), 0u);
  }
}

}  // namespace
}  // namespace marivolte::e2e
