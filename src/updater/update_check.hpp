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
//
// The check the UI asks for at start-up runs in a child process: this program
// again with --check-update, which prints the release URL it found. libcurl,
// its TLS and name-service libraries and the TLS state they set up then never
// enter the window's process, which would keep them mapped for good (about
// 6 MiB resident); the parent applies the same URL and version rules to what
// the child prints before it stores or announces anything.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "kmrs_http/http_client.hpp"
#include "platform_base/system_commands.hpp"

namespace marivolte::updater {

inline constexpr std::string_view kUpdateHost = "download.veltrano.com";
inline constexpr std::string_view kUpdateBaseUrl = "https://download.veltrano.com/indir/";
// A download server that accepts the connection and never answers must not
// hold the check (and its thread) forever.
inline constexpr uint64_t kUpdateCheckTimeoutMs = 30000;
// The child's flag; its one optional value is the base URL (UpdateCheckHooks).
inline constexpr const char* kCheckUpdateArg = "--check-update";
// The child's request and its TLS fall-back, with time to start and end.
inline constexpr std::chrono::milliseconds kCheckUpdateChildTimeout{2 * kUpdateCheckTimeoutMs + 10000};

struct UpdateCheckHooks {
  // Where the check asks; empty: kUpdateBaseUrl (tests point it at their host).
  std::string base_url;
  // push_global_event("main", json); empty: nothing is pushed.
  std::function<void(std::string_view channel, std::string json)> push_global_event;
  // Empty: libcurl.
  std::function<std::unique_ptr<kmrs_http::HttpClient>(kmrs_http::TlsChoice, bool)> make_client;
  // main_get_software_update_url's child: runs this program again with the
  // arguments and keeps what it prints, killed after the time-out.
  std::function<kmr_common::Result<platform::CommandOutput>(const std::vector<std::string>& args,
                                                            std::chrono::milliseconds timeout)>
      capture_me;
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
// The child's side (--check-update [base URL]): the check, then the URL of a
// newer release to print, empty when there is none.
kmr_common::Result<std::string> check_update_child(const std::string& base_url);
// The parent's side: runs the child through hooks.capture_me and stores and
// announces the release it printed, once the release URL and version rules
// accept it; whatever else the child ends with (a failure, a time-out, any
// other text) clears SOFTWARE_UPDATE_URL and is an error.
kmr_common::Status check_software_update_in_child(const UpdateCheckHooks& hooks);
// Starts the check in its child, from a thread of its own, when the local
// option "enable-check-update" is on.
void main_get_software_update_url(bool check_update_enabled, UpdateCheckHooks hooks);

}  // namespace marivolte::updater
