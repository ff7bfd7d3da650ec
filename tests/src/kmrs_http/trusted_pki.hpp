// A test PKI whose CA this process's HTTPS client trusts.
#pragma once

#include <filesystem>

#include "kmrs_http/http_client.hpp"
#include "tests/src/kmrs_http/test_http_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace marivolte::testing {

// Made in `dir` and trusted from now on: SSL_CERT_FILE set through `env`,
// which puts it back, and the TLS cache cleared so no earlier trust lingers.
inline kmr_common::Result<TestPki> trusted_test_pki(const std::filesystem::path& dir, ScopedEnv& env) {
  kmrs_http::reset_tls_cache();
  auto pki = TestPki::make(dir);
  if (pki.ok()) env.set("SSL_CERT_FILE", pki->ca_cert.string());
  return pki;
}

}  // namespace marivolte::testing
