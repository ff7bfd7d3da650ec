#include "tests/e2e/natlab/lab_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>

#include "client/program_env.hpp"
#include "client/reach.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "protocol/login_password.hpp"
#include "protocol/version.hpp"
#include "rendezvous_link/nat_test.hpp"
#include "tests/src/client/session_double.hpp"

namespace marivolte::natlab {
namespace {
namespace asio = boost::asio;
using kmr_common::make_error;
using kmr_common::Result;

constexpr uint64_t kReadMs = 10000;

// Runs one task to its end on a private runtime. The KCP connection keeps
// the runtime busy, so the task stops it.
template <class T>
T block_on(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    out.emplace(co_await std::move(a));
    io.stop();
  }, asio::detached);
  io.run();
  return std::move(*out);
}

asio::awaitable<std::optional<kmr::Message>> next_message(kmr_common::Stream& s) {
  for (;;) {
    auto f = co_await s.next_timeout(kReadMs);
    if (!f.ok() || !*f) co_return std::nullopt;
    auto m = kmr::Message::parse_from_bytes(**f);
    if (m.ok()) co_return std::move(m).value();
  }
}

asio::awaitable<std::string> login(kmr_common::Stream& s, const PeerOptions& o) {
  std::optional<kmr::Message> hash;
  while (!hash) {
    auto m = co_await next_message(s);
    if (!m) co_return "no greeting";
    if (m->has_hash()) hash = std::move(m);
  }
  kmr::LoginRequest r;
  r.username = o.device_id;
  r.my_id = "987654321";
  r.version = std::string(protocol::kProgramVersion);
  auto answer = protocol::password_answer_from_hash(protocol::password_hash(o.password, hash->hash().salt),
                                                    hash->hash().challenge);
  r.password = kmr_common::Bytes(answer.span());
  // A file-transfer session: the lab's hosts have no display.
  r.mut_file_transfer().dir = "/tmp";
  kmr::Message req;
  req.set_login_request(std::move(r));
  if (auto st = co_await s.send(req); !st.ok()) co_return "send: " + st.error();
  for (;;) {
    auto m = co_await next_message(s);
    if (!m) co_return "no login response";
    if (!m->has_login_response()) continue;
    const auto& lr = m->login_response();
    if (lr.has_peer_info()) co_return "ok";
    co_return lr.has_error() ? lr.error() : "login refused";
  }
}

}  // namespace

void configure_peer(const PeerOptions& o) {
  using kmr_common::config::LocalConfig;
  kmr_common::config::Config::set_option("custom-rendezvous-server", o.rendezvous);
  kmr_common::config::Config::set_option("key", o.key);
  const bool webrtc = !o.webrtc_ice.empty();
  kmr_common::config::Config::set_option("ice-servers", o.webrtc_ice);
  LocalConfig::set_option("enable-webrtc", webrtc ? "Y" : "N");
  LocalConfig::set_option("enable-ipv6-punch", "N");
  // One kind each, so that the leg tells which punch worked.
  LocalConfig::set_option("enable-udp-punch", o.udp_punch && !webrtc ? "Y" : "N");
  LocalConfig::set_option("enable-tcp-punch", o.udp_punch || webrtc ? "N" : "Y");
}

Result<int32_t> run_nat_test() {
  auto r = block_on(rendezvous_link::test_nat());
  if (!r.ok()) return kmr_common::Error{r.error()};
  if (!*r) return make_error("the NAT test learnt fewer than two ports");
  return kmr_common::config::Config::get_nat_type();
}

Result<PeerRun> connect_and_login(const PeerOptions& o) {
  client::ReachEnv env;
  env.rendezvous_server = [a = o.rendezvous]() -> asio::awaitable<common::RendezvousChoice> {
    co_return common::RendezvousChoice{a, {}, true};
  };
  // What this process's own NAT test stored: the answer its background
  // server would give.
  env.nat_type = [](uint64_t) -> asio::awaitable<int32_t> { co_return kmr_common::config::Config::get_nat_type(); };
  env.ipv6_socket = [] { return std::nullopt; };
  env.retest_rendezvous = [] {};
  // The program's own pieces; the options choose the kinds offered.
  const client::ReachEnv program = client::program_reach_env();
  env.udp_nat_test = program.udp_nat_test;
  env.webrtc_offer = program.webrtc_offer;
  auto session = std::make_shared<client::testing::RecordingSession>(o.device_id);
  auto task = [&]() -> asio::awaitable<Result<PeerRun>> {
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<client::SessionInterface> s = session;
    auto starting = client::Client::start(o.device_id, o.key, "", kmr::ConnType::DEFAULT_CONN, s, env);
    auto out = co_await std::move(starting);
    if (!out.ok()) co_return kmr_common::Error{out.error()};
    PeerRun run;
    run.connect_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    run.leg = out->label;
    run.direct = out->direct;
    run.keyed = out->stream.is_keyed();
    run.login = co_await login(out->stream, o);
    co_return run;
  };
  return block_on(task());
}

}  // namespace marivolte::natlab
