#include "ui/models/chat_model.hpp"

#include <algorithm>

namespace veltrano::ui {

Conversation* ChatModel::find(const MessageKey& key) {
  auto it = std::find_if(conversations_.begin(), conversations_.end(), [&](const Conversation& c) { return c.key == key; });
  return it == conversations_.end() ? nullptr : &*it;
}

const Conversation* ChatModel::current() const {
  auto it = std::find_if(conversations_.begin(), conversations_.end(),
                         [&](const Conversation& c) { return c.key == current_; });
  return it == conversations_.end() ? nullptr : &*it;
}

void ChatModel::updateConnIdOfKey(const MessageKey& key) {
  auto it = std::find_if(conversations_.begin(), conversations_.end(), [&](const Conversation& c) { return c.key == key; });
  if (it != conversations_.end() && it->key.connId != key.connId) {
    Conversation moved = std::move(*it);  // stored again under the new id, at the end
    conversations_.erase(it);
    moved.key = key;
    conversations_.push_back(std::move(moved));
  }
  if (current_ == key || current_.peerId.isEmpty()) current_ = key;
}

void ChatModel::insertMessage(const MessageKey& key, const QString& name, ChatMessage m) {
  updateConnIdOfKey(key);
  Conversation* c = find(key);
  if (c == nullptr) {
    if (static_cast<int>(conversations_.size()) >= kMaxConversations) conversations_.erase(conversations_.begin());
    conversations_.push_back({key, name.left(kMaxChatName), {}});
    c = &conversations_.back();
  }
  m.atMs = clock_.nowMs();
  c->messages.insert(c->messages.begin(), std::move(m));
  if (static_cast<int>(c->messages.size()) > kMaxChatMessages) c->messages.resize(kMaxChatMessages);
}

void ChatModel::receive(const MessageKey& key, const QString& peerName, const QString& text) {
  if (text.isEmpty() || key.peerId.isEmpty()) return;
  insertMessage(key, peerName, {key.peerId.left(kMaxChatName), peerName.left(kMaxChatName), text.left(kMaxChatText), false});
  if (key.isOut() || current_.peerId.isEmpty()) current_ = key;
  emit changed();
}

bool ChatModel::send(const QString& text) {
  if (!isSendableChatText(text) || current_.peerId.isEmpty()) return false;
  const QString t = text.trimmed();
  insertMessage(current_, current() ? current()->userName : QString(), {QString(), QString(), t.left(kMaxChatText), true});
  if (sendOut_) sendOut_(current_, t.left(kMaxChatText));
  emit changed();
  return true;
}

void ChatModel::changeCurrentKey(const MessageKey& key, const QString& name) {
  updateConnIdOfKey(key);
  if (Conversation* c = find(key)) {
    if (!name.isEmpty()) c->userName = name.left(kMaxChatName);
  } else {
    conversations_.push_back({key, name.left(kMaxChatName), {}});
  }
  current_ = key;
  emit changed();
}

void ChatModel::resetClientMode() {
  bool emptied = false;
  for (auto& c : conversations_) {
    if (!c.key.isOut() || c.messages.empty()) continue;
    c.messages.clear();
    emptied = true;
  }
  if (emptied) emit changed();
}

void ChatModel::checkSend(std::function<void()> step) {
  const int connId = current_.connId;
  const QString text = inputText_;
  if (!clickCheck) return;
  QPointer<ChatModel> self(this);
  clickCheck(connId, [self, connId, text, step = std::move(step)] {
    if (!self || self->current_.connId != connId || self->inputText_ != text) return;
    if (!self->clientConnected || !self->clientConnected(connId)) return;
    step();
  });
}

}  // namespace veltrano::ui
