#include "updater/artifact.hpp"

#include <boost/url/parse.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/process.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmrs_http/stream_transfer.hpp"
#include "updater/scheduler.hpp"
#include "updater/update_check.hpp"

namespace marivolte::updater {

using kmr_common::make_error;
using kmr_common::Result;

ArtifactSelector own_artifact_selector() { return {"macos", "aarch64", "dmg"}; }

UpdateServer builtin_update_server() { return {std::string(kUpdateBaseUrl), builtin_update_keys()}; }

void VerifiedArtifactSlot::replace(VerifiedArtifact a) {
  std::lock_guard g(mu_);
  artifact_ = std::move(a);
}

Result<VerifiedArtifact> VerifiedArtifactSlot::for_url(std::string_view url) const {
  std::lock_guard g(mu_);
  if (artifact_ && artifact_->url == url) return *artifact_;
  return make_error("update artifact was not verified");
}

VerifiedArtifactSlot& verified_artifact_slot() {
  static VerifiedArtifactSlot slot;
  return slot;
}

Result<std::vector<uint8_t>> download_update_metadata(const std::string& url) {
  KMR_TRY_ASSIGN(kmrs_http::StrictTls strict, kmrs_http::strict_tls_for_url(url, nullptr, kUpdateMetadataTimeoutMs));
  kmrs_http::StreamRequest req;
  req.url = url;
  req.tls = strict.tls;
  req.https_only = true;
  req.timeout_ms = kUpdateMetadataTimeoutMs;
  std::vector<uint8_t> body;
  const std::string too_big =
      "Update metadata sidecar exceeds maximum allowed size of " + std::to_string(kMaxUpdateSidecarBytes) + " bytes";
  auto o = kmrs_http::stream_request(req, nullptr, [&](std::string_view chunk) -> kmr_common::Status {
    // A body past the limit is not ours; reading stops there.
    if (chunk.size() > kMaxUpdateSidecarBytes - body.size()) return make_error(too_big);
    body.insert(body.end(), chunk.begin(), chunk.end());
    return {};
  });
  if (o.callback_error) {
    if (o.status < 200 || o.status > 299) {
      return make_error("Failed to download update metadata sidecar: " + kmrs_http::status_display(o.status));
    }
    return make_error(*o.callback_error);
  }
  if (!o.end) return make_error(o.error.text);
  if (o.status < 200 || o.status > 299) {
    return make_error("Failed to download update metadata sidecar: " + kmrs_http::status_display(o.status));
  }
  return body;
}

Result<VerifiedArtifact> fetch_update_metadata(std::string_view release_url, const ArtifactSelector& sel,
                                               const UpdateServer& server) {
  KMR_TRY_ASSIGN(std::string id, validate_update_url(release_url));
  KMR_TRY_ASSIGN(std::string version, parse_release_version(id));
  const std::string folder = server.base_url + get_app_name_for_update() + "/" + id + "/";
  const std::string metadata_url = folder + "guncelleme.json";
  KMR_TRY_ASSIGN(auto metadata, download_update_metadata(metadata_url));
  KMR_TRY_ASSIGN(auto signature, download_update_metadata(metadata_url + ".sig"));
  UpdateExpectations expect;
  expect.version = version;
  expect.release_id = id;
  expect.platform = sel.platform;
  expect.arch = sel.arch;
  expect.format = sel.format;
  expect.package_id = get_app_name_for_update();
  expect.trusted_keys = server.keys;
  expect.release_folder_url = folder;
  return verify_update_metadata(metadata, signature, expect);
}

Result<VerifiedArtifact> verified_artifact_for_url(std::string_view url) {
  return verified_artifact_slot().for_url(url);
}

bool is_plain_update_file_name(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return false;
  const std::filesystem::path p{std::string(name)};
  auto it = p.begin();
  if (it == p.end() || *it == "." || *it == ".." || it->string() != name) return false;
  return std::next(it) == p.end();
}

std::optional<std::string> update_file_name_for_url(std::string_view url, const UpdateServer& server) {
  auto u = boost::urls::parse_uri(url);
  auto base = boost::urls::parse_uri(server.base_url);
  if (!u || !base) return std::nullopt;
  // The raw text first: a parser would forgive another letter case.
  if (!url.starts_with(server.base_url)) return std::nullopt;
  if (u->scheme() != "https" || u->encoded_host() != base->encoded_host()) return std::nullopt;
  if (!u->encoded_user().empty() || u->has_password() || u->has_query() || u->has_fragment()) return std::nullopt;
  if (u->has_port() != base->has_port() || u->port() != base->port()) return std::nullopt;
  std::vector<std::string> segs;
  for (auto s : u->encoded_segments()) segs.emplace_back(s);
  if (segs.size() != 4 || segs[0] != "indir" || segs[1] != get_app_name_for_update() || segs[2].empty() ||
      !is_plain_update_file_name(segs[3])) {
    return std::nullopt;
  }
  return segs[3];
}

std::optional<std::filesystem::path> user_download_dir() {
  namespace fs = std::filesystem;
  // Never the shared /tmp, where another user could plant the name first.
  const auto absolute = [](const char* v) -> std::optional<fs::path> {
    if (v == nullptr || *v != '/') return std::nullopt;
    return fs::path(v);
  };
  std::optional<fs::path> base = absolute(std::getenv("XDG_CACHE_HOME"));
  if (!base) {
    if (auto home = absolute(std::getenv("HOME"))) base = *home / ".cache";
  }
  if (!base) base = absolute(std::getenv("XDG_RUNTIME_DIR"));
  if (!base) return std::nullopt;
  const fs::path app = *base / kmr_common::config::APP_NAME().get();
  std::error_code ec;
  fs::create_directories(*base, ec);
  if (::mkdir(app.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  const fs::path dir = app / "download";
  if (!common::ensure_private_dir(dir).ok()) return std::nullopt;
  return dir;
}

std::optional<std::filesystem::path> update_file_path_for_url(std::string_view url, const UpdateServer& server) {
  auto name = update_file_name_for_url(url, server);
  if (!name) return std::nullopt;
  auto dir = user_download_dir();
  if (!dir) return std::nullopt;
  return *dir / *name;
}

std::string update_download_state(std::string_view release_url, const UpdateServer& server,
                                  VerifiedArtifactSlot& slot) {
  auto r = fetch_update_metadata(release_url, own_artifact_selector(), server);
  if (!r.ok()) return "error:" + r.error();
  if (auto newer = check_newer_release(r->version); !newer.ok()) return "error:" + newer.error();
  slot.replace(*r);
  return r->url;
}

std::string update_download_state(std::string_view release_url) {
  return update_download_state(release_url, builtin_update_server(), verified_artifact_slot());
}

}  // namespace marivolte::updater
