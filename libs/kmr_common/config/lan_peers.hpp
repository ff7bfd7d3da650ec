// LanPeers: the peers LAN discovery found (<APP_NAME>_lan_peers.toml).
//
// No copy in memory: every load reads the file (under Config's read lock),
// every store replaces it through the store frame. Callers that load, change
// and store are not kept apart; the last store wins. Any thread.
#pragma once

#include <toml++/toml.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/paths.hpp"

namespace kmr_common::config {

struct DiscoveryPeer {
  std::string id;
  std::string username;
  std::string hostname;
  std::string platform;
  bool online = false;
  std::map<std::string, std::string> ip_mac;

  friend bool operator==(const DiscoveryPeer&, const DiscoveryPeer&) = default;
  static Result<DiscoveryPeer> read_toml(const toml::table& t);
};

struct LanPeers {
  std::vector<DiscoveryPeer> peers;

  static std::filesystem::path file() { return ConfigPaths::file_("_lan_peers"); }
  static Result<LanPeers> read_toml(const toml::table& t);
  static Result<std::string> write_toml(const LanPeers& l);
  // The empty list and one error line on any failure, a missing file included.
  static LanPeers load();
  static void store(const std::vector<DiscoveryPeer>& peers);
};

}  // namespace kmr_common::config
