#include "ux/update_keys.hpp"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/downloader.hpp"
#include "updater/self_update.hpp"
#include "ux/event_streams.hpp"

namespace marivolte::ux {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::ux_ffi"};

std::mutex server_mu;
std::optional<updater::UpdateServer> server_override;

updater::UpdateServer update_server() {
  std::lock_guard g(server_mu);
  return server_override ? *server_override : updater::builtin_update_server();
}

void push_main(std::string_view name, std::string_view member, const std::string& text) {
  push_global_event("main", nlohmann::json{{"name", name}, {member, text}}.dump(
                                -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void download_new_version(const std::string& url) {
  auto fail = [](const std::string& message) { push_main("download-new-version", "error", message); };
  auto artifact = updater::verified_artifact_for_url(url);
  if (!artifact.ok()) return fail("Failed to verify update metadata, " + artifact.error());
  auto path = updater::update_file_path_for_url(artifact->url, update_server());
  if (!path) return fail("Invalid download url");
  kmrs_http::DownloadRequest req;
  req.id = artifact->url;
  req.url = artifact->url;
  req.path = *path;
  req.total_size = artifact->size;
  req.artifact = artifact->sha256;
  auto id = kmrs_http::downloader().create_job(req);
  if (!id.ok()) return fail(id.error());
  push_main("download-new-version", "id", *id);
}

void update_me(const std::string& url) {
  auto fail = [](const std::string& message) {
    KMR_LOG_ERROR(logger, "{}", message);
    push_main("update-me", "error", message);
  };
  auto artifact = updater::verified_artifact_for_url(url);
  if (!artifact.ok()) return fail("Failed to verify update metadata, " + artifact.error());
  auto path = updater::update_file_path_for_url(artifact->url, update_server());
  if (!path) return fail("Failed to resolve downloaded update file path");
  const std::string file = path->string();
  // The installer takes the path as text; a cache folder of other bytes cannot be handed on.
  if (!kmr_common::is_valid_utf8(file)) return fail("Invalid UTF-8 path for downloaded update file");
  KMR_LOG_DEBUG(logger, "New version file is downloaded, update begin, \"{}\"", file);
  if (auto s = updater::update_from_verified_dmg(file, artifact->sha256, artifact->size); !s.ok()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    return fail("Failed to update to new version, " + s.error());
  }
  KMR_LOG_INFO(logger, "Update process is launched successfully!");
}

}  // namespace

void set_update_server_for_downloads(std::optional<updater::UpdateServer> server) {
  std::lock_guard g(server_mu);
  server_override = std::move(server);
}

bool set_update_common(const std::string& key, const std::string& value) {
  if (key == "download-new-version") {
    download_new_version(value);
  } else if (key == "update-me") {
    update_me(value);
  } else if (key == "cancel-downloader") {
    kmrs_http::downloader().cancel(value);
  } else if (key == "remove-downloader") {
    kmrs_http::downloader().remove(value);
  } else {
    return false;
  }
  return true;
}

}  // namespace marivolte::ux
