#include "ui/desktop/widgets/remote_toolbar/toolbar_resolutions.hpp"

#include <QDebug>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <memory>

#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_buttons.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/session_calls.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {
namespace {

QString sizeText(ResolutionSize r) { return QStringLiteral("%1x%2").arg(r.width).arg(r.height); }

std::optional<ResolutionSize> localResolution(UiEngine& e) {
  const QString text = mainDisplay(e);
  if (text.isEmpty()) return std::nullopt;
  QJsonParseError err{};
  const QJsonObject o = QJsonDocument::fromJson(text.toUtf8(), &err).object();
  if (err.error != QJsonParseError::NoError) {
    qWarning().noquote() << "Failed to decode " + text + ", " + err.errorString();
    return std::nullopt;
  }
  if (!o.contains("w") || !o.contains("h")) return std::nullopt;
  return ResolutionSize{o.value("w").toInt(), o.value("h").toInt()};
}

struct CustomFields {
  QString width, height;
};

QLineEdit* digitsField(const QString& name, QString* store, QWidget* parent) {
  auto* f = new QLineEdit(*store, parent);
  f->setObjectName(name);
  f->setFixedWidth(42);
  f->setFrame(false);
  f->setTextMargins(3, 3, 3, 3);
  f->setMaxLength(kCustomResolutionDigits);
  f->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,4}"), f));
  QObject::connect(f, &QLineEdit::textChanged, f, [store](const QString& t) { *store = t; });
  return f;
}

}  // namespace

std::optional<ResolutionSize> currentResolutionSize(const FfiModel& m) {
  if (!m.rect) return std::nullopt;
  const double scale = m.pi.scaleOfDisplay(m.pi.currentDisplay);
  return ResolutionSize{static_cast<int>(m.rect->width() / scale), static_cast<int>(m.rect->height() / scale)};
}

void changeResolution(const ToolbarSession& s, ResolutionSize size, std::function<void()> fitWindow) {
  FfiModel& m = s.model;
  if (m.pi.currentDisplay == -1) return;
  QPointer<FfiModel> mp(&m);
  UiEngine* e = &s.engine;
  m.calls().changeResolution(m.pi.currentDisplay, size.width, size.height, [e, mp, size, fitWindow] {
    e->clock->after(kResolutionRefitMs, [mp, size, fitWindow] {
      if (!mp || !mp->rect || !fitWindow) return;
      if (static_cast<int>(mp->rect->width()) == size.width && static_cast<int>(mp->rect->height()) == size.height)
        fitWindow();
    });
  });
}

std::optional<MenuEntry> resolutionsMenu(const ToolbarSession& sIn, const std::function<void()>& dismiss,
                                         std::function<void()> fitWindow) {
  const ToolbarSession s = sIn;
  FfiModel& m = s.model;
  const PeerInfo& pi = m.pi;
  const std::optional<Display> display = pi.tryGetDisplayIfNotAllDisplay();
  if (!m.keyboard() || pi.currentDisplay == -1 || !display) return std::nullopt;
  const bool isVirtual = display->originalWidth == 0 && display->originalHeight == 0;
  if (!isVirtual && pi.resolutions.size() <= 1) return std::nullopt;
  UiEngine& e = s.engine;
  const std::optional<ResolutionSize> current = currentResolutionSize(m);
  const ResolutionSize cur = current.value_or(ResolutionSize{});
  const bool originalKnown = display->originalWidth != -1 && display->originalHeight != -1;
  const bool showOriginal = originalKnown && !display->isOriginalResolution();
  const std::optional<ResolutionSize> local = localResolution(e);
  std::optional<ResolutionSize> bestFit;
  if (local) {
    if (isVirtual) {
      bestFit = local;
    } else {
      for (const Resolution& r : pi.resolutions)
        if (r.width == local->width && r.height == local->height) bestFit = ResolutionSize{r.width, r.height};
    }
  }
  const bool showFitLocal = local && bestFit && !(*bestFit == cur);
  const QString peer = s.peerId;
  const int index = pi.currentDisplay;
  const std::optional<QString> remembered = e.stateGlobal().getLastResolutionGroupValue(peer, index);
  const QString group = remembered && *remembered == "custom" ? QStringLiteral("custom") : sizeText(cur);

  MenuEntry menu;
  menu.kind = MenuEntry::Kind::subMenu;
  menu.text = translate(e, "Resolution");
  auto change = [s, fitWindow](ResolutionSize r) { changeResolution(s, r, fitWindow); };
  const ResolutionSize original{display->originalWidth, display->originalHeight};
  const bool originalListed =
      std::any_of(pi.resolutions.begin(), pi.resolutions.end(),
                  [&](const Resolution& r) { return r.width == original.width && r.height == original.height; });
  if (originalListed && showOriginal)
    menu.entries.push_back(menuButton(translate(e, "resolution_original_tip") + " " + sizeText(original),
                                      [change, original] { change(original); }, dismiss));
  if (showFitLocal)
    menu.entries.push_back(menuButton(translate(e, "resolution_fit_local_tip") + " " + sizeText(local.value_or(ResolutionSize{})),
                                      [change, bestFit] { change(*bestFit); }, dismiss));
  auto fields = std::make_shared<CustomFields>();
  if (current) {
    fields->width = QString::number(cur.width);
    fields->height = QString::number(cur.height);
  }
  // Every radio entry: remember the choice, then ask unless it is the size shown.
  UiEngine* ep = &e;
  auto chosen = [s, ep, peer, index, fields, change](const QString& value) {
    if (s.model.pi.currentDisplay == -1) return;
    ep->stateGlobal().setLastResolutionGroupValue(peer, index, value);
    bool okW = false, okH = false;
    ResolutionSize r;
    if (value == "custom") {
      r = {fields->width.toInt(&okW), fields->height.toInt(&okH)};
    } else {
      const QStringList parts = value.split('x');
      if (parts.size() != 2) return;
      r = {parts[0].toInt(&okW), parts[1].toInt(&okH)};
    }
    if (!okW || !okH) return;
    if (const auto now = currentResolutionSize(s.model); now && *now == r) return;
    change(r);
  };
  if (isVirtual) {
    menu.entries.push_back(rdoMenuButton(translate(e, "resolution_custom_tip"), group == "custom",
                                         [chosen] { chosen("custom"); }, true, dismiss));
    MenuEntry row;
    row.kind = MenuEntry::Kind::widget;
    row.widget = [fields](QWidget* parent) -> QWidget* {
      auto* w = new QWidget(parent);
      w->setObjectName("customResolution");
      auto* l = new QHBoxLayout(w);
      l->setContentsMargins(16, 0, 16, 0);
      l->addWidget(digitsField("customWidth", &fields->width, w));
      auto* x = new QLabel(" x ", w);
      x->setTextFormat(Qt::PlainText);
      l->addWidget(x);
      l->addWidget(digitsField("customHeight", &fields->height, w));
      return w;
    };
    menu.entries.push_back(std::move(row));
  }
  if (showOriginal || showFitLocal || isVirtual) {
    MenuEntry d;
    d.kind = MenuEntry::Kind::divider;
    menu.entries.push_back(d);
  }
  for (const Resolution& r : pi.resolutions) {
    const QString v = sizeText({r.width, r.height});
    menu.entries.push_back(rdoMenuButton(v, group == v, [chosen, v] { chosen(v); }, true, dismiss));
  }
  return menu;
}

}  // namespace veltrano::ui
