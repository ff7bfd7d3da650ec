#include "client/connection_checks.hpp"

#include "ipc/connection.hpp"

namespace marivolte::client {

namespace asio = boost::asio;

asio::awaitable<bool> check_switch_sides_uuid(std::string peer_id, ipc::Uuid uuid, ipc::SwitchSidesUuidOp op) {
  auto conn = co_await ipc::connect(kSwitchUuidIpcTimeoutMs, "");
  if (!conn.ok()) co_return false;
  const std::string text = ipc::uuid_text(uuid);
  const ipc::Data request{ipc::data::SwitchSidesUuid{text, peer_id, op, std::nullopt}};
  if (!(co_await conn->send(request)).ok()) co_return false;
  auto answer = co_await conn->next_timeout(kSwitchUuidIpcTimeoutMs);
  if (!answer.ok() || !answer->has_value()) co_return false;
  const auto* echo = std::get_if<ipc::data::SwitchSidesUuid>(&**answer);
  co_return echo != nullptr && echo->uuid == text && echo->text == peer_id && echo->op == op &&
      echo->valid == std::optional<bool>(true);
}

asio::awaitable<bool> check_insecure_connection(const SessionMsgbox& msgbox, const NextInsecureCommand& next) {
  msgbox(kInsecureMsgType, kInsecureTitle, kInsecureText, "");
  for (;;) {
    auto command = co_await next();
    if (!command) co_return false;
    switch (*command) {
      case InsecureCommand::kContinue: co_return true;
      case InsecureCommand::kAbort:
      case InsecureCommand::kClose:
      case InsecureCommand::kPeerEnded: co_return false;
      case InsecureCommand::kOther: break;
    }
  }
}

}  // namespace marivolte::client
