// The Display tab's default-session cards: view and scroll style, image
// quality, codec, trackpad speed and keyboard mode, all user defaults.
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVBoxLayout>
#include <cmath>

#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/widgets/setting_widgets.hpp"
#include "ui/desktop/pages/desktop_setting_page.hpp"
#include "ui/desktop/pages/setting_controls.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_buttons.hpp"
#include "ui/models/settings_model.hpp"

namespace veltrano::ui {

namespace {

QString userDefault(UiEngine& engine, const QString& key) {
  return SettingsModel(engine).userDefault(key);
}

// Stores, then rebuilds once the core has it.
std::function<void(const QString&)> storeThenRebuild(UiEngine& engine, const QString& key, std::function<void()> rebuild) {
  // An empty function marks the option as fixed; settingsRadio and SettingsComboBox disable
  // themselves when they get one.
  if (isOptionFixed(engine, key)) return {};
  UiEngine* e = &engine;
  return [e, key, rebuild](const QString& v) {
    // The rebuild waits for the write's completion callback, so the new controls read the new
    // value and not the old one.
    SettingsModel(*e).setUserDefault(key, v, [rebuild] { rebuild(); });
  };
}

// Reads the text as a real number and rounds it: " 42 " gives 42 and "99.6" gives 100. Empty text,
// other text and "nan" or "inf" give the fallback.
int intOr(const QString& text, int fallback) {
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  return ok && std::isfinite(v) ? static_cast<int>(std::lround(v)) : fallback;
}

}  // namespace

// True when at least one listed source has a first element other than "Input source 2". So
// [["Input source 2","a"]] gives false, and adding ["Input source 1","b"] to it gives true. Empty
// text, a parse error or anything but an array gives false; entries that aren't arrays are
// skipped.
bool shouldShowKeyboardModeSetting(UiEngine& engine) {
  const QString text = SettingsModel(engine).inputSources();
  if (text.isEmpty()) return false;
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError) {
    qDebug().noquote() << "Failed to decode supported input sources: " + err.errorString();
    return false;
  }
  if (!doc.isArray()) return false;
  for (const QJsonValue& v : doc.array()) {
    const QJsonArray item = v.toArray();
    if (!item.isEmpty() && item[0].toString() != QLatin1String("Input source 2")) return true;
  }
  return false;
}

// Appends the cards in the order they are shown. Values are read while building, so the parts that
// depend on another choice appear or go at the rebuild after that choice was stored.
void addDisplayDefaultCards(UiEngine& engine, QVBoxLayout* col, std::function<void()> rebuild) {
  struct Row {
    const char* label;
    const char* value;
  };
  // Returns the card's layout together with the stored value, so that a caller can add a further
  // control under the radios for one particular value. A stored value that matches no row leaves
  // all radios unchecked.
  auto radioCard = [&](const QString& title, const QString& key, const std::vector<Row>& rows) {
    QVBoxLayout* body = nullptr;
    col->addWidget(settingsCard(engine, title, &body));
    const QString current = userDefault(engine, key);
    auto choose = storeThenRebuild(engine, key, rebuild);
    for (const Row& r : rows) body->addWidget(settingsRadio(engine, r.label, r.value, current, choose));
    return std::make_pair(body, current);
  };

  radioCard("Default View Style", "view_style", {{"Scale original", "original"}, {"Scale adaptive", "adaptive"}});

  auto [scroll, scrollStyle] = radioCard("Default Scroll Style", "scroll_style",
                                         {{"ScrollAuto", "scrollauto"}, {"Scrollbar", "scrollbar"}, {"ScrollEdge", "scrolledge"}});
  if (scrollStyle == QLatin1String("scrolledge")) {
    const QString key = QStringLiteral("edge-scroll-edge-thickness");
    auto store = storeThenRebuild(engine, key, rebuild);
    std::function<void(double)> onChanged;
    // The wrapper is made only around a real store. Wrapped without the test, an empty one would
    // still make onChanged look usable: the control would be enabled, and a change would call an
    // empty function, which throws.
    if (store) onChanged = [store](double v) { store(QString::number(std::lround(v))); };
    // 100 is used when no readable thickness is stored.
    auto* edge = new EdgeThicknessControl(intOr(userDefault(engine, key), 100), onChanged);
    edge->setEnabled(static_cast<bool>(onChanged));
    scroll->addWidget(edge);
  }

  auto [quality, qualityValue] = radioCard(
      "Default Image Quality", "image_quality",
      {{"Good image quality", "best"}, {"Balanced", "balanced"}, {"Optimize reaction time", "low"}, {"Custom", "custom"}});
  if (qualityValue == QLatin1String("custom")) quality->addWidget(customImageQualitySetting(engine));

  // These four are offered on each machine; the two below are added only when the core reports
  // them. A failed parse, empty text included, leaves just these four.
  std::vector<Row> codecs{{"Auto", "auto"}, {"VP8", "vp8"}, {"VP9", "vp9"}, {"AV1", "av1"}};
  QJsonParseError err{};
  const QJsonDocument hw =
      QJsonDocument::fromJson(SettingsModel(engine).hardwareDecodings().toUtf8(), &err);
  if (err.error != QJsonParseError::NoError) {
    qDebug().noquote() << "failed to parse supported hwdecodings, err=" + err.errorString();
  } else {
    // Only a JSON true counts: a missing key, or the string "true", converts to false.
    if (hw.object().value("h264").toBool()) codecs.push_back({"H264", "h264"});
    if (hw.object().value("h265").toBool()) codecs.push_back({"H265", "h265"});
  }
  radioCard("Default Codec", "codec-preference", codecs);

  QVBoxLayout* trackpad = nullptr;
  col->addWidget(settingsCard(engine, "Default trackpad speed", &trackpad));
  trackpad->addWidget(trackpadSpeedSetting(engine));

  if (shouldShowKeyboardModeSetting(engine)) {
    QVBoxLayout* body = nullptr;
    col->addWidget(settingsCard(engine, "Keyboard mode", &body));
    // A fixed option gives an empty function here, which disables the box. A stored mode outside
    // the three keys shows as Map mode until the user picks another entry.
    auto choose = storeThenRebuild(engine, "keyboard_mode", rebuild);
    auto* box = new SettingsComboBox(
        {"map", "translate", "legacy"},
        {translate(engine, "Map mode"), translate(engine, "Translate mode"), translate(engine, "Legacy mode")},
        userDefault(engine, "keyboard_mode"), choose);
    box->setObjectName("keyboardMode");
    body->addWidget(box);
  }
}

}  // namespace veltrano::ui
