// The key of a chat conversation: a peer id and a connection id, -1 for the
// conversation of this side as client ("out"). The connection id counts only
// as out or not, so a conversation with a client survives its reconnection
// under a new connection id. ChatModel keeps the conversations.
// Threading: GUI thread only.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

#include "ui/common/ui_clock.hpp"

namespace veltrano::ui {

inline constexpr int kClientModeConnId = -1;

struct MessageKey {
  QString peerId;
  int connId = kClientModeConnId;
  bool isOut() const { return connId == kClientModeConnId; }
  friend bool operator==(const MessageKey& a, const MessageKey& b) {
    return a.peerId == b.peerId && a.isOut() == b.isOut();
  }
};

inline size_t qHash(const MessageKey& k, size_t seed = 0) {
  return qHash(k.peerId, seed) ^ (k.isOut() ? 1231u : 1237u);
}

// A chat text worth sending: not blanks only.
inline bool isSendableChatText(const QString& text) { return !text.trimmed().isEmpty(); }

// Peer chat is outside input: texts and names are cut, conversations and
// their messages counted.
inline constexpr qsizetype kMaxChatText = 4096;
inline constexpr qsizetype kMaxChatName = 128;
inline constexpr int kMaxChatMessages = 500;
inline constexpr int kMaxConversations = 64;

struct ChatMessage {
  QString userId, userName, text;
  bool mine = false;
  qint64 atMs = 0;  // when it was stored, ms since the epoch
};

struct Conversation {
  MessageKey key;
  QString userName;
  std::vector<ChatMessage> messages;  // newest first
};

// The chat of one session (client mode, one conversation with the peer) or
// of the connection-manager window (one per client); sending goes through
// `sendOut` (session_send_chat or cm_send_chat by the key).
class ChatModel : public QObject {
  Q_OBJECT
 public:
  using SendOut = std::function<void(const MessageKey& key, const QString& text)>;
  // The clock stamps each message with the time it is stored.
  explicit ChatModel(SendOut sendOut, const UiClock& clock = systemUiClock())
      : sendOut_(std::move(sendOut)), clock_(clock) {}

  void receive(const MessageKey& key, const QString& peerName, const QString& text);
  // Trimmed; blanks only send nothing.
  bool send(const QString& text);
  void changeCurrentKey(const MessageKey& key, const QString& name);
  // The peer's conversation goes on under the key's connection id.
  void updateConnIdOfKey(const MessageKey& key);
  // A new remote-desktop session starts with an empty client-mode conversation.
  void resetClientMode();
  const std::vector<Conversation>& conversations() const { return conversations_; }
  const Conversation* current() const;
  const MessageKey& currentKey() const { return current_; }

  // The chat input's text, kept here so checkSend can see whether it changed.
  const QString& inputText() const { return inputText_; }
  void setInputText(const QString& text) { inputText_ = text; }

  // The connection manager's window sets both: the check that a click was the
  // local user's (it runs the action only then) and whether a client is still
  // connected. Without them the model is in client mode.
  std::function<void(int connId, std::function<void()> action)> clickCheck;
  std::function<bool(int connId)> clientConnected;
  bool cmMode() const { return static_cast<bool>(clickCheck); }
  // Runs step after the click check, only while the current conversation,
  // the input text and the client's connection are as they were.
  void checkSend(std::function<void()> step);

 signals:
  void changed();

 private:
  void insertMessage(const MessageKey& key, const QString& name, ChatMessage m);
  Conversation* find(const MessageKey& key);
  SendOut sendOut_;
  const UiClock& clock_;
  std::vector<Conversation> conversations_;  // insertion order
  MessageKey current_{QString(), -2};
  QString inputText_;
};

}  // namespace veltrano::ui
