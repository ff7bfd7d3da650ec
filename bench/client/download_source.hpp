// The 1 GiB source tree of the download benches of bench/client.
#pragma once

#include "bench/support/random_file.hpp"
#include "tests/support/private_tmp.hpp"

namespace bench_client {

// <dir>/tree/big.bin, made on first use.
bench_support::RandomFile& download_source();

// What the benches of this run measured, for those after them to print
// beside their own: 0 until measured.
struct RunFigures {
  double sshd_cpu_ms_per_gib = 0;        // sshd and sftp-server under scp
  double one_job_bytes_per_second = 0;   // the production sides, one job
};
RunFigures& run_figures();

}  // namespace bench_client
