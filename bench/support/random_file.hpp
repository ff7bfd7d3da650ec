// A page-cached file of random bytes in a temporary folder, and the SHA-256
// that checks each copy of it, for the transfer benches.
#pragma once

#include <sodium.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/sha256_file.hpp"

namespace bench_support {

using marivolte::testing::sha256_file;

struct RandomFile {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::string sha;
  // `size` bytes (a multiple of 1 MiB) in <tmp>/<prefix>XXXXXX/<name>.
  RandomFile(size_t size, const std::string& prefix, const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    dir = ::mkdtemp(tmpl.data());
    file = dir / name;
    std::filesystem::create_directories(file.parent_path());
    FILE* f = std::fopen(file.c_str(), "wb");
    std::vector<unsigned char> chunk(1 << 20);
    for (size_t done = 0; done < size; done += chunk.size()) {
      randombytes_buf(chunk.data(), chunk.size());
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
    sha = sha256_file(file);
  }
  ~RandomFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  RandomFile(const RandomFile&) = delete;
  RandomFile& operator=(const RandomFile&) = delete;
};

}  // namespace bench_support
