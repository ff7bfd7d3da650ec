// The scp reference of the file-transfer benches: copies `source` through a
// private sshd once per iteration and checks the last copy's bytes. The
// server side's CPU (sshd and sftp-server) per GiB is a counter, and the
// result.
#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "bench/fs/local_sshd.hpp"
#include "bench/support/random_file.hpp"

namespace bench_fs {

inline double run_scp_reference(benchmark::State& state, const bench_support::RandomFile& source, size_t size) {
  auto sshd = LocalSshd::start();
  if (!sshd.ok()) {
    state.SkipWithError(("no scp reference: " + sshd.error()).c_str());
    return 0;
  }
  const double cpu0 = sshd->cpu_ms_after_sessions();
  const std::filesystem::path target = source.dir / "scp.bin";
  std::string error;
  for (auto _ : state) {
    std::error_code ec;
    std::filesystem::remove(target, ec);
    if (auto r = sshd->scp(source.file, target); !r.ok()) {
      error = r.error();
      break;
    }
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
  } else if (bench_support::sha256_file(target) != source.sha) {
    state.SkipWithError("scp target differs from the source");
  }
  const double gib = static_cast<double>(size) * static_cast<double>(state.iterations()) / double(size_t{1} << 30);
  const double server_cpu_ms_per_gib = gib > 0 ? (sshd->cpu_ms_after_sessions() - cpu0) / gib : 0;
  state.counters["server_cpu_ms_per_gib"] = server_cpu_ms_per_gib;
  std::error_code ec;
  std::filesystem::remove(target, ec);  // the temporary folder may be memory
  state.SetBytesProcessed(static_cast<int64_t>(size) * static_cast<int64_t>(state.iterations()));
  return error.empty() ? server_cpu_ms_per_gib : 0;
}

}  // namespace bench_fs
