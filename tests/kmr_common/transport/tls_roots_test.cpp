/*
 * Parses each built-in root PEM entry on its own, then counts the certificates in a verified
 * client config's store against the same list, so that a damaged entry and a store with too few
 * roots both fail.
 */
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>

#include "kmr_common/transport/tls.hpp"

namespace kmr_common {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Each entry must be exactly one self-contained CA certificate: a truncated or
// merged entry would silently drop roots from the store.
TEST(BuiltinRoots, EveryEntryIsOneCaCertificate) {
  auto pems = builtin_root_pems();
  ASSERT_FALSE(pems.empty());
  std::set<std::string> subjects;
  for (std::string_view pem : pems) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    ASSERT_TRUE(bio);
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    ASSERT_TRUE(cert) << pem;
    // OpenSSL returns 1 when the basic constraints mark a CA, and other non-zero values for weaker
    // signs such as a self-signed version 1 certificate, which fail here.
    EXPECT_EQ(X509_check_ca(cert.get()), 1) << pem;
    X509Ptr extra(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    EXPECT_FALSE(extra) << "more than one certificate in " << pem;
    // With no buffer given, OpenSSL allocates the name; the set keeps its own copy, so the name
    // can be freed at once.
    char* name = X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0);
    subjects.insert(name);
    OPENSSL_free(name);
  }
  EXPECT_GT(subjects.size(), 1u);
}

TEST(BuiltinRoots, VerifiedConfigLoadsThem) {
  auto ctx = verified_client_config();
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  // Borrowed from the config, like objs below: ctx must outlive both, and neither is freed here.
  X509_STORE* store = SSL_CTX_get_cert_store((*ctx)->native_handle());
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  int certs = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++certs;
  EXPECT_GE(certs, static_cast<int>(builtin_root_pems().size()));
}

}  // namespace
}  // namespace kmr_common
