// A real `veltrano --server` on a machine without a graphical login (an Xvfb
// screen, no logind seat0 session, the active virtual terminal root's): run
// as an ordinary user it starts the connection manager for itself when a
// peer logs in; run as root it waits for a login and says why once. Either
// way a peer's listing is answered, by a linked manager or with why not.
#include <sys/stat.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <fstream>

#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/run_as_nobody.hpp"

namespace marivolte::e2e {
namespace {

class HeadlessCmE2eTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char* session = nullptr;
    const int r = sd_seat_get_active("seat0", &session, nullptr);
    std::free(session);
    if (r >= 0) GTEST_SKIP() << "this machine has a graphical login";
    std::ifstream active("/sys/class/tty/tty0/active");
    std::string tty;
    struct stat st {};
    if (!(active >> tty) || ::stat(("/dev/" + tty).c_str(), &st) != 0 || st.st_uid != 0) {
      GTEST_SKIP() << "no virtual terminal of root's on this machine";
    }
    auto x = fakes::XvfbServer::start({.screen = "320x200x24", .randr = false});
    ASSERT_TRUE(x.ok()) << x.error();
    x_ = std::move(x).value();
    display_ = x_->display();
  }
  void TearDown() override {
    ServerProcessTest::TearDown();
    x_.reset();
  }

  // Logs a file-transfer peer in and asks for a listing of "/": the answer
  // that came within 5 s, or nothing.
  std::optional<kmr::FileResponse> listing(const std::string& password) {
    TestPeer peer;
    if (!peer.connect_direct(port_).ok()) return std::nullopt;
    auto in = peer.login(device_id(), password, [](kmr::LoginRequest& r) { r.mut_file_transfer().dir = "/tmp"; });
    EXPECT_TRUE(in.ok() && in->has_peer_info()) << (in.ok() ? in->error() : in.error()) << logs();
    if (!in.ok() || !in->has_peer_info()) return std::nullopt;
    kmr::FileAction a;
    a.mut_read_dir().path = "/";
    kmr::Message m;
    m.set_file_action(std::move(a));
    if (!peer.send(m).ok()) return std::nullopt;
    auto answer = peer.read_until(
        [](const kmr::Message& x) {
          if (!x.has_file_response()) return false;
          const auto& r = x.file_response();
          return r.has_error() || (r.has_dir() && r.dir().path == "/");
        },
        5000);
    if (!answer) return std::nullopt;
    return answer->file_response();
  }

  std::unique_ptr<fakes::XvfbServer> x_;
};

TEST_F(HeadlessCmE2eTest, AnOrdinaryUsersServerStartsItsOwnManagerAndTheListingIsAnswered) {
  uid_ = kNobody;
  start_server();
  // Set over the server's own IPC, as its user.
  const int set = marivolte::testing::run_as_nobody([] { return ipc::set_permanent_password("e2e-Head-1").ok() ? 0 : 1; });
  ASSERT_EQ(set, 0) << logs();
  auto answer = listing("e2e-Head-1");
  ASSERT_TRUE(answer) << "no answer to the listing within 5 s\n" << logs();
  if (answer->has_error()) {
    EXPECT_FALSE(answer->error().error.empty());
  }
  EXPECT_TRUE(logged("start --cm as uid 65534")) << logs();
  EXPECT_EQ(logs().find("waiting for a user to log in"), std::string::npos);
}

// The manager that the server starts is the `--cm` window on the user's
// screen: it lists a folder of that user's home for the peer and refuses an
// upload whose name leaves its folder, writing nothing.
TEST_F(HeadlessCmE2eTest, TheStartedManagerWindowListsTheUsersHomeAndRefusesAnEscapingUpload) {
  uid_ = kNobody;
  fs::create_directories(home_ / "docs");
  std::ofstream(home_ / "docs" / "a.txt") << "a";
  start_server();
  const int set = marivolte::testing::run_as_nobody([] { return ipc::set_permanent_password("e2e-Head-2").ok() ? 0 : 1; });
  ASSERT_EQ(set, 0) << logs();
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok());
  auto in = peer.login(device_id(), "e2e-Head-2", [&](kmr::LoginRequest& r) { r.mut_file_transfer().dir = home_.string(); });
  ASSERT_TRUE(in.ok() && in->has_peer_info()) << (in.ok() ? in->error() : in.error()) << logs();

  const std::string docs = (home_ / "docs").string();
  kmr::FileAction a;
  a.mut_read_dir().path = docs;
  kmr::Message m;
  m.set_file_action(std::move(a));
  ASSERT_TRUE(peer.send(m).ok());
  auto dir = peer.read_until(
      [&](const kmr::Message& x) {
        return x.has_file_response() && (x.file_response().has_error() ||
                                         (x.file_response().has_dir() && x.file_response().dir().path == docs));
      },
      5000);
  ASSERT_TRUE(dir) << "no answer to the listing within 5 s\n" << logs();
  ASSERT_TRUE(dir->file_response().has_dir()) << dir->file_response().error().error << logs();
  ASSERT_EQ(dir->file_response().dir().entries.size(), 1u);
  EXPECT_EQ(dir->file_response().dir().entries[0].name, "a.txt");
  EXPECT_TRUE(logged("start --cm as uid 65534")) << logs();

  kmr::FileAction w;
  auto& recv = w.mut_receive();
  recv.id = 41;
  recv.path = docs;
  kmr::FileEntry e;
  e.name = "../escape.bin";
  e.size = 4;
  recv.files.push_back(e);
  kmr::Message wm;
  wm.set_file_action(std::move(w));
  ASSERT_TRUE(peer.send(wm).ok());
  auto refused = peer.read_until(
      [](const kmr::Message& x) {
        return x.has_file_response() && x.file_response().has_error() && x.file_response().error().id == 41;
      },
      5000);
  ASSERT_TRUE(refused) << logs();
  EXPECT_FALSE(fs::exists(home_ / "escape.bin"));
  EXPECT_FALSE(fs::exists(home_ / "docs" / "escape.bin"));
}

TEST_F(HeadlessCmE2eTest, RootsServerWaitsForALoginSayingWhyOnceAndRefusesTheListing) {
  start_server();
  set_password("e2e-Head-2");
  auto answer = listing("e2e-Head-2");
  ASSERT_TRUE(answer) << "no answer to the listing within 5 s\n" << logs();
  ASSERT_TRUE(answer->has_error());
  EXPECT_EQ(answer->error().error, "No user is logged in to run the connection manager");
  ASSERT_TRUE(listing("e2e-Head-2"));  // a second peer: still one line
  const std::string all = logs();
  const std::string why = "the active virtual terminal is root's): waiting for a user to log in";
  const size_t first = all.find(why);
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_EQ(all.find(why, first + 1), std::string::npos) << all;
  EXPECT_EQ(all.find("start --cm"), std::string::npos);
}

}  // namespace
}  // namespace marivolte::e2e
