// The session loop's login part over the login exchange: the peer's
// password challenge is answered with the session's preset password, a
// login the user typed is sent as typed, login errors go to the session's
// boxes and the peer's information to the login state.
//
// Made by the session for each run of its loop; called on the loop's
// runtime only. The preset password is wiped when the part goes.
#pragma once

#include <memory>
#include <string>

#include "client/io_loop.hpp"
#include "protocol/secret.hpp"

namespace marivolte::client {

class LoginPart final : public LoopLogin {
 public:
  LoginPart(std::shared_ptr<SessionInterface> session, std::string preset_password)
      : session_(std::move(session)), preset_(std::move(preset_password)) {}
  boost::asio::awaitable<void> handle_password_challenge(kmr::Hash hash, kmr_common::Stream& peer) override;
  boost::asio::awaitable<void> send_login(SessionCommand::Login login, kmr_common::Stream& peer) override;
  bool handle_login_error(const std::string& error) override;
  void save_password_on_login(const kmr::PeerInfo& pi) override;

 private:
  std::shared_ptr<SessionInterface> session_;
  protocol::SecretText preset_;
};

}  // namespace marivolte::client
