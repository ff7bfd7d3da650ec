// Controls the settings page shares with the session dialogs: the trackpad
// speed control, the custom image quality control and its settings block,
// the per-session default options with their read and write rules, and a
// debouncer that reports a value once it has stood still for a second.
// Threading: GUI thread only; time runs on the engine's clock.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ui/common/ui_clock.hpp"

namespace veltrano::ui {

class UiEngine;

inline constexpr int kDebounceMs = 1000;
inline constexpr int kMinTrackpadSpeed = 10, kMaxTrackpadSpeed = 1000;

// Reports the last fed value kDebounceMs after the last feed, unless it
// equals the last value reported (or the start value).
template <typename T>
class Debouncer {
 public:
  Debouncer(UiClock& clock, T start, std::function<void(T)> report)
      : clock_(clock), last_(std::move(start)), report_(std::move(report)) {}
  ~Debouncer() { cancel(); }
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;
  void feed(T value) {
    cancel();
    pending_ = std::move(value);
    timer_ = clock_.after(kDebounceMs, [this] {
      timer_ = 0;
      if (!pending_ || *pending_ == last_) return;
      last_ = *pending_;
      if (report_) report_(last_);
    });
  }

 private:
  void cancel() {
    if (timer_) clock_.cancel(timer_);
    timer_ = 0;
  }
  UiClock& clock_;
  T last_;
  std::optional<T> pending_;
  std::function<void(T)> report_;
  UiClock::TimerId timer_ = 0;
};

// The decimal text of an option's real number; a whole value keeps ".0".
QString realOptionText(double v);

class TrackpadSpeedWidget : public QWidget {
  Q_OBJECT
 public:
  struct Callbacks {
    std::function<void(int)> debounced;          // 1 s after a slider change or a submit
    std::function<void(const QString&)> onText;  // each edit and after each slider change
    std::function<void(const QString&)> onSubmit;
  };
  TrackpadSpeedWidget(UiEngine& engine, std::shared_ptr<int> value, Callbacks callbacks, QWidget* parent = nullptr);
  QSlider* slider() const { return slider_; }
  QLineEdit* field() const { return field_; }

 private:
  void apply(int v);
  std::shared_ptr<int> value_;
  Callbacks cb_;
  std::unique_ptr<Debouncer<int>> debouncer_;
  QSlider* slider_;
  QLineEdit* field_;
};

// The settings page's card: "trackpad-speed" read and stored as a user default.
TrackpadSpeedWidget* trackpadSpeedSetting(UiEngine& engine, QWidget* parent = nullptr);

class CustomImageQualityWidget : public QWidget {
  Q_OBJECT
 public:
  struct Spec {
    std::function<void(double)> onFps;      // none: the slider is disabled
    std::function<void(double)> onQuality;  // none: the slider is disabled
    bool showFps = true;
    bool allowMore = true;
    double initialFps = 30;
    double initialQuality = 50;
  };
  CustomImageQualityWidget(UiEngine& engine, Spec spec, QWidget* parent = nullptr);
  double quality() const { return quality_; }
  double fps() const { return fps_; }
  QSlider* qualitySlider() const { return qualitySlider_; }
  QSlider* fpsSlider() const { return fpsSlider_; }
  QCheckBox* more() const { return more_; }

 private:
  void setQualityRange();
  void showValues();
  double quality_, fps_;
  std::unique_ptr<Debouncer<double>> qualityDebounce_, fpsDebounce_;
  QSlider* qualitySlider_;
  QSlider* fpsSlider_ = nullptr;
  QLabel* qualityLabel_;
  QLabel* fpsLabel_ = nullptr;
  QCheckBox* more_ = nullptr;
};

// The settings page's block over "custom_image_quality" and "custom-fps".
CustomImageQualityWidget* customImageQualitySetting(UiEngine& engine, QWidget* parent = nullptr);

// The per-session default options: (label key, option key), in page order.
const std::vector<std::pair<QString, QString>>& otherDefaultSettings();
bool isOtherDefaultSettingReadOnly(UiEngine& engine, const QString& key);
QString getOtherDefaultSettingOption(UiEngine& engine, const QString& key);
void setOtherDefaultSettingOption(UiEngine& engine, const QString& key, const QString& value);

}  // namespace veltrano::ui
