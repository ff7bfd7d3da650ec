// The builders of the settings page's tabs: a titled card, a check box bound
// to one option (written, then read back), a radio row, a drop-down over
// stored keys and shown texts, and the unlock card of a locked tab.
// Threading: GUI thread only.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QRadioButton>
#include <QWidget>
#include <functional>
#include <optional>

class QVBoxLayout;

namespace veltrano::ui {

class UiEngine;

struct OptionCheckBoxArgs {
  bool reverse = false;
  bool enabled = true;
  bool isServer = true;  // the core store; false: the local one
  std::function<void(bool storedValue)> update;
  std::optional<bool> fakeValue;
  std::function<bool(const QString& key)> getter;
  std::function<void(const QString& key, bool value)> setter;
  QWidget* trailing = nullptr;
};

// One check box over an option key; its object name is the option key.
class OptionCheckBox : public QWidget {
  Q_OBJECT
 public:
  OptionCheckBox(UiEngine& engine, const QString& label, const QString& key, OptionCheckBoxArgs args = {},
                 QWidget* parent = nullptr);
  QCheckBox* box() const { return box_; }
  QLabel* label() const { return label_; }
  bool interactive() const { return interactive_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  bool read();
  void change(bool shown);
  UiEngine& engine_;
  QString key_;
  OptionCheckBoxArgs args_;
  QCheckBox* box_;
  QLabel* label_;
  bool interactive_ = false;
};

// A small help icon whose translated tip shows above it after a 250 ms
// hover (or at once on a tap) and goes after 6 s or when the pointer leaves.
class InfoTooltipIcon : public QLabel {
  Q_OBJECT
 public:
  static constexpr int kHoverMs = 250;
  static constexpr int kShowMs = 6000;
  InfoTooltipIcon(UiEngine& engine, const QString& tipKey, QWidget* parent = nullptr);
  ~InfoTooltipIcon() override;
  // The shown tip; null while hidden.
  QLabel* tip() const { return tip_; }

 protected:
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void showTip();
  void hideTip();
  void cancelTimers();
  UiEngine& engine_;
  QString text_;
  QPointer<QLabel> tip_;
  quint64 hoverTimer_ = 0, hideTimer_ = 0;
};

// A drop-down over stored keys and shown texts; onChanged gets the key.
class SettingsComboBox : public QComboBox {
  Q_OBJECT
 public:
  SettingsComboBox(QStringList keys, QStringList values, const QString& initialKey,
                   std::function<void(const QString& key)> onChanged, bool enabled = true, QWidget* parent = nullptr);

 private:
  QStringList keys_, values_;
  QString shown_;
};

// A radio row: checked when groupValue equals value; without onChanged it is disabled.
QRadioButton* settingsRadio(UiEngine& engine, const QString& label, const QString& value, const QString& groupValue,
                            std::function<void(const QString& value)> onChanged);

// A titled card; children go into its layout.
QWidget* settingsCard(UiEngine& engine, const QString& title, QVBoxLayout** body);

// The unlock button of a locked tab: the PIN dialog when a PIN is set and not
// disabled, else the administrator check; unlock runs only on success.
QWidget* settingsLock(UiEngine& engine, const QString& label, std::function<void()> unlock);

}  // namespace veltrano::ui
