#include "ui_interface/deploy.hpp"

#include <nlohmann/json.hpp>

#include "common/api_url.hpp"
#include "common/signed_text.hpp"
#include "common/text.hpp"
#include "ipc/client.hpp"
#include "ipc/copy_owner.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/http_request.hpp"

namespace marivolte::ui_interface {

using kmr_common::config::Config;

static const kmr_common::log::Logger logger{"vuzadozedid::ui_interface"};

PostRequest default_post_request() {
  return [](const std::string& url, const std::string& body, const std::string& header) {
    return kmrs_http::post_request_sync(kmrs_http::HttpContext{}, url, body, header);
  };
}

DeployOutcome deploy_device(const std::string& token, const std::optional<std::string>& id, const PostRequest& post,
                            const OptionCache& cache) {
  auto failed = [](std::string t) { return DeployOutcome{DeployResult::kFailed, std::move(t)}; };
  if (kmr_common::config::is_register_device_disabled()) return failed("Cannot deploy an unregistrable device!");
  const std::string bearer(common::trim(token));
  if (bearer.empty()) return failed("token is required!");
  const std::string current = ipc::get_id();
  const std::string deploy_id = id.value_or(current);
  auto b64 = [](const std::vector<uint8_t>& v) { return common::base64_encode(v, common::Base64Kind::kStandard); };
  const std::vector<uint8_t> pk = Config::get_key_pair().public_key;  // the pair wipes its secret itself
  // The uuid the device registers with, so the deployment names that device.
  const std::string device = ipc::copy_owner::registration_uuid();
  nlohmann::json body = {{"id", deploy_id},
                         {"uuid", b64(std::vector<uint8_t>(device.begin(), device.end()))},
                         {"pk", b64(pk)}};
  const std::string url =
      common::get_api_server(cache.get("api-server"), cache.get("custom-rendezvous-server")) + "/api/devices/deploy";
  auto answer = post(url, body.dump(), "Authorization: Bearer " + bearer);
  if (!answer.ok()) return failed("Request failed: " + answer.error());
  const auto j = nlohmann::json::parse(*answer, nullptr, false);
  const auto it = j.is_object() ? j.find("result") : j.end();
  const std::string result = it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  if (result == "OK") {
    if (id && *id != current) {
      if (auto r = ipc::set_config("id", *id); !r.ok()) return failed("Failed to persist deployed id locally: " + r.error());
    }
    if (auto r = ipc::notify_deployed(); !r.ok()) KMR_LOG_WARN(logger, "Failed to notify deployed state: {}", r.error());
    return DeployOutcome{DeployResult::kDeployed, {}};
  }
  if (result == "ID_TAKEN") return DeployOutcome{DeployResult::kIdTaken, deploy_id};
  if (result == "NOT_ENABLED") return DeployOutcome{DeployResult::kNotEnabled, {}};
  if (result == "INVALID_INPUT") return DeployOutcome{DeployResult::kInvalidInput, {}};
  return failed(answer->empty() ? std::string("Unknown response.") : *answer);
}

}  // namespace marivolte::ui_interface
