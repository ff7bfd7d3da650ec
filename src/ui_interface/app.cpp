#include "ui_interface/app.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/process.hpp"
#include "common/custom_client.hpp"
#include "common/text.hpp"
#include "common/thread_entries.hpp"
#include "dadodur/check_process.hpp"
#include "ipc/client.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/http_request.hpp"
#include "ui_interface/options.hpp"
#include "updater/update_check.hpp"

namespace marivolte::ui_interface {

static const kmr_common::log::Logger logger{"vuzadozedid::ui_interface"};

namespace {

struct Lang {
  std::string_view code, name;
};
constexpr Lang kLangs[] = {
    {"en", "English"}, {"it", "Italiano"}, {"fr", "Français"}, {"de", "Deutsch"}, {"nl", "Nederlands"},
    {"nb", "Norsk bokmål"}, {"zh-cn", "简体中文"}, {"zh-tw", "繁體中文"}, {"pt-pt", "Português (Portugal)"},
    {"pt-br", "Português (Brasil)"}, {"es", "Español"}, {"et", "Eesti keel"}, {"eu", "Euskara"},
    {"hu", "Magyar"}, {"bg", "Български"}, {"be", "Беларуская"}, {"ru", "Русский"}, {"sk", "Slovenčina"},
    {"id", "Indonesia"}, {"cs", "Čeština"}, {"da", "Dansk"}, {"eo", "Esperanto"}, {"tr", "Türkçe"},
    {"vi", "Tiếng Việt"}, {"pl", "Polski"}, {"ja", "日本語"}, {"ko", "한국어"}, {"kz", "Қазақ"},
    {"uk", "Українська"}, {"ur", "اردو"}, {"fa", "فارسی"}, {"ca", "Català"}, {"gl", "Galego"},
    {"el", "Ελληνικά"}, {"sv", "Svenska"}, {"sq", "Shqip"}, {"sr", "Srpski"}, {"th", "ภาษาไทย"},
    {"sl", "Slovenščina"}, {"ro", "Română"}, {"lt", "Lietuvių"}, {"lv", "Latviešu"}, {"ar", "العربية"},
    {"he", "עברית"}, {"hr", "Hrvatski"}, {"sc", "Sardu"}, {"ta", "தமிழ்"}, {"ge", "ქართული"},
    {"fi", "Suomi"}, {"ml", "മലയാളം"}, {"hi", "हिन्दी"}, {"gu", "ગુજરાતી"}, {"az", "Azərbaycan dili"},
};

// The build targets macOS, where no row is skipped.
constexpr bool kSkipCjk = false;

std::optional<std::pair<std::string, std::string>> next_lang_entry(const Lang& l) {
  if (kSkipCjk) {
    const std::string base = common::ascii_lower(l.code.substr(0, l.code.find_first_of("_-")));
    if (base == "zh" || base == "ja" || base == "ko") return std::nullopt;
  }
  return std::pair{std::string(l.code), std::string(l.name) + " (" + std::string(l.code) + ")"};
}

kmr_common::Result<std::vector<variz::MonitorDesc>> displays(const DisplayBackendFactory& factory) {
  auto backend = factory ? factory() : platform::make_display_backend();
  if (!backend.ok()) return kmr_common::Error{backend.error()};
  return (*backend)->monitors();
}

template <class Json>
std::string dump_or_empty(const Json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace

std::vector<std::string> sound_inputs_of(platform::audio::AudioSystem& system) {
  std::vector<std::string> names;
  auto devices = system.input_devices(platform::audio::HostId::kInput);
  if (!devices.ok()) return names;
  for (const auto& d : *devices) {
    if (!d->default_input_config().ok()) continue;
    auto name = d->name();
    if (name.ok()) names.push_back(std::move(*name));
  }
  return names;
}

void sound_inputs_thread(std::vector<std::string>& names) {
  auto system = platform::audio::make_audio_system();
  if (system.ok()) names = sound_inputs_of(**system);
}

std::vector<std::string> main_get_sound_inputs() {
  std::vector<std::string> names;
  // The sound server's calls block: they run on a thread of their own.
  std::thread t(sound_inputs_thread, std::ref(names));
  t.join();
  return names;
}

std::string main_get_login_device_info(const std::function<kmr_common::Result<std::string>()>& host_name) {
  nlohmann::ordered_json j;
  j["os"] = "macos";
  j["type"] = "client";
  j["name"] = common::get_host_name(host_name);
  std::string text = dump_or_empty(j);
  return text.empty() ? "{}" : text;
}

void HttpStatusMap::set(const std::string& url, std::string text) {
  std::lock_guard lock(mu_);
  map_[url] = std::move(text);
}

std::optional<std::string> HttpStatusMap::get(const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(url);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

HttpStatusMap& http_status_map() {
  static HttpStatusMap m;
  return m;
}

HttpRequest default_http_request() {
  return [](const std::string& url, const std::string& method, const std::string& body, const std::string& header) {
    return kmrs_http::http_request_sync(kmrs_http::HttpContext{}, url, method, body, header);
  };
}

void http_request_thread(const std::string& url, const std::string& method, const std::string& body,
                         const std::string& header, HttpStatusMap& map, const HttpRequest& request) {
  auto r = request(url, method, body, header);
  std::string text;
  if (r.ok()) {
    text = std::move(*r);
  } else {
    KMR_LOG_ERROR(logger, "{}", r.error());
    text = r.error();
  }
  map.set(url, std::move(text));
}

void main_http_request(const std::string& url, const std::string& method, const std::string& body,
                       const std::string& header) {
  http_status_map().set(url, " ");
  // Owned: joined at exit, after the request's own time limits at the latest.
  if (!common::spawn_owned_thread([url, method, body, header] {
        http_request_thread(url, method, body, header, http_status_map(), default_http_request());
      })) {
    KMR_LOG_ERROR(logger, "failed to spawn thread");
    std::abort();
  }
}

std::optional<std::string> main_get_http_status(const std::string& url) { return http_status_map().get(url); }

std::string main_handle_relay_id(std::string_view id) {
  if (id.ends_with("\\r") || id.ends_with("/r")) id.remove_suffix(2);
  return std::string(id);
}

std::string main_get_main_display(const DisplayBackendFactory& backend) {
  auto list = displays(backend);
  if (!list.ok() || list->empty()) return {};
  nlohmann::json j = {{"w", list->front().width}, {"h", list->front().height}};
  return dump_or_empty(j);
}

std::string main_get_displays(const DisplayBackendFactory& backend) {
  auto list = displays(backend);
  if (!list.ok()) return {};
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& d : *list) arr.push_back({{"x", d.x}, {"y", d.y}, {"w", d.width}, {"h", d.height}});
  return dump_or_empty(arr);
}

std::string main_get_langs() {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& l : kLangs)
    if (auto e = next_lang_entry(l)) entries.push_back(std::move(*e));
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::json arr = nlohmann::json::array();
  for (auto& [code, label] : entries) arr.push_back({code, label});
  return arr.dump();
}

std::string new_version_of(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  const size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::string main_get_new_version() { return new_version_of(updater::software_update_url()); }

bool install_show_run_without_install(const std::string& exe, const std::vector<std::string>& args) {
  if (common::get_builtin_setting("disable-installation") == "Y") return false;
  const std::string lower = common::utf8_lower(exe);
  return lower.size() > 10 && lower.ends_with("install.exe") && args.empty();
}

bool install_show_run_without_install() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return install_show_run_without_install(ec ? std::string() : exe.string(), common::process_args());
}


void dadodur_config_fetch(std::chrono::seconds extra, const std::function<kmr_common::Status()>& fetch,
                          const std::function<bool(std::chrono::seconds)>& sleep) {
  static constexpr std::chrono::seconds kRetryPauses[] = {std::chrono::seconds(3), std::chrono::seconds(3),
                                                          std::chrono::seconds(6), std::chrono::seconds(9)};
  if (!sleep(std::chrono::seconds(1) + extra)) return;
  if (fetch().ok()) return;
  for (const auto pause : kRetryPauses) {
    if (!sleep(pause)) return;
    if (fetch().ok()) return;
  }
}

namespace {
// Held through the first check, so a caller beside it waits for its end.
std::mutex g_check_mu;
bool g_checked = false;
}  // namespace

void reset_check_dadodur_once() {
  std::lock_guard g(g_check_mu);
  g_checked = false;
}

void main_check_dadodur() {
  std::lock_guard g(g_check_mu);
  if (g_checked) return;
  g_checked = true;
  if (!common::is_installed()) {
    dadodur::start_check_process();
    return;
  }
  (void)ipc::check_dadodur();
  if (!ipc::dadodur_config_needed()) return;
  // Owned by the process: the exit stops its wait and joins it.
  static std::jthread fetcher([](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    auto sleep = [&](std::chrono::seconds d) {
      std::unique_lock lock(mu);
      return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
    };
    dadodur_config_fetch(std::chrono::seconds(3), ipc::get_dadodur_config, sleep);
  });
}

}  // namespace marivolte::ui_interface
