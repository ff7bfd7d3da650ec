// App-level functions of the main window about this device and its
// surroundings: audio inputs, the login device description, HTTP requests
// run in the background with results kept by URL, the relay
// marker of an ID, the displays, the UI languages, the newest version, the
// installation shortcuts and the hardware-codec check.
//
// Threading: any thread. main_http_request starts an owned thread and
// returns at once; main_get_sound_inputs waits for its
// thread. The HTTP status map is locked only to write or copy one entry.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "platform/audio.hpp"
#include "platform/capture.hpp"

namespace marivolte::ui_interface {

// Names of the input devices that report a default configuration, in the
// host's order; empty when the host cannot list them.
std::vector<std::string> sound_inputs_of(platform::audio::AudioSystem& system);
// The body of main_get_sound_inputs's thread, over the platform's audio system.
void sound_inputs_thread(std::vector<std::string>& names);
std::vector<std::string> main_get_sound_inputs();

// {"os":"macos","type":"client","name":<device name>}.
std::string main_get_login_device_info(
    const std::function<kmr_common::Result<std::string>()>& host_name = {});

// URL -> " " while its request runs, then the answer or the error's text.
class HttpStatusMap {
 public:
  void set(const std::string& url, std::string text);
  std::optional<std::string> get(const std::string& url) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> map_;
};
HttpStatusMap& http_status_map();

// (url, method, body, header) -> the answer text or an error.
using HttpRequest = std::function<kmr_common::Result<std::string>(const std::string&, const std::string&,
                                                                  const std::string&, const std::string&)>;
HttpRequest default_http_request();  // kmrs_http::http_request_sync
void http_request_thread(const std::string& url, const std::string& method, const std::string& body,
                         const std::string& header, HttpStatusMap& map, const HttpRequest& request);
void main_http_request(const std::string& url, const std::string& method, const std::string& body,
                       const std::string& header);
std::optional<std::string> main_get_http_status(const std::string& url);

// The ID without a trailing "\r" or "/r" relay marker.
std::string main_handle_relay_id(std::string_view id);

// A display backend; the default is the platform's for $DISPLAY.
using DisplayBackendFactory = std::function<kmr_common::Result<std::unique_ptr<platform::DisplayBackend>>()>;
std::string main_get_main_display(const DisplayBackendFactory& backend = {});
std::string main_get_displays(const DisplayBackendFactory& backend = {});

// [[code, "<name> (<code>)"], ...] in code order.
std::string main_get_langs();

// The last path segment of the newest release's address.
std::string new_version_of(std::string url);
std::string main_get_new_version();

// exe: the program's own path; args: the arguments after the program name.
bool install_show_run_without_install(const std::string& exe, const std::vector<std::string>& args);
bool install_show_run_without_install();

void main_check_dadodur();
// Lets the next main_check_dadodur check again (tests).
void reset_check_dadodur_once();
// Fetches the hardware-codec configuration with `fetch`: after 1 s plus
// `extra`, then after 3, 3, 6 and 9 s while it fails; then gives up
// silently. `sleep` answers false when the wait was cut short: no more tries.
void dadodur_config_fetch(std::chrono::seconds extra, const std::function<kmr_common::Status()>& fetch,
                          const std::function<bool(std::chrono::seconds)>& sleep);

}  // namespace marivolte::ui_interface
