// Connection set-up time per leg (TCP, UDP, WebRTC, Relay) across the NAT
// lab: Client::start from host a to a real `veltrano --server` in host b
// (punch exchange, the leg, the key exchange) and the login over the sealed
// stream, median of 20 connects;
// beside a plain TCP connect from host a plus one request and its answer to
// a server on the wan, through the same nat-a. Needs root, `ip` and `nft`;
// without them every benchmark reports the reason and skips.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/socket.h>

#include "ipc/client.hpp"
#include "tests/e2e/natlab/lab.hpp"
#include "tests/e2e/natlab/lab_peer.hpp"
#include "tests/e2e/spawn_process.hpp"
#include "tests/fakes/relay_server/fake_relay_server.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/fakes/stun/stun_server.hpp"
#include "tests/support/private_tmp.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace marivolte;
using natlab::Host;
using natlab::NatKind;
using veltrano::fakes::FakeRelayServer;
using veltrano::fakes::FakeRendezvousServer;
constexpr const char* kPassword = "natlab-Bench-7";
constexpr int kConnects = 20;

bool eventually(const std::function<bool()>& f, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One lab with the servers on the wan, a device in b and an echo server on
// the wan; torn down in reverse order.
struct World {
  std::unique_ptr<natlab::NatLab> lab;
  std::unique_ptr<FakeRendezvousServer> rz;
  std::unique_ptr<FakeRelayServer> relay;
  std::unique_ptr<veltrano::fakes::StunServer> stun;  // the ICE server of the WebRTC leg
  fs::path home;
  pid_t server = -1;
  std::string device_id;
  std::unique_ptr<asio::io_context> echo_io;
  std::unique_ptr<asio::ip::tcp::acceptor> echo;
  std::thread echo_thread;

  ~World() {
    e2e::stop_process_group(server);
    // Wakes the blocking accept of the echo thread.
    if (echo) ::shutdown(echo->native_handle(), SHUT_RDWR);
    if (echo_thread.joinable()) echo_thread.join();
    echo.reset();
    relay.reset();
    rz.reset();
    stun.reset();
    lab.reset();
    std::error_code ec;
    if (!home.empty()) fs::remove_all(home, ec);
  }

  std::string build(natlab::LabShape shape) {
    if (auto why = testing::private_tmp(); !why.empty()) return why;
    if (auto why = natlab::NatLab::unavailable_reason(); !why.empty()) return why;
    char tmpl[] = "/tmp/veltrano-natlab-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return "mkdtemp";
    home = tmpl;
    // The controlling side is this process, in a home of its own.
    fs::create_directories(home / "controller");
    ::setenv("HOME", (home / "controller").c_str(), 1);
    auto l = natlab::NatLab::create(shape);
    if (!l.ok()) return l.error();
    lab = std::move(l).value();
    std::string failure;
    auto st = lab->run_in(Host::kWan, [&] {
      auto r = FakeRendezvousServer::start(natlab::kServerIp);
      if (!r.ok()) return void(failure = r.error());
      rz = std::move(r).value();
      auto y = FakeRelayServer::start(rz->keys(), natlab::kServerIp);
      if (!y.ok()) return void(failure = y.error());
      relay = std::move(y).value();
      auto t = veltrano::fakes::StunServer::start(natlab::kServerIp);
      if (!t.ok()) return void(failure = t.error());
      stun = std::move(t).value();
      echo_io = std::make_unique<asio::io_context>();
      echo = std::make_unique<asio::ip::tcp::acceptor>(
          *echo_io, asio::ip::tcp::endpoint(asio::ip::make_address(natlab::kServerIp), 0));
      echo_thread = std::thread([this] {
        for (;;) {
          boost::system::error_code ec;
          asio::ip::tcp::socket s(*echo_io);
          echo->accept(s, ec);
          if (ec) return;
          std::array<uint8_t, 64> buf{};
          if (asio::read(s, asio::buffer(buf), ec) == buf.size()) asio::write(s, asio::buffer(buf), ec);
        }
      });
    });
    if (!st.ok()) return st.error();
    if (!failure.empty()) return failure;
    rz->set_relay_server(relay->address());

    const fs::path device = home / "device";
    const fs::path cfg = device / ".config" / "com.dovrent.Veltrano";
    fs::create_directories(cfg);
    {
      std::ofstream f(cfg / "Veltrano2.toml");
      f << "rendezvous_server = ''\nnat_type = 0\nserial = 0\n\n[options]\n"
        << "'custom-rendezvous-server' = '" << rz->address() << "'\n"
        << "'key' = '" << rz->key_base64() << "'\n"
        << "'relay-server' = '" << relay->address() << "'\n"
        << "'ice-servers' = '" << stun->url() << "'\n"
        << "'enable-dadodur' = 'N'\n";
    }
    server = e2e::spawn_process({VELTRANO_EXE, {"--server"}, device, "", 0, lab->netns_path(Host::kB)});
    if (!rz->wait_until([&] {
          for (const auto& r : rz->received()) {
            if (r.message && r.message->has_register_pk()) device_id = r.message->register_pk().id;
          }
          return !device_id.empty();
        }, std::chrono::seconds(30))) {
      return "the device did not register";
    }
    auto logged = [&] {
      std::string all;
      for (auto& p : fs::recursive_directory_iterator(device)) {
        if (!p.is_regular_file()) continue;
        std::ifstream f(p.path());
        all += std::string(std::istreambuf_iterator<char>(f), {});
      }
      return all.find("Tested nat type:") != std::string::npos;
    };
    if (!eventually(logged, std::chrono::seconds(30))) return "the device did not learn its NAT type";
    if (!eventually([] { return ipc::set_permanent_password(kPassword).ok(); }, std::chrono::seconds(10))) {
      return "the password could not be set";
    }
    return "";
  }
};

void report_median(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
}

void BM_LegSetUp(benchmark::State& state, natlab::LabShape shape, bool udp, const char* leg) {
  World w;
  if (auto why = w.build(shape); !why.empty()) return state.SkipWithError(why.c_str());
  const bool webrtc = std::string_view(leg) == "WebRTC";
  natlab::PeerOptions o{w.rz->address(), w.rz->key_base64(), w.device_id, kPassword, udp,
                        webrtc ? w.stun->url() : ""};
  std::string failure;
  (void)w.lab->run_in(Host::kA, [&] {
    natlab::configure_peer(o);
    if (auto nat = natlab::run_nat_test(); !nat.ok()) failure = nat.error();
  });
  if (!failure.empty()) return state.SkipWithError(failure.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    kmr_common::Result<natlab::PeerRun> run = kmr_common::make_error("not run");
    (void)w.lab->run_in(Host::kA, [&] { run = natlab::connect_and_login(o); });
    if (!run.ok() || run->leg != leg || run->login != "ok") {
      const std::string why = run.ok() ? "leg " + run->leg + ", login " + run->login : run.error();
      return state.SkipWithError(why.c_str());
    }
    const double t = static_cast<double>(run->connect_ms);
    state.SetIterationTime(t / 1000.0);
    ms.push_back(t);
  }
  report_median(state, ms);
}

// Reference: connect from a through nat-a, 64 bytes there and back.
void BM_PlainTcpRequestAnswer(benchmark::State& state) {
  World w;
  if (auto why = w.build({}); !why.empty()) return state.SkipWithError(why.c_str());
  const auto target = w.echo->local_endpoint();
  std::vector<double> ms;
  for (auto _ : state) {
    double t = -1;
    (void)w.lab->run_in(Host::kA, [&] {
      const auto start = std::chrono::steady_clock::now();
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(target, ec);
      std::array<uint8_t, 64> buf{};
      if (!ec) asio::write(s, asio::buffer(buf), ec);
      if (!ec && asio::read(s, asio::buffer(buf), ec) == buf.size()) {
        t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      }
    });
    if (t < 0) return state.SkipWithError("the echo through nat-a failed");
    state.SetIterationTime(t / 1000.0);
    ms.push_back(t);
  }
  report_median(state, ms);
}

constexpr natlab::LabShape kCones{NatKind::kPortRestricted, NatKind::kPortRestricted};
constexpr natlab::LabShape kSymmetricA{NatKind::kSymmetric, NatKind::kPortRestricted};

BENCHMARK(BM_PlainTcpRequestAnswer)->Iterations(kConnects)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LegSetUp, TCP, kCones, false, "TCP")
    ->Iterations(kConnects)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LegSetUp, UDP, kCones, true, "UDP")
    ->Iterations(kConnects)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LegSetUp, WebRTC, kCones, false, "WebRTC")
    ->Iterations(kConnects)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LegSetUp, Relay, kSymmetricA, true, "Relay")
    ->Iterations(kConnects)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
