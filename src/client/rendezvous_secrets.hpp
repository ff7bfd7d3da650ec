// The token and the switch-sides digest travel to the rendezvous server only
// over a link secured with its key (the built-in key when none is set), never
// in clear; a link that cannot be secured (WebSocket mode) does not carry
// them. Used by the punch and the relay requests on their own connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "client/reach.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/stream.hpp"

namespace marivolte::client {

// Secures `rz` when token or switch_code is set; a failure is the error
// ("Failed to secure tcp: ..." for the caller to pass on); on a link that
// stays in clear both are cleared. Nothing to send: the link stays in clear.
boost::asio::awaitable<kmr_common::Status> keep_secrets_safe(kmr_common::Stream& rz, const std::string& key,
                                                             std::string& token, std::string& switch_code,
                                                             const ReachEnv& env);

// Whether the rendezvous connection left from an IPv4 address.
bool rendezvous_local_is_v4(kmr_common::Stream& rz);

}  // namespace marivolte::client
