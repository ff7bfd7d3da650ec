// The first steps of the self-update: the signed metadata of one release is
// fetched from the update server with its detached signature and verified;
// the artifact it names for this machine is remembered in one process-wide
// slot, and every later request to download or install an update must name
// exactly that artifact's URL. Also the mapping of such a URL to the local
// file the download goes to.
//
// fetch_update_metadata() and update_download_state() block (network, 30 s
// per request): call them from a worker thread, never the UI thread. The
// slot may be read from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "updater/update_metadata.hpp"

namespace marivolte::updater {

inline constexpr uint64_t kUpdateMetadataTimeoutMs = 30000;

struct ArtifactSelector {
  std::string platform, arch, format;
};
// What this edition installs.
ArtifactSelector own_artifact_selector();

// Where releases are fetched from and whose signatures count. The default is
// the built-in update server and key; tests name their own host and key.
struct UpdateServer {
  std::string base_url;  // ends in "/indir/"
  std::span<const TrustedUpdateKey> keys;
};
UpdateServer builtin_update_server();

// The last artifact verified for the UI.
class VerifiedArtifactSlot {
 public:
  void replace(VerifiedArtifact a);
  // A copy when the URL equals the verified one byte for byte, else
  // "update artifact was not verified".
  kmr_common::Result<VerifiedArtifact> for_url(std::string_view url) const;

 private:
  mutable std::mutex mu_;
  std::optional<VerifiedArtifact> artifact_;
};
VerifiedArtifactSlot& verified_artifact_slot();

// One capped GET of a metadata or signature file.
kmr_common::Result<std::vector<uint8_t>> download_update_metadata(const std::string& url);

kmr_common::Result<VerifiedArtifact> fetch_update_metadata(std::string_view release_url, const ArtifactSelector& sel,
                                                           const UpdateServer& server = builtin_update_server());

kmr_common::Result<VerifiedArtifact> verified_artifact_for_url(std::string_view url);

// The allowlist of download URLs, from the text alone (no file is touched):
// the file name when the URL is exactly base + app + "/" + release id + "/"
// + plain file name, else nothing.
std::optional<std::string> update_file_name_for_url(std::string_view url,
                                                    const UpdateServer& server = builtin_update_server());
// This user's download folder, "<cache>/<app>/download" with <cache>
// $XDG_CACHE_HOME, else $HOME/.cache, else $XDG_RUNTIME_DIR (absolute paths
// only), made private; nothing when there is none or it is not this user's alone.
std::optional<std::filesystem::path> user_download_dir();
// The local file of an allowed download URL: in user_download_dir().
std::optional<std::filesystem::path> update_file_path_for_url(std::string_view url,
                                                              const UpdateServer& server = builtin_update_server());
bool is_plain_update_file_name(std::string_view name);

// The UI's check of a release ("verified-download-url-"), the cache's
// verify_and_cache_update: the artifact's download URL, or "error:" and the
// reason (also for a signed release not newer than this build). Only this
// writes the slot.
std::string update_download_state(std::string_view release_url, const UpdateServer& server,
                                  VerifiedArtifactSlot& slot);
std::string update_download_state(std::string_view release_url);

}  // namespace marivolte::updater
