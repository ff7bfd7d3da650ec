// The 1 GiB source tree of the download benches of bench/client.
#pragma once

#include "bench/support/random_file.hpp"
#include "tests/support/private_tmp.hpp"

namespace bench_client {

// <dir>/tree/big.bin, made on first use.
bench_support::RandomFile& download_source();

}  // namespace bench_client
