// Deployment of this device at the web API server with an administrator's
// access token, optionally under a chosen ID ("--deploy"). Blocking: it runs
// one POST to "/api/devices/deploy" on a runtime of its own; never call it on
// a thread that drives a runtime.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kmr_common/base/result.hpp"
#include "ui_interface/options.hpp"

namespace marivolte::ui_interface {

enum class DeployResult { kDeployed, kNotEnabled, kInvalidInput, kIdTaken, kFailed };
struct DeployOutcome {
  DeployResult result = DeployResult::kFailed;
  std::string text;  // the ID sent (kIdTaken) or the failure's text (kFailed)
  friend bool operator==(const DeployOutcome&, const DeployOutcome&) = default;
};

// Blocking POST (url, body, header "name: value"); the answer text or the error.
using PostRequest =
    std::function<kmr_common::Result<std::string>(const std::string&, const std::string&, const std::string&)>;
// kmrs_http::post_request_sync.
PostRequest default_post_request();

// The API server comes from the cached options "api-server" and
// "custom-rendezvous-server".
DeployOutcome deploy_device(const std::string& token, const std::optional<std::string>& id,
                            const PostRequest& post = default_post_request(), const OptionCache& cache = option_cache());

}  // namespace marivolte::ui_interface
