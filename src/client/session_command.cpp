#include "client/session_command.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include <array>
#include <deque>
#include <mutex>

namespace marivolte::client {

namespace asio = boost::asio;

namespace detail {
// A wake signal of one slot beside the queue: a sender that finds the slot
// taken knows the receiver will look at the queue anyway.
struct CommandQueue {
  explicit CommandQueue(const asio::any_io_executor& ex) : wake(ex, 1) {}
  void notify() { (void)wake.try_send(boost::system::error_code{}); }

  std::mutex mu;
  std::deque<SessionCommand> items;
  bool senders_gone = false;
  bool receiver_gone = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};
}  // namespace detail

struct SessionCommandSender::Token {
  explicit Token(std::shared_ptr<detail::CommandQueue> queue) : q(std::move(queue)) {}
  ~Token() {
    {
      std::lock_guard g(q->mu);
      q->senders_gone = true;
    }
    q->notify();
  }
  std::shared_ptr<detail::CommandQueue> q;
};

namespace {
constexpr std::array<std::string_view, std::variant_size_v<SessionCommand::Variant>> kNames{
    "Close",         "AbortInsecureConnection",
    "Login",         "Message",
    "InitialClipboard", "SendFiles",
    "RemoveDirAll",  "ConfirmDeleteFiles",
    "SetNoConfirm",  "RemoveDir",
    "RemoveFile",    "CreateDir",
    "CancelJob",     "RemovePortForward",
    "AddPortForward", "NewRdp",
    "SetConfirmOverrideFile", "AddJob",
    "ResumeJob",     "RecordScreen",
    "ElevateDirect", "ElevateWithLogon",
    "NewVoiceCall",  "CloseVoiceCall",
    "ContinueInsecureConnection", "ResetDecoder",
    "RenameFile",    "TakeScreenshot",
    "ConvertAgain",
};

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}
}  // namespace

std::string_view SessionCommand::name() const { return kNames[value.index()]; }

void wipe_secrets(SessionCommand& c) {
  if (auto* l = std::get_if<SessionCommand::Login>(&c.value)) {
    wipe(l->os_password);
    wipe(l->password);
  } else if (auto* e = std::get_if<SessionCommand::ElevateWithLogon>(&c.value)) {
    wipe(e->password);
  }
}

bool SessionCommandSender::send(SessionCommand c) const {
  if (!token_) return false;
  auto& q = *token_->q;
  {
    std::lock_guard g(q.mu);
    if (q.receiver_gone) {
      wipe_secrets(c);
      return false;
    }
    q.items.push_back(std::move(c));
  }
  q.notify();
  return true;
}

SessionCommandReceiver::SessionCommandReceiver(SessionCommandReceiver&&) noexcept = default;
SessionCommandReceiver& SessionCommandReceiver::operator=(SessionCommandReceiver&&) noexcept = default;

SessionCommandReceiver::~SessionCommandReceiver() {
  if (!q_) return;
  std::deque<SessionCommand> left;
  {
    std::lock_guard g(q_->mu);
    q_->receiver_gone = true;
    left.swap(q_->items);
  }
  for (auto& c : left) wipe_secrets(c);
}

std::optional<SessionCommand> SessionCommandReceiver::try_next() {
  std::lock_guard g(q_->mu);
  if (q_->items.empty()) return std::nullopt;
  SessionCommand c = std::move(q_->items.front());
  q_->items.pop_front();
  return c;
}

asio::awaitable<std::optional<SessionCommand>> SessionCommandReceiver::next() {
  for (;;) {
    // A wait that lost a race (the loop's wait for the first of several
    // sources) takes nothing: its result is dropped, the command would be too.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    {
      std::lock_guard g(q_->mu);
      if (!q_->items.empty()) {
        SessionCommand c = std::move(q_->items.front());
        q_->items.pop_front();
        co_return c;
      }
      if (q_->senders_gone) co_return std::nullopt;
    }
    // A cancelled receive ends with the channel's own error, not operation_aborted.
    auto [ec] = co_await q_->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
  }
}

CommandChannel make_session_command_channel(const asio::any_io_executor& ex) {
  auto q = std::make_shared<detail::CommandQueue>(ex);
  SessionCommandSender s;
  s.token_ = std::make_shared<SessionCommandSender::Token>(q);
  return CommandChannel{std::move(s), SessionCommandReceiver(std::move(q))};
}

}  // namespace marivolte::client
