// Address texts of rendezvous, relay and API servers, the rendezvous server
// key, and the check of peer-supplied names.
//
// The text helpers are pure. The two getters that may ask the background
// server take the IPC answer through a small function so that callers on a
// runtime can do the asking and tests can inject the answer. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/transport/addr_form.hpp"

namespace marivolte::common {

inline constexpr uint16_t kRendezvousPort = 21116;

// The built-in rendezvous server key (Base64 of a 32-byte Ed25519 public key).
extern const std::string_view kBuiltinRendezvousKey;

using kmr_common::is_ipv6_form;
bool is_ip_or_domain_with_port(std::string_view s);
std::string host_with_port(std::string_view host, uint16_t port);
std::string offset_port(std::string_view text, int32_t offset);
// Whether a name or identifier received from the network is safe to keep.
bool check_peer_record(std::string_view text);

struct RendezvousChoice {
  std::string current;
  std::vector<std::string> others;
  bool current_was_listed = false;
  friend bool operator==(const RendezvousChoice&, const RendezvousChoice&) = default;
};

// The choice from the background server's "rendezvous_server" answer, or from
// the local configuration when there was none.
RendezvousChoice choose_rendezvous_server(const std::optional<std::string>& ipc_answer,
                                          std::string local_current, std::vector<std::string> local_list);

// ask_ipc: asks the background server for "rendezvous_server" within the time-out.
RendezvousChoice get_rendezvous_server(int timeout_ms,
                                       const std::function<std::optional<std::string>(int)>& ask_ipc);

// ask_ipc_key: the background server's `key` option, nothing when the question failed.
std::string get_server_key(bool local, const std::function<std::optional<std::string>()>& ask_ipc_key);

}  // namespace marivolte::common
