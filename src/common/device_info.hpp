// This device and this application as other parts of the system describe them:
// host name, application name, URL prefix, bundle identifier, key fingerprint,
// the keyboard modes a peer supports, and the hand-off of a link to the
// running main window. Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::common {

// host_name_fn: the platform's host-name call (injectable for tests).
std::string get_host_name(const std::function<kmr_common::Result<std::string>()>& host_name_fn = {});
std::string get_app_name();
std::string get_uri_prefix();
std::string get_bundle_identifier();
std::string key_fingerprint(const kmr_common::Bytes& key);

bool is_keyboard_mode_supported(kmr::KeyboardMode mode, int64_t version, std::string_view platform);
std::vector<kmr::KeyboardMode> get_supported_keyboard_modes(int64_t version, std::string_view platform);

// send: the URL-link hand-off; start: starts a new instance with the link.
struct UrlLinkHandoff {
  std::function<kmr_common::Status(const std::string&)> send;
  std::function<void(const std::string&)> start_new_instance;
};
void handle_url_link(std::string link, const UrlLinkHandoff& handoff);

}  // namespace marivolte::common
