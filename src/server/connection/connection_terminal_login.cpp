// The OS-credential step of a terminal login: the credentials are consumed
// once and never used for a system login here; a terminal service that was
// made for a user session this connection cannot prove is refused.
#include <sodium.h>

#include <string>

#include "kmr_common/log/log.hpp"
#include "server/connection/connection.hpp"

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

inline constexpr std::string_view kTerminalUserMismatch = "Terminal service user mismatch detected.";

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

std::string Connection::terminal_owner() const {
  if (!login_request_) return {};
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES);
  const std::string& id = login_request_->my_id;
  // The id's length first, so that no two (id, session) pairs digest alike.
  auto put64 = [&st](uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    crypto_generichash_update(&st, b, sizeof b);
    sodium_memzero(b, sizeof b);
  };
  put64(id.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(id.data()), id.size());
  put64(login_request_->session_id);
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash_final(&st, digest, sizeof digest);
  return kmr_common::Bytes(digest, sizeof digest).hex();
}

asio::awaitable<int> Connection::terminal_os_login() {
  if (kind_ != protocol::SessionKind::kTerminal || terminal_login_done_ || !login_request_) co_return 2;
  terminal_login_done_ = true;
  if (login_request_->os_login.has()) {
    // No system login is made with them on this platform: drop them now.
    auto& os = login_request_->os_login.mut();
    wipe(os.username);
    wipe(os.password);
  }
  const std::string service_id =
      login_request_->has_terminal() ? login_request_->terminal().service_id : std::string();
  const int flag = env_.terminal_service_flag ? env_.terminal_service_flag(service_id, terminal_owner()) : 2;
  if (flag != 1) co_return 2;
  KMR_LOG_ERROR(logger,
                "Terminal service user mismatch: ip={} conn_id={} service_is_user=true has_service_token=false. The "
                "service ID may have been manually changed in the configuration, causing validation to fail.",
                args_.peer_ip.to_string(), args_.id);
  co_await send_login_error(kTerminalUserMismatch);
  co_await pause(1000ms);
  co_return 0;
}

}  // namespace marivolte::server::connection
