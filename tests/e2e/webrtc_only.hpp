// WebRTC as the only leg between a test's server and its controlling side:
// both gather against a STUN server on loopback, and the TCP punch is off.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "tests/fakes/stun/stun_server.hpp"

namespace marivolte::e2e {

// `server_options` are the options the server is started with; the
// controlling side's are this process's. The test keeps the server returned.
inline kmr_common::Result<std::unique_ptr<veltrano::fakes::StunServer>> use_webrtc_only(
    std::map<std::string, std::string>& server_options) {
  auto stun = veltrano::fakes::StunServer::start("127.0.0.1");
  if (!stun.ok()) return stun;
  server_options["ice-servers"] = (*stun)->url();
  kmr_common::config::Config::set_option("ice-servers", (*stun)->url());
  kmr_common::config::LocalConfig::set_option("enable-webrtc", "");
  kmr_common::config::LocalConfig::set_option("enable-tcp-punch", "N");
  return stun;
}

}  // namespace marivolte::e2e
