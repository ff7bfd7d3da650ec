// CPU, resident memory and threads of a `veltrano --server` with no peer
// (registered with a rendezvous server on loopback, its direct port open),
// beside a bare process that links the same libraries and only waits, both
// started and measured in the same run. CPU is of the whole process groups
// over 20 s of wall time; memory and threads are of the processes
// themselves. The goal: the server's resident memory at most 40 MB above the
// bare process's (rss_mb_over_bare). Run twice: without a screen and with
// the codec checks off, and on a 1920x1080 Xvfb with the stock checks.
// VELTRANO_BENCH_SMAPS=1 prints where the memory is, by mapped file.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/proc_cpu.hpp"
#include "bench/support/smaps_summary.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/support/private_tmp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t spawn_in_group(const fs::path& home, std::vector<std::string> args, const std::string& display = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("HOME", home.c_str(), 1);
    if (display.empty()) {
      ::unsetenv("DISPLAY");
    } else {
      ::setenv("DISPLAY", display.c_str(), 1);
    }
    FILE* o = std::fopen((home / "out.txt").c_str(), "w");
    if (o != nullptr) {
      ::dup2(fileno(o), 1);
      ::dup2(fileno(o), 2);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);
  return pid;
}

// VmRSS, VmHWM (the peak) and Threads of /proc/<pid>/status.
struct ProcStatus {
  double rss_kb = 0;
  double hwm_kb = 0;
  double threads = 0;
};
ProcStatus proc_status(pid_t pid) {
  ProcStatus out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) out.rss_kb = std::stod(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) out.hwm_kb = std::stod(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) out.threads = std::stod(line.substr(8));
  }
  return out;
}

void BM_IdleServer(benchmark::State& state) {
  // The server's sockets in /tmp: never those of another server of this user.
  if (const auto& why = marivolte::testing::private_tmp(); !why.empty()) return state.SkipWithError(why.c_str());
  // Arg 1: on a screen of its own with the stock codec checks, as on a desktop.
  const bool on_screen = state.range(0) == 1;
  std::unique_ptr<::fakes::XvfbServer> screen;
  if (on_screen) {
    auto x = ::fakes::XvfbServer::start({.screen = "1920x1080x24", .randr = true});
    if (!x.ok()) return state.SkipWithError(x.error().c_str());
    screen = std::move(x).value();
  }
  char tmpl[] = "/tmp/veltrano-idle-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return state.SkipWithError("no temporary home");
  const fs::path home = tmpl;
  auto rz = veltrano::fakes::FakeRendezvousServer::start();
  if (!rz.ok()) return state.SkipWithError(rz.error().c_str());
  const fs::path config = home / ".config" / "com.dovrent.Veltrano";
  fs::create_directories(config);
  {
    std::ofstream f(config / "Veltrano2.toml");
    f << "rendezvous_server = ''\nnat_type = 0\nserial = 0\n\n[options]\n"
      << "'custom-rendezvous-server' = '" << (*rz)->address() << "'\n"
      << "'key' = '" << (*rz)->key_base64() << "'\n"
      << "'direct-server' = 'Y'\n";
    if (!on_screen) f << "'enable-dadodur' = 'N'\n'av1-test' = 'N'\n";
  }
  const fs::path bare_home = home / "bare";
  fs::create_directories(bare_home);
  const pid_t bare = spawn_in_group(bare_home, {IDLE_REFERENCE_EXE});
  pid_t server = spawn_in_group(home, {VELTRANO_EXE, "--server"}, screen ? screen->display() : std::string());
  auto stop = [&] {
    for (pid_t p : {server, bare}) {
      if (p <= 0) continue;
      ::kill(-p, SIGKILL);
      ::kill(p, SIGKILL);
      int st = 0;
      ::waitpid(p, &st, 0);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  };
  if (bare <= 0 || server <= 0) {
    stop();
    return state.SkipWithError("fork failed");
  }
  // Past start-up: registered, the first NAT and codec checks done.
  std::this_thread::sleep_for(10s);
  double cpu = 0, bare_cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = bench_support::group_cpu_ms(server);
    const double b0 = bench_support::group_cpu_ms(bare);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    cpu += bench_support::group_cpu_ms(server) - c0;
    bare_cpu += bench_support::group_cpu_ms(bare) - b0;
  }
  const auto status = proc_status(server);
  const auto bare_status = proc_status(bare);
  // VELTRANO_BENCH_SMAPS=1: where the memory of both is, by mapped file.
  if (const char* s = std::getenv("VELTRANO_BENCH_SMAPS"); s != nullptr && std::string(s) == "1") {
    bench_support::print_smaps_summary(on_screen ? "server on a screen" : "server without a screen", server);
    bench_support::print_smaps_summary("bare process", bare, 10);
  }
  int st = 0;
  const bool ended = ::waitpid(server, &st, WNOHANG) == server;
  if (ended) server = -1;  // reaped: its pid is no longer ours to signal
  stop();
  // A server that ended weighs nothing: no figure rather than a wrong one.
  if (ended || status.rss_kb == 0) return state.SkipWithError("the server did not run until it was measured");
  state.counters["cpu_percent_of_a_core"] = cpu / wall * 100.0;
  state.counters["bare_cpu_percent_of_a_core"] = bare_cpu / wall * 100.0;
  state.counters["rss_mb"] = status.rss_kb / 1024.0;
  state.counters["peak_rss_mb"] = status.hwm_kb / 1024.0;
  state.counters["bare_rss_mb"] = bare_status.rss_kb / 1024.0;
  state.counters["rss_mb_over_bare"] = (status.rss_kb - bare_status.rss_kb) / 1024.0;
  state.counters["threads"] = status.threads;
  state.counters["bare_threads"] = bare_status.threads;
}
BENCHMARK(BM_IdleServer)
    ->Name("server_without_peer_beside_bare_process")
    ->ArgName("on_screen")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
