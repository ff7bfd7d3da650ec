// The text chat of one remote session: the conversation with the peer (sent
// through the session), its floating window over the page's overlay, opened
// by the toolbar or by the peer's first message. A message for a tab that is
// not the selected one counts as unread there.
// Lifecycle: one per remote page, a child of the page's overlay.
// Threading: GUI thread only.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <memory>
#include <optional>

#include "ui/desktop/widgets/draggable.hpp"
#include "ui/models/chat_model.hpp"

namespace veltrano::ui {

class UiEngine;
class FFI;
class FfiModel;

inline constexpr QPointF kChatInitPos{20, 80};
inline constexpr int kChatBelowToolbarGap = 4;

class SessionChat : public QObject {
  Q_OBJECT
 public:
  SessionChat(UiEngine& engine, FFI& ffi, FfiModel& model, BlockableOverlay& overlay);
  ~SessionChat() override;

  ChatModel& model() { return chat_; }
  bool shown() const { return !window_.isNull(); }
  DraggableChatWindow* window() const { return window_; }
  void toggle(std::optional<QPointF> at = std::nullopt);
  void show(std::optional<QPointF> at = std::nullopt);
  void hide();
  // The session's chat events ("chat_client_mode").
  void onEvent(const QString& name, const QJsonObject& event);

 private:
  void receive(const QString& text);

  UiEngine& engine_;
  FFI& ffi_;
  FfiModel& ffiModel_;
  BlockableOverlay& overlay_;
  ChatModel chat_;
  DraggableKeyPosition position_;
  QPointer<DraggableChatWindow> window_;
};

}  // namespace veltrano::ui
