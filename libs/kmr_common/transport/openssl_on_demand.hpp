// OpenSSL, opened on the first TLS use instead of with the program.
//
// Only wss:// servers, HTTPS proxies and the TLS fallbacks of web requests
// need it, yet a process that maps libssl and libcrypto at start pays for
// their relocation and symbol tables (about 1.6 MiB resident) whether it ever
// makes a TLS connection or not. So kmr_tls does not link them: the OpenSSL
// functions the core calls are defined in openssl_on_demand.cpp, each one
// bound on its first call to the library opened by load_openssl. A new
// OpenSSL call in the core fails to link until it is added there.
//
// Every TLS entry point (a TLS context, an extra root) calls load_openssl
// first and returns its error, so no OpenSSL function runs before the library
// is open. Any thread; the library stays open for the rest of the process.
#pragma once

#include "kmr_common/base/result.hpp"

namespace kmr_common {

// Opens libssl (which brings libcrypto) once; later calls return the first
// outcome. The error names the library and what to install.
Status load_openssl();

}  // namespace kmr_common
