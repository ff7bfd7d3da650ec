// The HTTP transfers over libcurl live in a module (libmarivolte_curl.so),
// opened on the first request: libcurl maps some thirty libraries for the
// protocols it offers (Kerberos, LDAP, RTMP, SSH, GnuTLS under them) that an
// idle server never uses.
//
// The core keeps everything that reads the settings (the proxy, the TLS
// cache) and hands the module what one transfer needs; the module keeps no
// state of the core's. Calls never throw; failures come back as errors.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kmr_common/base/result.hpp"
#include "kmrs_http/http_client.hpp"
#include "kmrs_http/stream_transfer.hpp"

namespace marivolte::kmrs_http {

inline constexpr const char* kCurlModule = "libmarivolte_curl.so";
inline constexpr const char* kCurlEntry = "veltrano_curl_transfers";

// The configured proxy of a transfer, as libcurl takes it ("socks5h://host:port").
struct TransferProxy {
  std::string url;
  std::optional<std::pair<std::string, std::string>> credentials;
};

class CurlTransfers {
 public:
  virtual std::pair<std::optional<HttpResponse>, ClientError> send(const ClientRequest& req, bool accept_invalid,
                                                                   const std::optional<TransferProxy>& proxy) const = 0;
  virtual StreamOutcome stream(const StreamRequest& req, const std::optional<TransferProxy>& proxy,
                               const std::shared_ptr<CancelSignal>& cancel,
                               const std::function<kmr_common::Status(std::string_view)>& on_chunk) const = 0;
  // Whether libcurl can make a transfer handle at all.
  virtual bool can_make_handle() const = 0;

 protected:
  ~CurlTransfers() = default;
};

// The module's transfers, opened on first use; an error names why the
// module is not there.
kmr_common::Result<const CurlTransfers*> curl_transfers();

// The configured proxy (socks5, http or https; SOCKS5 as "socks5h" so that
// names are resolved by the proxy, as the transports do), none when unset;
// an error when it is set but unusable, which fails the request: going
// around it would send the API traffic where the user said it must not go.
kmr_common::Result<std::optional<TransferProxy>> configured_transfer_proxy();

}  // namespace marivolte::kmrs_http
