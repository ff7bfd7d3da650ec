#include "ui/common/widgets/setting_widgets.hpp"

#include <QHBoxLayout>
#include <QIntValidator>
#include <QVBoxLayout>

#include <cmath>

#include "ui/common/options.hpp"

namespace veltrano::ui {
namespace {

std::optional<int> readInt(const QString& text) {
  bool ok = false;
  const int v = text.trimmed().toInt(&ok);
  return ok ? std::optional<int>(v) : std::nullopt;
}

std::optional<double> readReal(const QString& text) {
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  return ok && std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

QLabel* plain(const QString& text, const char* name, int px) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setObjectName(name);
  l->setStyleSheet(QString("font-size:%1px;").arg(px));
  return l;
}

}  // namespace

QString realOptionText(double v) {
  return v == std::floor(v) && std::abs(v) < 1e15 ? QString::number(v, 'f', 1) : QString::number(v, 'g', 15);
}

TrackpadSpeedWidget::TrackpadSpeedWidget(UiEngine& engine, std::shared_ptr<int> value, Callbacks callbacks,
                                         QWidget* parent)
    : QWidget(parent), value_(std::move(value)), cb_(std::move(callbacks)) {
  setObjectName("trackpadSpeed");
  if (cb_.debounced) debouncer_ = std::make_unique<Debouncer<int>>(*engine.clock, *value_, cb_.debounced);
  auto* row = new QHBoxLayout(this);
  slider_ = new QSlider(Qt::Horizontal);
  slider_->setObjectName("trackpadSlider");
  slider_->setRange(kMinTrackpadSpeed, kMaxTrackpadSpeed);
  slider_->setSingleStep(10);
  slider_->setPageStep(10);
  slider_->setValue(*value_);
  row->addWidget(slider_, 3);
  field_ = new QLineEdit(QString::number(*value_));
  field_->setObjectName("trackpadField");
  field_->setFixedWidth(56);
  field_->setAlignment(Qt::AlignCenter);
  field_->setStyleSheet("font-size:13px;");
  row->addWidget(field_);
  row->addWidget(plain("%", "percent", 15));
  connect(slider_, &QSlider::valueChanged, this, [this](int v) {
    if (v != *value_) apply(v);
  });
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& t) {
    if (cb_.onText) cb_.onText(t);
    if (auto v = readInt(t); v && *v >= kMinTrackpadSpeed && *v <= kMaxTrackpadSpeed) {
      *value_ = *v;
      const QSignalBlocker b(slider_);
      slider_->setValue(*v);
    }
  });
  connect(field_, &QLineEdit::returnPressed, this, [this] {
    const QString t = field_->text();
    if (cb_.onSubmit) {
      cb_.onSubmit(t);
      return;
    }
    if (auto v = readInt(t); v && !cb_.onText) apply(*v);
  });
}

void TrackpadSpeedWidget::apply(int v) {
  v = std::clamp(v, kMinTrackpadSpeed, kMaxTrackpadSpeed);
  *value_ = v;
  field_->setText(QString::number(v));
  {
    const QSignalBlocker b(slider_);
    slider_->setValue(v);
  }
  if (debouncer_) debouncer_->feed(v);
  if (cb_.onText) cb_.onText(field_->text());
}

TrackpadSpeedWidget* trackpadSpeedSetting(UiEngine& engine, QWidget* parent) {
  const auto stored = readInt(engine.core().main_get_user_default_option("trackpad-speed"));
  auto box = std::make_shared<int>(stored.value_or(100));
  UiEngine* e = &engine;
  return new TrackpadSpeedWidget(
      engine, box,
      {.debounced =
           [e](int v) { e->core().main_set_user_default_option("trackpad-speed", QString::number(v)); },
       .onText = {},
       .onSubmit = {}},
      parent);
}

CustomImageQualityWidget::CustomImageQualityWidget(UiEngine& engine, Spec spec, QWidget* parent) : QWidget(parent) {
  setObjectName("customImageQuality");
  const double maxQuality = spec.allowMore ? 2000 : 100;
  quality_ = spec.initialQuality < 10 || spec.initialQuality > maxQuality ? 50 : spec.initialQuality;
  fps_ = spec.initialFps < 5 || spec.initialFps > 120 ? 30 : spec.initialFps;
  if (spec.onQuality) qualityDebounce_ = std::make_unique<Debouncer<double>>(*engine.clock, quality_, spec.onQuality);
  if (spec.onFps) fpsDebounce_ = std::make_unique<Debouncer<double>>(*engine.clock, fps_, spec.onFps);
  auto* col = new QVBoxLayout(this);
  auto* qrow = new QHBoxLayout();
  qualitySlider_ = new QSlider(Qt::Horizontal);
  qualitySlider_->setObjectName("qualitySlider");
  qualitySlider_->setEnabled(static_cast<bool>(spec.onQuality));
  qrow->addWidget(qualitySlider_, 1);
  qualityLabel_ = plain({}, "qualityValue", 15);
  qrow->addWidget(qualityLabel_);
  qrow->addWidget(plain(translate(engine, "Bitrate"), "bitrate", 13));
  if (spec.allowMore) {
    more_ = new QCheckBox(translate(engine, "More"));
    more_->setObjectName("more");
    more_->setChecked(quality_ > 100);
    qrow->addWidget(more_);
    connect(more_, &QCheckBox::toggled, this, [this](bool on) {
      if (!on && quality_ > 100) quality_ = 100;
      setQualityRange();
      showValues();
      if (qualityDebounce_) qualityDebounce_->feed(quality_);
    });
  }
  col->addLayout(qrow);
  setQualityRange();
  connect(qualitySlider_, &QSlider::valueChanged, this, [this](int v) {
    if (v == static_cast<int>(std::round(quality_))) return;
    quality_ = v;
    showValues();
    if (qualityDebounce_) qualityDebounce_->feed(quality_);
  });
  if (spec.showFps) {
    auto* frow = new QHBoxLayout();
    fpsSlider_ = new QSlider(Qt::Horizontal);
    fpsSlider_->setObjectName("fpsSlider");
    fpsSlider_->setRange(5, 120);
    fpsSlider_->setSingleStep(5);
    fpsSlider_->setPageStep(5);
    fpsSlider_->setValue(static_cast<int>(std::round(fps_)));
    fpsSlider_->setEnabled(static_cast<bool>(spec.onFps));
    frow->addWidget(fpsSlider_, 1);
    fpsLabel_ = plain({}, "fpsValue", 15);
    frow->addWidget(fpsLabel_);
    frow->addWidget(plain(translate(engine, "FPS"), "fps", 13));
    col->addLayout(frow);
    connect(fpsSlider_, &QSlider::valueChanged, this, [this](int v) {
      fps_ = v;
      showValues();
      if (fpsDebounce_) fpsDebounce_->feed(fps_);
    });
  }
  showValues();
}

void CustomImageQualityWidget::setQualityRange() {
  const bool more = more_ && more_->isChecked();
  const QSignalBlocker b(qualitySlider_);
  qualitySlider_->setRange(10, more ? 2000 : 100);
  qualitySlider_->setSingleStep(more ? 10 : 5);
  qualitySlider_->setPageStep(more ? 10 : 5);
  qualitySlider_->setValue(static_cast<int>(std::round(quality_)));
}

void CustomImageQualityWidget::showValues() {
  qualityLabel_->setText(QString::number(std::lround(quality_)) + "%");
  if (fpsLabel_) fpsLabel_->setText(QString::number(std::lround(fps_)));
}

CustomImageQualityWidget* customImageQualitySetting(UiEngine& engine, QWidget* parent) {
  auto read = [&](const char* key, double fallback) {
    return readReal(engine.core().main_get_user_default_option(key)).value_or(fallback);
  };
  UiEngine* e = &engine;
  auto store = [e](const char* key) -> std::function<void(double)> {
    if (isOptionFixed(*e, key)) return {};
    return [e, key](double v) { e->core().main_set_user_default_option(key, realOptionText(v)); };
  };
  return new CustomImageQualityWidget(engine,
                                      {.onFps = store("custom-fps"),
                                       .onQuality = store("custom_image_quality"),
                                       .showFps = true,
                                       .allowMore = true,
                                       .initialFps = read("custom-fps", 30),
                                       .initialQuality = read("custom_image_quality", 50)},
                                      parent);
}

const std::vector<std::pair<QString, QString>>& otherDefaultSettings() {
  static const std::vector<std::pair<QString, QString>> table = {
      {"View Mode", "view_only"},
      {"show_monitors_tip", "show_monitors_toolbar"},
      {"Collapse toolbar", "collapse_toolbar"},
      {"Show remote cursor", "show_remote_cursor"},
      {"Follow remote cursor", "follow_remote_cursor"},
      {"Follow remote window focus", "follow_remote_window"},
      {"Zoom cursor", "zoom-cursor"},
      {"Show quality monitor", "show_quality_monitor"},
      {"Mute", "disable_audio"},
      {"Enable file copy and paste", "enable-file-copy-paste"},
      {"Disable clipboard", "disable_clipboard"},
      {"Lock after session end", "lock_after_session_end"},
      {"Privacy mode", "privacy_mode"},
      {"True color (4:4:4)", "i444"},
      {"Reverse mouse wheel", "reverse_mouse_wheel"},
      {"swap-left-right-mouse", "swap-left-right-mouse"},
      {"Show displays as individual windows", "displays_as_individual_windows"},
      {"Use all my displays for the remote session", "use_all_my_displays_for_the_remote_session"},
      {"Keep terminal sessions on disconnect", "terminal-persistent"},
      {"Allow terminal apps to copy to clipboard", "allow-terminal-clipboard-write"},
  };
  return table;
}

namespace {
constexpr const char* kLocalDefault = "allow-terminal-clipboard-write";
}

bool isOtherDefaultSettingReadOnly(UiEngine& engine, const QString& key) {
  if (isOptionFixed(engine, key)) return true;
  return key == kLocalDefault && engine.core().is_disable_settings();
}

QString getOtherDefaultSettingOption(UiEngine& engine, const QString& key) {
  return key == kLocalDefault ? engine.core().main_get_local_option(key) : engine.core().main_get_user_default_option(key);
}

void setOtherDefaultSettingOption(UiEngine& engine, const QString& key, const QString& value) {
  if (key == kLocalDefault) {
    engine.core().main_set_local_option(key, value == "Y" ? "Y" : "N");
  } else {
    engine.core().main_set_user_default_option(key, value);
  }
}

}  // namespace veltrano::ui
