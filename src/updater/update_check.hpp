// The software update check: asks the download server whether a newer
// release of this edition exists, keeps its URL in SOFTWARE_UPDATE_URL and
// announces it to the main window as "check_software_update_finish".
//
// The release URL in the answer is accepted only in one exact form (https,
// the update host, no credentials or port, /indir/<app>/<release id>[/]) and
// the release id must be a stable display version; the same rules serve the
// signed update metadata and the --update command.
//
// check_software_update() blocks on a private io_context (run it on its own
// thread); check_software_update_async() runs on the caller's task. Any
// thread may read or clear SOFTWARE_UPDATE_URL.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "kmrs_http/http_client.hpp"

namespace marivolte::updater {

inline constexpr std::string_view kUpdateHost = "download.veltrano.com";
inline constexpr std::string_view kUpdateBaseUrl = "https://download.veltrano.com/indir/";
// A download server that accepts the connection and never answers must not
// hold the check (and its thread) forever.
inline constexpr uint64_t kUpdateCheckTimeoutMs = 30000;

struct UpdateCheckHooks {
  // Where the check asks; empty: kUpdateBaseUrl (tests point it at their host).
  std::string base_url;
  // push_global_event("main", json); empty: nothing is pushed.
  std::function<void(std::string_view channel, std::string json)> push_global_event;
  // Empty: libcurl.
  std::function<std::unique_ptr<kmrs_http::HttpClient>(kmrs_http::TlsChoice, bool)> make_client;
};

std::string software_update_url();
void clear_software_update_url();

std::string get_app_name_for_update();
// The release id of an acceptable release URL.
kmr_common::Result<std::string> validate_update_url(std::string_view url);
// The display version of a release id ("v1.2.3" -> "1.2.3").
kmr_common::Result<std::string> parse_release_version(std::string_view id);

boost::asio::awaitable<kmr_common::Status> check_software_update_async(UpdateCheckHooks hooks = UpdateCheckHooks());
kmr_common::Status check_software_update(UpdateCheckHooks hooks = {});
// Starts the check on its own thread when the local option "enable-check-update" is on.
void main_get_software_update_url(bool check_update_enabled, UpdateCheckHooks hooks = {});

}  // namespace marivolte::updater
