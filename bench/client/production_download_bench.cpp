// The 1 GiB download as production runs it: a real `veltrano --server`
// child (the controlled side's connection and read job, on its own runtime
// and threads) and this process's file-transfer session with its file jobs,
// over the direct sealed TCP leg on 127.0.0.1. It runs after the other
// benches of this binary, on the same source: scp and the file jobs against
// the controlled side's test double are its references in the same run.
// Printed: each side's CPU per GiB and its busiest thread's share of the
// wall time, the server's CPU beside sshd and sftp-server's under scp, and
// the pace against one job's ceiling (one 128 KiB block a millisecond); the
// four-job run also against one job's pace. Each target's SHA-256 is
// checked after timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench/client/download_source.hpp"
#include "bench/client/server_rig.hpp"
#include "bench/support/proc_cpu.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/src/ui_session_interface/session_fixture.hpp"
#include "ui_session_interface/session.hpp"

namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kGiB = double(size_t{1} << 30);

using Rig = marivolte::bench::ServerRig;

// CPU time of a process (all its threads) and of each of its threads.
struct CpuSnapshot {
  double total_ms = 0;
  std::map<long, double> threads;
};
CpuSnapshot snapshot(pid_t pid) {
  CpuSnapshot s;
  s.total_ms = bench_support::read_proc_cpu(pid).ms;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long tid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      s.threads[tid] = bench_support::thread_cpu_ms(pid, tid);
    }
    closedir(d);
  }
  return s;
}
// The most CPU one thread used between the two snapshots.
double busiest_thread_ms(const CpuSnapshot& before, const CpuSnapshot& after) {
  double most = 0;
  for (const auto& [tid, ms] : after.threads) {
    auto it = before.threads.find(tid);
    most = std::max(most, ms - (it == before.threads.end() ? 0 : it->second));
  }
  return most;
}

struct Totals {
  double wall_ms = 0, ours_ms = 0, theirs_ms = 0, our_busiest_ms = 0, their_busiest_ms = 0;
};

// Downloads of the source tree into `targets` (one job each, all in the one
// connection at once); the empty text once every job is done.
std::string download_once(marivolte::ui_session_interface::Session& session,
                          marivolte::ui_session_interface::testing::Collector& ui, int32_t& id, const stdfs::path& from,
                          const std::vector<stdfs::path>& targets, pid_t server, Totals& t) {
  const CpuSnapshot our0 = snapshot(::getpid()), their0 = snapshot(server);
  const double their_group0 = bench_support::group_cpu_ms(server);
  const auto t0 = Clock::now();
  std::vector<std::string> ids;
  for (const auto& target : targets) {
    marivolte::client::SendFiles c;
    c.id = ++id;
    c.path = from.string();
    c.to = target.string();
    c.is_remote = true;
    ids.push_back(std::to_string(c.id));
    session.send(c);
  }
  const auto give_up = t0 + 600s;  // a hang guard only
  for (const auto& want : ids) {
    while (!ui.wait_for("job_done", "id", want, 1s)) {
      for (const auto& e : ui.named("job_error")) {
        if (e.field("id") == want) return "job error: " + e.field("err");
      }
      if (Clock::now() > give_up) return "no job status";
    }
  }
  t.wall_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const CpuSnapshot our1 = snapshot(::getpid()), their1 = snapshot(server);
  t.ours_ms += our1.total_ms - our0.total_ms;
  t.theirs_ms += bench_support::group_cpu_ms(server) - their_group0;
  t.our_busiest_ms += busiest_thread_ms(our0, our1);
  t.their_busiest_ms += busiest_thread_ms(their0, their1);
  return "";
}

// One GiB per iteration in `jobs` jobs of `source` each, which is 1/jobs GiB.
void run_production_download(benchmark::State& state, const bench_support::RandomFile& source, size_t jobs) {
  namespace usi = marivolte::ui_session_interface;
  Rig rig;
  rig.SetUp();
  if (rig.IsSkipped() || ::testing::Test::HasFailure()) return state.SkipWithError("no server rig (needs root)");
  const pid_t server = rig.start_server();
  rig.set_password("files-Bench-1");
  rig.enter_controller_home();

  usi::SessionEnv env;
  rig.use_fake_rendezvous(env.loop.reach);
  env.server_key = [k = rig.rz_->key_base64()] { return k; };
  env.audio = false;
  auto ui = std::make_shared<usi::testing::Collector>();
  usi::SessionArgs args;
  args.peer_id = "127.0.0.1:" + std::to_string(rig.port_);
  args.password = "files-Bench-1";
  args.conn_type = kmr::ConnType::FILE_TRANSFER;
  auto session = usi::Session::make(std::move(args), ui, env);
  if (!session->start() || !ui->wait_for("peer_info", {}, {}, 30s)) {
    session.reset();
    rig.TearDown();
    return state.SkipWithError("the session did not log in");
  }

  std::vector<stdfs::path> targets;
  for (size_t k = 0; k < jobs; ++k) targets.push_back(source.dir / ("production-" + std::to_string(k)));
  const auto remove_targets = [&] {
    std::error_code ec;
    for (const auto& target : targets) stdfs::remove_all(target, ec);  // the temporary folder may be memory
  };
  Totals t;
  std::string error;
  int32_t id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    remove_targets();
    state.ResumeTiming();
    error = download_once(*session, *ui, id, source.file.parent_path(), targets, server, t);
    if (!error.empty()) break;
  }
  session.reset();
  rig.TearDown();
  if (!error.empty()) {
    remove_targets();
    return state.SkipWithError(error.c_str());
  }
  const std::string name = source.file.filename().string();
  for (const auto& target : targets) {
    if (bench_support::sha256_file(target / name) != source.sha) {
      state.SkipWithError("target differs from the source");
      break;
    }
  }
  remove_targets();
  const double gib = static_cast<double>(state.iterations());  // one GiB each
  const double server_cpu = t.theirs_ms / gib;
  state.counters["ours_cpu_ms_per_gib"] = t.ours_ms / gib;
  state.counters["server_cpu_ms_per_gib"] = server_cpu;
  state.counters["our_busiest_thread_share"] = t.wall_ms > 0 ? t.our_busiest_ms / t.wall_ms : 0;
  state.counters["server_busiest_thread_share"] = t.wall_ms > 0 ? t.their_busiest_ms / t.wall_ms : 0;
  // Beside the scp reference's server side measured earlier in this run.
  const double sshd = bench_client::run_figures().sshd_cpu_ms_per_gib;
  state.counters["sshd_cpu_ms_per_gib"] = sshd;
  state.counters["server_cpu_x_sshd"] = sshd > 0 ? server_cpu / sshd : 0;
  // One job's blocks come at one 128 KiB block per 1 ms step at best.
  const double rate = t.wall_ms > 0 ? kGiB * gib / (t.wall_ms / 1e3) : 0;
  constexpr double kOneJobCeiling = 131072.0 * 1000.0;
  state.counters["x_one_job_ceiling"] = rate / kOneJobCeiling;
  if (jobs == 1) {
    bench_client::run_figures().one_job_bytes_per_second = rate;
  } else {
    const double one = bench_client::run_figures().one_job_bytes_per_second;
    state.counters["x_one_job"] = one > 0 ? rate / one : 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(kGiB) * static_cast<int64_t>(state.iterations()));
}

void BM_ProductionDownload1GiB(benchmark::State& state) {
  run_production_download(state, bench_client::download_source(), 1);
}

// Four jobs in the one connection, a quarter GiB each.
void BM_ProductionDownloadFourJobs(benchmark::State& state) {
  (void)bench_client::download_source();  // the private temporary folder
  static bench_support::RandomFile quarter(size_t{1} << 28, "kmr-client-files-bench-", "tree/quarter.bin");
  run_production_download(state, quarter, 4);
}

BENCHMARK(BM_ProductionDownload1GiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProductionDownloadFourJobs)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
