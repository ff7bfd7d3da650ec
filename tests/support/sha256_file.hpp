// SHA-256 for tests and benches that check a copied file: a running hash,
// and the hex hash of a file's bytes read in 1 MiB blocks ("" when it cannot
// be opened). OpenSSL's, which uses the CPU's SHA instructions where there
// are any: over a GiB it takes a fraction of a portable implementation's time.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kmr_common/base/bytes.hpp"

namespace marivolte::testing {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  void update(const void* data, size_t n) {
    if (ctx_ && EVP_DigestUpdate(ctx_.get(), data, n) != 1) ctx_.reset();
  }
  // The hex digest of everything so far; "" after a failure.
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) return "";
    ctx_.reset();
    return kmr_common::Bytes(out, len).hex();
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

inline std::string sha256_file(const std::filesystem::path& p) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return "";
  Sha256 h;
  std::vector<unsigned char> buf(1 << 20);
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) h.update(buf.data(), n);
  std::fclose(f);
  return h.hex();
}

}  // namespace marivolte::testing
