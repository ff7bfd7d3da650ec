// The chat page: the conversation menu (connection-manager mode), the
// messages of the current conversation as plain-text bubbles with the time
// each was stored, and the input that sends on Enter or the send button
// (blanks only send nothing and are cleared). In the connection manager a
// conversation whose client is disconnected is read-only: no input.
// Threading: GUI thread only.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/models/chat_model.hpp"

namespace veltrano::ui {

class UiEngine;

class ChatPage : public QWidget {
  Q_OBJECT
 public:
  ChatPage(UiEngine& engine, ChatModel& model, QWidget* parent = nullptr);
  QLineEdit* input() const { return input_; }
  QToolButton* sendButton() const { return send_; }
  QComboBox* conversationMenu() const { return menu_; }
  QStringList bubbleTexts() const;
  // When a client's connection changes: shows or hides the input.
  void updateReadOnly();

 private:
  void refresh();
  // In the connection manager only after its click check (ChatModel::checkSend).
  void sendInput();
  ChatModel& model_;
  QComboBox* menu_;
  QWidget* list_;
  QVBoxLayout* listLayout_;
  QLineEdit* input_;
  QToolButton* send_;
};

}  // namespace veltrano::ui
