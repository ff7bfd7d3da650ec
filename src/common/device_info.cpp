#include "common/device_info.hpp"

#include <unistd.h>

#include <array>

#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "common/text.hpp"

namespace marivolte::common {

static const kmr_common::log::Logger logger{"vuzadozedid::common"};

std::string get_host_name(const std::function<kmr_common::Result<std::string>()>& host_name_fn) {
  std::string name;
  if (host_name_fn) {
    auto r = host_name_fn();
    name = r.ok() ? *r : "localhost";
  } else {
    std::array<char, 256> buf{};
    name = gethostname(buf.data(), buf.size() - 1) == 0 ? std::string(buf.data()) : "localhost";
  }
  name = ascii_lower(name);
  while (name.ends_with(".local")) name.resize(name.size() - 6);
  return name;
}

std::string get_app_name() { return kmr_common::config::APP_NAME().get(); }

std::string get_uri_prefix() { return utf8_lower(get_app_name()) + "://"; }

std::string get_bundle_identifier() {
  std::string org = kmr_common::config::ORG().get();
  return org + "." + get_app_name();
}

std::string key_fingerprint(const kmr_common::Bytes& key) {
  const std::string hex = key.hex();
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (i != 0 && i % 4 == 0) out += ' ';
    out += hex[i];
  }
  return out;
}

bool is_keyboard_mode_supported(kmr::KeyboardMode mode, int64_t version, std::string_view platform) {
  const bool new_enough = version >= kmr_common::get_version_number("1.2.0");
  switch (mode) {
    case kmr::KeyboardMode::Legacy:
      return true;
    case kmr::KeyboardMode::Map:
      if (ascii_lower(platform) == "android") return false;
      return new_enough;
    case kmr::KeyboardMode::Translate:
    case kmr::KeyboardMode::Auto:
      return new_enough;
    default:
      return false;
  }
}

std::vector<kmr::KeyboardMode> get_supported_keyboard_modes(int64_t version, std::string_view platform) {
  std::vector<kmr::KeyboardMode> out;
  for (auto m : {kmr::KeyboardMode::Legacy, kmr::KeyboardMode::Map, kmr::KeyboardMode::Translate,
                 kmr::KeyboardMode::Auto}) {
    if (is_keyboard_mode_supported(m, version, platform)) out.push_back(m);
  }
  return out;
}

void handle_url_link(std::string link, const UrlLinkHandoff& handoff) {
  auto r = handoff.send ? handoff.send(link) : kmr_common::Status(kmr_common::make_error("no URL-link channel"));
  if (r.ok()) return;
  KMR_LOG_DEBUG(logger, "Send the url to the existing ux process failed, {}. Let's open a new program to handle this.",
                r.error());
  // The link becomes the new instance's first argument: one that begins with
  // "-" would be read as a mode or command.
  if (link.starts_with('-')) {
    KMR_LOG_WARN(logger, "Refusing to start a new instance for a link that reads as a flag");
    return;
  }
  if (handoff.start_new_instance) handoff.start_new_instance(link);
}

}  // namespace marivolte::common
