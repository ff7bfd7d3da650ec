// The commands a session queues for its session loop, and the unbounded
// channel that carries them.
//
// The session (UI thread, bridge calls, the voice-call audio thread, the
// initial clipboard task) holds SessionCommandSender copies; the loop owns
// the one SessionCommandReceiver and is the only writer to the peer stream.
// The channel ends when the last sender is gone; commands queued before that
// are still handed out. send() never blocks and may be called from any
// thread; next() is awaited on the loop's runtime only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/message.hpp"
#include "client/file_commands.hpp"

namespace marivolte::client {

struct SessionCommand {
  struct Close {};
  struct AbortInsecureConnection {};
  struct Login {
    std::string os_username, os_password, password;
    bool remember = false;
  };
  struct Message {
    kmr::Message msg;
  };
  struct InitialClipboard {
    std::optional<kmr::Message> msg;
    uint64_t sequence = 0;
  };
  using SendFiles = client::SendFiles;
  using RemoveDirAll = client::RemoveDirAll;
  using ConfirmDeleteFiles = client::ConfirmDeleteFiles;
  using SetNoConfirm = client::SetNoConfirm;
  using RemoveDir = client::RemoveDir;
  using RemoveFile = client::RemoveFile;
  using CreateDir = client::CreateDir;
  using CancelJob = client::CancelJob;
  struct RemovePortForward {
    int32_t port = 0;
  };
  struct AddPortForward {
    int32_t local_port = 0;
    std::string remote_host;
    int32_t remote_port = 0;
  };
  struct NewRdp {};
  using SetConfirmOverrideFile = client::SetConfirmOverrideFile;
  using AddJob = client::AddJob;
  using ResumeJob = client::ResumeJob;
  struct RecordScreen {
    bool start = false;
  };
  struct ElevateDirect {};
  struct ElevateWithLogon {
    std::string username, password;
  };
  struct NewVoiceCall {};
  struct CloseVoiceCall {};
  struct ContinueInsecureConnection {};
  struct ResetDecoder {
    std::optional<int32_t> display;
  };
  using RenameFile = client::RenameFile;
  struct TakeScreenshot {
    int32_t display = 0;
    std::string sid;
  };
  // The window shows another part of the display's picture.
  struct ConvertAgain {
    int32_t display = 0;
  };

  // The position of each alternative is part of the contract (variant index).
  using Variant =
      std::variant<Close, AbortInsecureConnection, Login, Message, InitialClipboard, SendFiles, RemoveDirAll,
                   ConfirmDeleteFiles, SetNoConfirm, RemoveDir, RemoveFile, CreateDir, CancelJob, RemovePortForward,
                   AddPortForward, NewRdp, SetConfirmOverrideFile, AddJob, ResumeJob, RecordScreen, ElevateDirect,
                   ElevateWithLogon, NewVoiceCall, CloseVoiceCall, ContinueInsecureConnection, ResetDecoder,
                   RenameFile, TakeScreenshot, ConvertAgain>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::decay_t<T>, SessionCommand>)
  SessionCommand(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  // "Close", "Login", ...: for logs; never the payload (it may hold passwords).
  std::string_view name() const;
};

// Wipes the passwords a command may carry (Login, ElevateWithLogon).
void wipe_secrets(SessionCommand& c);

namespace detail {
struct CommandQueue;
}
struct CommandChannel;
CommandChannel make_session_command_channel(const boost::asio::any_io_executor& ex);

class SessionCommandSender {
 public:
  // False once the receiver is gone; the command is then dropped.
  bool send(SessionCommand c) const;
  // Both are copies of one channel's sender.
  bool same_channel(const SessionCommandSender& o) const { return token_ == o.token_; }

 private:
  friend CommandChannel make_session_command_channel(const boost::asio::any_io_executor& ex);
  struct Token;
  std::shared_ptr<Token> token_;
};

class SessionCommandReceiver {
 public:
  SessionCommandReceiver(SessionCommandReceiver&&) noexcept;
  SessionCommandReceiver& operator=(SessionCommandReceiver&&) noexcept;
  ~SessionCommandReceiver();
  // The next command in order; nothing once every sender is gone and the
  // queue is empty. Cancellable: a cancelled wait loses no command.
  boost::asio::awaitable<std::optional<SessionCommand>> next();
  // A queued command without waiting.
  std::optional<SessionCommand> try_next();

 private:
  friend CommandChannel make_session_command_channel(const boost::asio::any_io_executor& ex);
  explicit SessionCommandReceiver(std::shared_ptr<detail::CommandQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::CommandQueue> q_;
};

struct CommandChannel {
  SessionCommandSender sender;
  SessionCommandReceiver receiver;
};
// The receiver's waits run on `ex`.
CommandChannel make_session_command_channel(const boost::asio::any_io_executor& ex);

}  // namespace marivolte::client
