// The API server URL and the texts derived from it.
//
// Every user of the web API server gets its URL from get_api_server: the
// "api-server" option when set, else derived from the custom rendezvous server
// (its port minus 2, default 21114). Nothing is cached, so a changed option
// takes effect at the next call. Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace marivolte::common {

inline constexpr int kApiPort = 21114;
// The base product's public service.
inline constexpr std::string_view kPublicServiceDomain = "veltrano.com";

std::string or_default_setting(std::string custom);
std::string api_server_from_rendezvous(std::string api, std::string custom);
std::string get_api_server(std::string api, std::string custom);
bool is_public_server_url(std::string_view text);
std::string get_audit_url(std::string api, std::string custom, std::string_view kind);
// Reads "api-server" and "custom-rendezvous-server" from the main options.
bool is_api_server_url(std::string_view url);
std::string url_for_log(std::string_view url);
// A local UI option whose default depends on whether the public service is in use.
std::string get_local_option_value(std::string_view key);

}  // namespace marivolte::common
