// The IPC rows of a real `veltrano --server` that reach its other parts: the
// hardware codec check and its configuration, a deployment, a change of
// direct UDP (IPv6 and the NAT tested again), the rendezvous servers of a
// stopped service, and the permission of the rendezvous server's peers to
// change this device's settings.
#include <algorithm>
#include <fstream>
#include <functional>
#include <future>

#include "dadodur/codec_info.hpp"
#include "ipc/connection.hpp"
#include "ipc/data.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace marivolte::e2e {
namespace {

namespace data = ipc::data;

class ServerHooksTest : public ServerProcessTest {
 protected:
  // Sends the requests in order on one connection; the answer to the last
  // one when `answered`, else nothing.
  std::optional<ipc::Data> exchange(std::vector<ipc::Data> requests, bool answered = true) {
    return as_peer<std::optional<ipc::Data>>([&]() -> asio::awaitable<std::optional<ipc::Data>> {
      auto c = co_await ipc::connect_path(ipc_path(""), 3000);
      if (!c.ok()) co_return std::nullopt;
      for (const auto& r : requests) {
        if (!(co_await c->send(r)).ok()) co_return std::nullopt;
      }
      if (!answered) co_return std::nullopt;
      auto got = co_await c->next_timeout(3000);
      if (!got.ok() || !*got) co_return std::nullopt;
      co_return std::move(**got);
    });
  }
  // The configuration the server holds; "none" when it answers without one.
  std::string held_dadodur_config() {
    auto got = exchange({ipc::Data{data::DaDodurConfig{}}});
    const auto* c = got ? std::get_if<data::DaDodurConfig>(&*got) : nullptr;
    if (!c) return "no answer";
    return c->value ? *c->value : "none";
  }
  // One main option changed in the server's whole map, as the settings window does.
  void set_server_option(const std::string& key, const std::string& value) {
    auto got = exchange({ipc::Data{data::Options{}}});
    auto* map = got ? std::get_if<data::Options>(&*got) : nullptr;
    ASSERT_TRUE(map && map->value) << logs();
    auto options = *map->value;
    options[key] = value;
    auto reply = exchange({ipc::Data{data::Options{options}}});
    ASSERT_TRUE(reply && std::holds_alternative<data::Options>(*reply)) << logs();
  }
  size_t count_in_logs(std::string_view text) const {
    const std::string all = logs();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  size_t received(RzCase c) const {
    const auto all = rz_->received();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [c](const auto& r) { return r.message && r.message->union_case() == c; }));
  }
};

// Started with hardware codecs off, the server runs no check; once they are
// on, the check the settings window asks for runs in a child whose result
// the server keeps and serves, in memory and in its cache file. A
// configuration sent to it later replaces it and is served as sent, to the
// sender's ask-back on the same connection.
TEST_F(ServerHooksTest, TheHardwareCodecCheckRunsOnRequestAndTheServerKeepsAndServesItsResult) {
  start_server();
  EXPECT_EQ(held_dadodur_config(), "none") << logs();
  ASSERT_NO_FATAL_FAILURE(set_server_option("enable-dadodur", "Y"));
  exchange({ipc::Data{data::CheckDadodur{}}}, false);
  std::string held;
  EXPECT_TRUE(eventually([&] { return (held = held_dadodur_config()) != "none"; }, 60s)) << logs();
  EXPECT_TRUE(dadodur::dadodur_config_from_json(held).ok()) << held;
  const fs::path cache = config_dir() / "Veltrano_dadodur.toml";
  EXPECT_TRUE(fs::exists(cache)) << logs();

  dadodur::DaDodurConfig sent;
  sent.signature = 42;
  sent.ram_encode.push_back({.name = "h264_vaapi", .mc_name = std::nullopt, .format = dadodur::DataFormat::H264, .priority = 0, .hwdevice = dadodur::kHwDeviceNone});
  const std::string text = dadodur::dadodur_config_to_json(sent, false);
  // An installed check child asks back on the same connection and counts only its own text.
  auto back = exchange({ipc::Data{data::DaDodurConfig{text}}, ipc::Data{data::DaDodurConfig{}}});
  const auto* answer = back ? std::get_if<data::DaDodurConfig>(&*back) : nullptr;
  ASSERT_NE(answer, nullptr) << logs();
  EXPECT_EQ(answer->value, std::optional<std::string>(text));
  std::ifstream f(cache);
  const std::string stored((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(stored.find("h264_vaapi"), std::string::npos) << stored;
}

// A device the rendezvous server wants deployed sends its key only every
// 30 s; told that it has been deployed, it registers again at once.
TEST_F(ServerHooksTest, ADeployedDeviceRegistersAgainAtOnce) {
  using Pk = kmr::RegisterPkResponse::Result;
  // The second answer's keep-alive (logged as it is taken) shows that the
  // server has read it: the deployment is told after it, not before. On a
  // loaded machine the first answer may be read only after the next tick sent
  // a second key; the pause then starts with a third, which an undeployed
  // server refuses too (the fake's default would accept it and end the
  // deployment wait before the test tells it).
  rz_->script_register_pk({FakeRendezvousServer::register_pk_response(Pk::NOT_DEPLOYED, 0),
                           FakeRendezvousServer::register_pk_response(Pk::NOT_DEPLOYED, 29),
                           FakeRendezvousServer::register_pk_response(Pk::NOT_DEPLOYED, 29)});
  start_server(true);
  // The second key starts the pause.
  ASSERT_TRUE(logged("keep_alive: 29000ms", 30s)) << logs();
  ASSERT_GE(received(RzCase::kRegisterPk), 2u) << logs();
  ASSERT_TRUE(logged("Server requires deployment."));
  // Deployed now: the server accepts the key from here on.
  rz_->script_register_pk({});
  const size_t keys = received(RzCase::kRegisterPk), peers = received(RzCase::kRegisterPeer);
  ASSERT_TRUE(ipc::notify_deployed().ok());
  // Well within the 30 s pause; the key is taken now, and the device registers with it.
  EXPECT_TRUE(rz_->wait_until([&] { return received(RzCase::kRegisterPk) > keys; }, 15s)) << logs();
  EXPECT_TRUE(rz_->wait_until([&] { return received(RzCase::kRegisterPeer) > peers; }, 30s)) << logs();
}

// A proxy or WebSocket-only mode turns direct UDP off and back on: each
// change that flips it tests IPv6 and the NAT again, one that does not leaves
// them. Without direct UDP the NAT cannot be seen (SYMMETRIC); back on, the
// server measures it again (the fake rendezvous server keeps the port: ASYMMETRIC).
TEST_F(ServerHooksTest, AChangeThatFlipsDirectUdpTestsIpv6AndTheNatAgain) {
  start_server();
  auto nat_type = [&]() -> int32_t {
    auto got = exchange({ipc::Data{data::NatType{}}});
    const auto* n = got ? std::get_if<data::NatType>(&*got) : nullptr;
    return n && n->value ? *n->value : -1;
  };
  constexpr int32_t kAsymmetric = 1, kSymmetric = 2;
  // The start's own test.
  ASSERT_TRUE(eventually([&] { return nat_type() == kAsymmetric; })) << logs();
  kmr_common::config::Socks5Server proxy;
  proxy.proxy = "127.0.0.1:9";
  // The Socks row has no answer: its effect is read back before the next step.
  auto set_proxy = [&](const kmr_common::config::Socks5Server& p) {
    exchange({ipc::Data{data::Socks{p}}}, false);
    EXPECT_TRUE(eventually([&] {
      auto got = exchange({ipc::Data{data::Socks{}}});
      const auto* now = got ? std::get_if<data::Socks>(&*got) : nullptr;
      return now && (now->value ? now->value->proxy : std::string()) == p.proxy;
    })) << logs();
  };
  struct Step {
    std::function<void()> change;
    size_t not_allowed, allowed;
    int32_t nat;
  };
  const std::vector<Step> steps = {
      {[&] { set_server_option("allow-websocket", "Y"); }, 1, 0, kSymmetric},
      {[&] { set_proxy(proxy); }, 1, 0, kSymmetric},                           // still off
      {[&] { set_server_option("allow-websocket", "N"); }, 1, 0, kSymmetric},  // off by the proxy
      {[&] { set_proxy(kmr_common::config::Socks5Server{}); }, 1, 1, kAsymmetric},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].change();
    EXPECT_TRUE(eventually([&] { return count_in_logs("direct UDP not allowed now: IPv6 and NAT tests again") ==
                                        steps[i].not_allowed &&
                                    count_in_logs("direct UDP allowed now: IPv6 and NAT tests again") ==
                                        steps[i].allowed; }))
        << "step " << i << logs();
    EXPECT_TRUE(eventually([&] { return nat_type() == steps[i].nat; })) << "step " << i << logs();
  }
}

// With the service stopped no mediator runs, so the start measures the
// configured rendezvous servers once: the one that answers becomes the
// current server, ahead of an unreachable one listed first.
TEST_F(ServerHooksTest, AStoppedServiceStartsFromTheFastestOfItsRendezvousServers) {
  const std::string closed = "127.0.0.1:" + std::to_string(free_port());
  options_.erase("custom-rendezvous-server");
  options_["rendezvous-servers"] = closed + "," + rz_->address();
  options_["stop-service"] = "Y";
  write_settings();
  {
    // The server list is read from the fourth serial on.
    const fs::path second = config_dir() / "Veltrano2.toml";
    std::ifstream in(second);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    text.replace(text.find("serial = 0"), 10, "serial = 4");
    std::ofstream(second) << text;
  }
  spawn({"--server"});
  ASSERT_TRUE(eventually([&] { return fs::exists(ipc_path("")); })) << logs();
  auto current = [&]() -> std::string {
    auto got = exchange({ipc::Data{data::Config{"rendezvous_server", std::nullopt}}});
    const auto* c = got ? std::get_if<data::Config>(&*got) : nullptr;
    if (!c || !c->value) return "no answer";
    return c->value->substr(0, c->value->find(','));
  };
  EXPECT_TRUE(eventually([&] { return current() == rz_->address(); })) << current() << logs();
}

// The rendezvous server may forbid its peers to change this device's
// settings (control permission 11): while such a peer is connected, the
// settings window is told so.
TEST_F(ServerHooksTest, ThePermissionToChangeSettingsFollowsTheConnectedPeersOfTheRendezvousServer) {
  options_["disable-udp"] = "Y";  // over the key-verified TCP link, where permissions count
  write_settings();
  spawn({"--server", "--test-periods"});
  // Over TCP the device registers its key at once, its id only a keep-alive later: the key will do.
  ASSERT_TRUE(eventually([&] { return fs::exists(ipc_path("")); })) << logs();
  ASSERT_TRUE(rz_->wait_until([&] { return first_of(RzCase::kRegisterPk).has_value(); }, 30s)) << logs();
  auto remote_modify = [&]() -> std::string {
    auto got = exchange({ipc::Data{data::ControlPermissionsRemoteModify{}}});
    const auto* p = got ? std::get_if<data::ControlPermissionsRemoteModify>(&*got) : nullptr;
    if (!p) return "no answer";
    return p->value ? (*p->value ? "on" : "off") : "absent";
  };
  EXPECT_EQ(remote_modify(), "absent");

  auto pk = first_of(RzCase::kRegisterPk);
  ASSERT_TRUE(pk.has_value());
  const std::string id = pk->register_pk().id;
  const auto device_pk = pk->register_pk().pk;
  kmr::RendezvousMessage push;
  push.mut_request_relay().uuid = "0d5e8a1c-3f2b-4c6d-9e7a-1b2c3d4e5f60";
  push.mut_request_relay().relay_server = relay_->address();
  push.mut_request_relay().socket_addr =
      kmr_common::AddrMangle::encode(*kmr_common::SocketAddr::parse("127.0.0.1:40101"));
  push.mut_request_relay().secure = true;
  push.mut_request_relay().control_permissions.mut().permissions = uint64_t{1} << (2 * 11);  // 1: forbidden
  ASSERT_TRUE(rz_->push(push));
  std::string while_connected;
  const auto relayed = as_relayed_peer(id, push.request_relay().uuid, device_pk, [&](const kmr_common::Bytes&) {
    // The connection stands: ask while it does.
    while_connected = std::async(std::launch::async, remote_modify).get();
    return std::string("greeted");
  });
  ASSERT_EQ(relayed, "greeted") << logs();
  EXPECT_EQ(while_connected, "off") << logs();
  EXPECT_TRUE(eventually([&] { return remote_modify() == "absent"; })) << logs();
}

}  // namespace
}  // namespace marivolte::e2e
