// The OpenSSL functions the core calls, each bound on its first call to the
// library load_openssl opened (see openssl_on_demand.hpp).
#include "kmr_common/transport/openssl_on_demand.hpp"

#include <dlfcn.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The definitions below stay inside the library that links this file: a
// process that also maps OpenSSL itself (a test's TLS server) keeps OpenSSL's
// own calls within OpenSSL. The C headers above come first so that only
// OpenSSL's declarations take the hidden visibility.
#pragma GCC visibility push(hidden)
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#pragma GCC visibility pop

static_assert(OPENSSL_VERSION_MAJOR >= 3, "the library name below is OpenSSL 3's");

namespace kmr_common {
namespace {

#define KMR_OPENSSL_STR2(x) #x
#define KMR_OPENSSL_STR(x) KMR_OPENSSL_STR2(x)
// The SONAME of the OpenSSL whose headers the build used, found by the loader's usual search.
constexpr const char* kLibrary = "libssl.so." KMR_OPENSSL_STR(OPENSSL_SHLIB_VERSION);

struct Library {
  void* handle = nullptr;
  std::string error;
};

const Library& library() {
  static const Library lib = [] {
    Library l;
    l.handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) {
      const char* why = ::dlerror();
      l.error = std::string("TLS is not available: cannot open ") + kLibrary + " (" + (why ? why : "not found") +
                "); install OpenSSL's library (the libssl3 package)";
    }
    return l;
  }();
  return lib;
}

// The real function; libssl's handle reaches libcrypto's through its dependencies.
void* real(const char* name) {
  const Library& l = library();
  void* f = l.handle != nullptr ? ::dlsym(l.handle, name) : nullptr;
  if (f == nullptr) {
    // Every TLS entry point opens the library first: reaching this is a bug.
    std::fprintf(stderr, "OpenSSL's %s called without the library: %s\n", name,
                 l.handle != nullptr ? "no such symbol" : l.error.c_str());
    std::fflush(stderr);
    std::abort();
  }
  return f;
}

}  // namespace

Status load_openssl() {
  const Library& l = library();
  if (l.handle == nullptr) return make_error(l.error);
  return ok_status();
}

}  // namespace kmr_common

#define KMR_OPENSSL_CALL(ret, name, params, args)                                           \
  extern "C" ret name params {                                                              \
    static const auto f = reinterpret_cast<decltype(&::name)>(::kmr_common::real(#name)); \
    return f args;                                                                          \
  }

KMR_OPENSSL_CALL(long, SSL_CTX_ctrl, (SSL_CTX* ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
KMR_OPENSSL_CALL(void, SSL_CTX_free, (SSL_CTX* ctx), (ctx))
KMR_OPENSSL_CALL(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx))
KMR_OPENSSL_CALL(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX* ctx), (ctx))
KMR_OPENSSL_CALL(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))
KMR_OPENSSL_CALL(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))
KMR_OPENSSL_CALL(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
KMR_OPENSSL_CALL(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX* ctx, void* u), (ctx, u))
KMR_OPENSSL_CALL(int, SSL_CTX_set_default_verify_paths, (SSL_CTX* ctx), (ctx))
KMR_OPENSSL_CALL(int, SSL_CTX_set_ex_data, (SSL_CTX* ctx, int idx, void* data), (ctx, idx, data))
KMR_OPENSSL_CALL(uint64_t, SSL_CTX_set_options, (SSL_CTX* ctx, uint64_t op), (ctx, op))
KMR_OPENSSL_CALL(void, SSL_CTX_set_verify, (SSL_CTX* ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
KMR_OPENSSL_CALL(int, SSL_accept, (SSL* ssl), (ssl))
KMR_OPENSSL_CALL(int, SSL_connect, (SSL* ssl), (ssl))
KMR_OPENSSL_CALL(long, SSL_ctrl, (SSL* ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
KMR_OPENSSL_CALL(void, SSL_free, (SSL* ssl), (ssl))
KMR_OPENSSL_CALL(X509_VERIFY_PARAM*, SSL_get0_param, (SSL* ssl), (ssl))
KMR_OPENSSL_CALL(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
KMR_OPENSSL_CALL(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))
KMR_OPENSSL_CALL(int, SSL_get_shutdown, (const SSL* ssl), (ssl))
KMR_OPENSSL_CALL(long, SSL_get_verify_result, (const SSL* ssl), (ssl))
KMR_OPENSSL_CALL(SSL*, SSL_new, (SSL_CTX* ctx), (ctx))
KMR_OPENSSL_CALL(int, SSL_read, (SSL* ssl, void* buf, int num), (ssl, buf, num))
KMR_OPENSSL_CALL(void, SSL_set_bio, (SSL* s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
KMR_OPENSSL_CALL(int, SSL_set_ex_data, (SSL* ssl, int idx, void* data), (ssl, idx, data))
KMR_OPENSSL_CALL(int, SSL_shutdown, (SSL* s), (s))
KMR_OPENSSL_CALL(int, SSL_write, (SSL* ssl, const void* buf, int num), (ssl, buf, num))
KMR_OPENSSL_CALL(const SSL_METHOD*, TLS_client_method, (void), ())
KMR_OPENSSL_CALL(const SSL_METHOD*, TLS_method, (void), ())
KMR_OPENSSL_CALL(const SSL_METHOD*, TLS_server_method, (void), ())
KMR_OPENSSL_CALL(long, BIO_ctrl, (BIO* bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg))
KMR_OPENSSL_CALL(size_t, BIO_ctrl_pending, (BIO* b), (b))
KMR_OPENSSL_CALL(int, BIO_free, (BIO* a), (a))
KMR_OPENSSL_CALL(int, BIO_new_bio_pair, (BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2), (bio1, writebuf1, bio2, writebuf2))
KMR_OPENSSL_CALL(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
KMR_OPENSSL_CALL(int, BIO_read, (BIO* b, void* data, int dlen), (b, data, dlen))
KMR_OPENSSL_CALL(int, BIO_write, (BIO* b, const void* data, int dlen), (b, data, dlen))
KMR_OPENSSL_CALL(void, ERR_clear_error, (void), ())
KMR_OPENSSL_CALL(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
KMR_OPENSSL_CALL(unsigned long, ERR_get_error, (void), ())
KMR_OPENSSL_CALL(const char*, ERR_lib_error_string, (unsigned long e), (e))
KMR_OPENSSL_CALL(const char*, ERR_reason_error_string, (unsigned long e), (e))
KMR_OPENSSL_CALL(X509*, PEM_read_bio_X509, (BIO* out, X509** x, pem_password_cb* cb, void* u), (out, x, cb, u))
KMR_OPENSSL_CALL(int, X509_STORE_add_cert, (X509_STORE* ctx, X509* x), (ctx, x))
KMR_OPENSSL_CALL(int, X509_VERIFY_PARAM_set1_host, (X509_VERIFY_PARAM* param, const char* name, size_t namelen), (param, name, namelen))
KMR_OPENSSL_CALL(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM* param, const char* ipasc), (param, ipasc))
KMR_OPENSSL_CALL(void, X509_VERIFY_PARAM_set_hostflags, (X509_VERIFY_PARAM* param, unsigned int flags), (param, flags))
KMR_OPENSSL_CALL(void, X509_free, (X509* a), (a))
KMR_OPENSSL_CALL(const char*, X509_verify_cert_error_string, (long n), (n))
