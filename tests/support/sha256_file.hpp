// The hex SHA-256 of a file's bytes, read in 1 MiB blocks; "" when it cannot
// be opened. For tests and benches that check a copied file.
#pragma once

#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kmr_common/base/bytes.hpp"

namespace marivolte::testing {

inline std::string sha256_file(const std::filesystem::path& p) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return "";
  std::vector<unsigned char> buf(1 << 20);
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) crypto_hash_sha256_update(&st, buf.data(), n);
  std::fclose(f);
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  return kmr_common::Bytes(out, sizeof out).hex();
}

}  // namespace marivolte::testing
