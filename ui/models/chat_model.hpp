// The key of a chat conversation: a peer id and a connection id, -1 for the
// conversation of this side as client ("out"). The connection id counts only
// as out or not, so a conversation with a client survives its reconnection
// under a new connection id.
#pragma once

#include <QHash>
#include <QString>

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

}  // namespace veltrano::ui
