// Helpers of the login request that LoginConfigHandler::create_login_msg
// builds (session_interface.hpp). Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/message.hpp"
#include "protocol/secret.hpp"

namespace marivolte::client {

// A path that starts with "/" is made absolute with the API server's address.
std::string resolve_avatar_url(std::string avatar);
// Split at Unicode white space, each word's first character replaced by its
// full upper-case mapping, joined by single spaces.
std::string capitalize_words(std::string_view name);

using protocol::wipe_text;
// The login answer and OS credentials of a request that has been sent.
void wipe_login_secrets(kmr::LoginRequest& lr);

}  // namespace marivolte::client
