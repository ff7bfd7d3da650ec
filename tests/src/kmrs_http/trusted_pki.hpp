// A test PKI whose CA this process's HTTPS client trusts.
#pragma once

#include <filesystem>
#include <memory>

#include "kmrs_http/http_client.hpp"
#include "tests/fakes/file_server/file_server.hpp"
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

// An HTTPS file server whose certificate this process trusts from now on.
inline kmr_common::Result<std::unique_ptr<FileServer>> trusted_file_server(const std::filesystem::path& dir,
                                                                           ScopedEnv& env) {
  KMR_TRY_ASSIGN(const TestPki pki, trusted_test_pki(dir, env));
  const ServerCert cert{pki.server_cert, pki.server_key};
  return FileServer::start(&cert);
}

}  // namespace marivolte::testing
