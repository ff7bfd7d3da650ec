// The editions a custom build makes with its signed configuration, started
// as `veltrano --server` from such a build: the outgoing-only server starts
// nothing that would let a peer reach it; the incoming-only one is reached and
// takes the build's preset password while no password of its own is stored.
#include "tests/e2e/custom_build.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace marivolte::e2e {
namespace {

class CustomEditionTest : public ServerProcessTest {
 protected:
  // The build's server in the home; its LAN listener answers no discovery
  // ping of this machine's other runs.
  std::unique_ptr<CustomBuild> make_build(const std::string& payload) {
    auto b = std::make_unique<CustomBuild>(marivolte::testing::ProgramCopies::Programs{{"veltrano", VELTRANO_EXE}},
                                           payload);
    if (b->ok()) exe_ = b->path("veltrano");
    options_["enable-lan-discovery"] = "N";
    return b;
  }
  bool direct_port_open() const {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }
};

TEST_F(CustomEditionTest, AnOutgoingOnlyServerStartsNoMediatorAndNoListener) {
  auto build = make_build(R"({"conn-type":"outgoing"})");
  ASSERT_TRUE(build->ok()) << build->error();
  key_confirmed_ = true;
  write_settings();
  spawn({"--server"});
  // Said where the start stops: from then on nothing more starts.
  ASSERT_TRUE(logged("outgoing-only")) << logs();
  EXPECT_FALSE(first_of(RzCase::kRegisterPeer).has_value());
  EXPECT_FALSE(first_of(RzCase::kRegisterPk).has_value());
  EXPECT_FALSE(direct_port_open());
}

TEST_F(CustomEditionTest, AnIncomingOnlyServerTakesThePresetPasswordOnlyWhileNoneIsStored) {
  auto build = make_build(R"({"conn-type":"incoming","password":"Pre-set-7k"})");
  ASSERT_TRUE(build->ok()) << build->error();
  start_server();
  const std::string id = device_id();
  auto login = [&](const std::string& password) {
    TestPeer peer;
    if (auto c = peer.connect_direct(port_); !c.ok()) return "connect: " + c.error();
    auto r = peer.login(id, password, [](kmr::LoginRequest& req) { req.mut_file_transfer().dir = "/tmp"; });
    if (!r.ok()) return r.error();
    return r->has_peer_info() ? std::string("in") : r->error();
  };
  EXPECT_EQ(login("Pre-set-7k"), "in") << logs();
  set_password("Own-pass-9q");
  EXPECT_EQ(login("Pre-set-7k"), "Wrong Password") << logs();
  EXPECT_EQ(login("Own-pass-9q"), "in") << logs();
}

// The bridge's start in a UI process of the build reads the edition the
// windows are built from.
TEST_F(CustomEditionTest, TheBridgeOfAUiProcessAnswersTheBuildsEdition) {
  struct Case {
    const char* payload;
    const char* answers;
  };
  for (const Case& c : {Case{R"({"conn-type":"incoming"})",
                             "is_incoming_only=true\nis_outgoing_only=false\nconn-type=incoming\n"},
                        Case{R"({"override-settings":{"conn-type":"outgoing"}})",
                             "is_incoming_only=false\nis_outgoing_only=true\nconn-type=outgoing\n"},
                        Case{R"({"app-name":"Veltrano"})", "is_incoming_only=false\nis_outgoing_only=false\nconn-type=\n"}}) {
    SCOPED_TRACE(c.payload);
    CustomBuild build({{"bridge_probe", BRIDGE_PROBE_EXE}}, c.payload);
    ASSERT_TRUE(build.ok()) << build.error();
    const pid_t pid = spawn_process({build.path("bridge_probe"), {}, home_, "", 0, ""});
    ASSERT_GT(pid, 0);
    children_.push_back(pid);
    EXPECT_EQ(wait_exit(pid, 30s), std::optional<int>(0)) << logs();
    // The answers, without whatever the process logged beside them.
    std::ifstream out(home_ / ("out-" + std::to_string(pid) + ".txt"));
    std::string answers;
    for (std::string line; std::getline(out, line);) {
      if (line.starts_with("is_") || line.starts_with("conn-type=")) answers += line + "\n";
    }
    EXPECT_EQ(answers, c.answers);
  }
}

}  // namespace
}  // namespace marivolte::e2e
