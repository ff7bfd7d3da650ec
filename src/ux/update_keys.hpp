// The common keys that download and install the verified update:
// "download-new-version", "update-me", "cancel-downloader" and
// "remove-downloader". Results reach the UI as events on "main".
#pragma once

#include <optional>
#include <string>

#include "updater/artifact.hpp"

namespace marivolte::ux {

// True when `key` is one of the keys above (and was handled).
bool set_update_common(const std::string& key, const std::string& value);

// The update server whose download URLs map to a local file; none: the
// built-in one. Tests name their own host.
void set_update_server_for_downloads(std::optional<updater::UpdateServer> server);

}  // namespace marivolte::ux
