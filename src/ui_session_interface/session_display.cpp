// Session: fresh pictures, codec announcements, resolution changes and
// their confirmation, the OS-session choice, remote print jobs and the
// saved transfer jobs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "kmr_common/config/local_config.hpp"
#include "protocol/misc_rules.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "ui_session_interface/session.hpp"
#include "variz/common/video_decoder.hpp"
#include "common/session_events.hpp"

namespace marivolte::ui_session_interface {

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::ui_session_interface"};
using kmr_common::config::PeerConfig;

using protocol::misc_message;


std::string trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

void Session::refresh_video(int32_t display) {
  send(misc_message(protocol::refresh_video_request(peer_version_text(), display)));
}

void Session::change_prefer_codec() {
  kmr::Message m;
  {
    std::unique_lock g(shared_.mu);
    m = shared_.lc.supported_decodings_message();
  }
  send(std::move(m));
}

std::string Session::alternative_codecs() {
  std::optional<int64_t> adapter;
  std::vector<variz::CodecFormat> unsupported;
  client::LoginHooks hooks;
  {
    std::shared_lock g(shared_.mu);
    adapter = shared_.lc.adapter_id;
    unsupported = shared_.lc.unsupported_decodings;
    hooks = shared_.lc.hooks;
  }
  const bool texture = kmr_common::config::LocalConfig::get_option("use-texture-render") == "Y";
  const kmr::SupportedDecoding d =
      hooks.supported_decodings ? hooks.supported_decodings(std::nullopt, texture, adapter, unsupported)
                                : variz::VideoDecoder::supported_decodings(std::nullopt, texture, adapter, unsupported);
  kmr::SupportedEncoding enc;
  {
    std::shared_lock g(shared_.mu);
    enc = shared_.lc.peer_encoding;
  }
  nlohmann::json j{{"vp8", d.ability_vp8 > 0 && enc.vp8},
                   {"av1", d.ability_av1 > 0 && enc.av1},
                   {"h264", d.ability_h264 > 0 && enc.h264},
                   {"h265", d.ability_h265 > 0 && enc.h265}};
  return j.dump();
}

void Session::change_resolution(int32_t display, int32_t width, int32_t height) {
  {
    std::lock_guard g(resolution_mu_);
    last_resolution_change_ = {env_.clock->steady_now(), display, width, height};
  }
  send(misc_message(protocol::resolution_change_request(peer_version_text(), display, width, height)));
}

void Session::handle_peer_switch_display(const kmr::SwitchDisplay& sd) {
  nlohmann::json res = nlohmann::json::array();
  if (sd.resolutions.has()) {
    for (const auto& r : sd.resolutions.get().resolutions) res.push_back({{"width", r.width}, {"height", r.height}});
  }
  const kmr::Resolution orig = sd.original_resolution.has() ? sd.original_resolution.get() : kmr::Resolution();
  ui_->push_event(session_events::switch_display, {{"display", std::to_string(sd.display)},
                                     {"x", std::to_string(sd.x)},
                                     {"y", std::to_string(sd.y)},
                                     {"width", std::to_string(sd.width)},
                                     {"height", std::to_string(sd.height)},
                                     {"cursor_embedded", sd.cursor_embedded ? "1" : "0"},
                                     {"resolutions", res.dump()},
                                     {"original_width", std::to_string(orig.width)},
                                     {"original_height", std::to_string(orig.height)}});
  if (sd.width == orig.width && sd.height == orig.height) {
    std::unique_lock g(shared_.mu);
    shared_.lc.set_custom_resolution(sd.display, std::nullopt);
    return;
  }
  std::lock_guard r(resolution_mu_);
  const auto& last = last_resolution_change_;
  if (last.display != sd.display) return;
  const auto elapsed = std::chrono::floor<std::chrono::seconds>(env_.clock->steady_now() - last.time).count();
  std::unique_lock g(shared_.mu);
  if (elapsed <= kResolutionConfirmSeconds && last.width == sd.width && last.height == sd.height) {
    shared_.lc.set_custom_resolution(sd.display, kmr_common::config::Resolution{sd.width, sd.height});
  } else {
    shared_.lc.set_custom_resolution(sd.display, std::nullopt);
  }
}

void Session::send_selected_session_id(std::string_view sid) {
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(sid.data(), sid.data() + sid.size(), n);
  if (sid.empty() || ec != std::errc() || p != sid.data() + sid.size()) {
    KMR_LOG_ERROR(logger, "selected invalid sid: {}", sid);
    return;
  }
  kmr::ConnType type;
  std::optional<kmr::PeerInfo> pi;
  {
    std::unique_lock g(shared_.mu);
    selected_sid_ = n;
    type = shared_.lc.conn_type;
  }
  kmr::Misc misc;
  misc.set_selected_sid(n);
  send(misc_message(std::move(misc)));
  pi = stored_peer_info();
  if (!pi) return;
  const uint32_t current = pi->windows_sessions.has() ? pi->windows_sessions.get().current_sid : 0;
  if (current != n) return;
  if (type == kmr::ConnType::FILE_TRANSFER) {
    if (pi->username.empty()) msgbox("error", "Error", kNoConsoleUserText, "");
  } else if (type != kmr::ConnType::TERMINAL) {
    msgbox("success", "Successful", kConnectedText, "");
  }
}

// ---- print jobs

kmr_common::Result<std::string> printer_file_path(int32_t job_id) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  const fs::path dir = base / ("veltrano_printer-" + std::to_string(::geteuid()));
  // Our own folder: made 0700, or an existing one that is a real folder of ours with no access for others.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return kmr_common::make_error("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return kmr_common::make_error("cannot open " + dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(dfd, &st) != 0 || st.st_uid != ::geteuid() || ((st.st_mode & 077) != 0 && ::fchmod(dfd, 0700) != 0)) {
    ::close(dfd);
    return kmr_common::make_error(dir.string() + " is not a private folder of this user");
  }
  const std::string name = "veltrano_printer_" + std::to_string(job_id);
  // Only this user writes in the folder: a file left by an earlier job of
  // the same id is ours and goes.
  (void)::unlinkat(dfd, name.c_str(), 0);
  const int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int err = errno;
  ::close(dfd);
  if (fd < 0) return kmr_common::make_error("cannot create " + (dir / name).string() + ": " + std::strerror(err));
  ::close(fd);
  return (dir / name).string();
}

kmr_common::Status Session::printer_response(int32_t id, std::string path, std::string printer_name) {
  {
    std::unique_lock g(printer_mu_);
    pending_printer_jobs_[id] = std::move(printer_name);
  }
  auto local = printer_file_path(id);
  if (!local.ok()) {
    KMR_LOG_ERROR(logger, "print job {}: {}", id, local.error());
    return kmr_common::make_error(local.error());
  }
  client::SessionCommand::SendFiles f;
  f.id = id;
  f.file_type = client::FileType::Printer;
  f.path = std::move(path);
  f.to = std::move(local).value();
  f.file_num = 0;
  f.include_hidden = false;
  f.is_remote = true;
  send(std::move(f));
  return kmr_common::ok_status();
}

std::optional<std::string> Session::pending_printer(int32_t id) {
  std::shared_lock g(printer_mu_);
  auto it = pending_printer_jobs_.find(id);
  if (it == pending_printer_jobs_.end()) return std::nullopt;
  return it->second;
}

// ---- saved transfer jobs

std::optional<std::string> mark_job_auto_start(bool auto_start, std::string_view job) {
  if (!auto_start) return std::nullopt;
  std::string t = trim(job);
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    KMR_LOG_WARN(logger, "The last character is not '}}': {}, auto start is ignored on ux", t);
    return t;
  }
  j["auto_start"] = true;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Session::load_last_jobs() {
  PeerConfig c;
  {
    std::shared_lock g(shared_.mu);
    c = PeerConfig::load(shared_.lc.peer_id);
  }
  if (c.transfer.read_jobs.empty() && c.transfer.write_jobs.empty()) return;
  const bool auto_start = reconnect_count_.load() != 0;
  auto push = [&](const std::vector<std::string>& jobs, std::string_view what) {
    for (const auto& job : jobs) {
      if (job.empty()) continue;
      auto marked = mark_job_auto_start(auto_start, job);
      ui_->push_event(session_events::load_last_job, {{"value", marked.value_or(job)}});
      KMR_LOG_INFO(logger, "restore {}: {}", what, job);
    }
  };
  push(c.transfer.read_jobs, "read_job");
  push(c.transfer.write_jobs, "write_job");
}

}  // namespace marivolte::ui_session_interface
