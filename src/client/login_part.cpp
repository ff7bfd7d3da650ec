#include "client/login_part.hpp"

#include "client/login_exchange.hpp"

namespace marivolte::client {

boost::asio::awaitable<void> LoginPart::handle_password_challenge(kmr::Hash hash, kmr_common::Stream& peer) {
  StreamSender sender(peer);
  co_await client::handle_password_challenge(*session_, std::string(preset_.view()), std::move(hash), sender);
}

boost::asio::awaitable<void> LoginPart::send_login(SessionCommand::Login login, kmr_common::Stream& peer) {
  StreamSender sender(peer);
  co_await client::send_login(*session_, std::move(login.os_username), std::move(login.os_password),
                              std::move(login.password), login.remember, sender);
}

bool LoginPart::handle_login_error(const std::string& error) { return client::handle_login_error(*session_, error); }

void LoginPart::save_password_on_login(const kmr::PeerInfo& pi) {
  auto& shared = session_->login_config();
  std::unique_lock g(shared.mu);
  shared.lc.save_password_on_login(pi);
}

}  // namespace marivolte::client
