// The input of a remote page: the session's ShortcutModel and InputModel,
// bound to its models, and the key, pointer and touch regions on its image
// surface. Passed to the page as its installInput step.
//
// Lifecycle: a child of the page's root widget, so it goes while the
// page's models still live (the page deletes its root last).
// Threading: GUI thread only.
#pragma once

#include <QObject>
#include <QSet>
#include <memory>

namespace veltrano::ui {

class RemotePage;
class CanvasModel;
class InputModel;
class ShortcutModel;
class RawTouchGestureDetectorRegion;
class SoftKeyboardField;

class RemotePageInput final : public QObject {
  Q_OBJECT
 public:
  explicit RemotePageInput(RemotePage& page);
  ~RemotePageInput() override;
  InputModel& input() { return *input_; }
  ShortcutModel& shortcuts() { return *shortcuts_; }
  RawTouchGestureDetectorRegion* touch() { return touch_; }
  SoftKeyboardField* softKeyboard() { return softKeyboard_; }

 private:
  std::shared_ptr<QSet<quint32>> pressed_ = std::make_shared<QSet<quint32>>();
  std::unique_ptr<ShortcutModel> shortcuts_;
  std::unique_ptr<InputModel> input_;
  CanvasModel* canvas_ = nullptr;  // the page's, which outlives this
  RawTouchGestureDetectorRegion* touch_ = nullptr;
  SoftKeyboardField* softKeyboard_ = nullptr;
};

// The page's installInput step.
void installRemotePageInput(RemotePage& page);

}  // namespace veltrano::ui
