#include "ui/common/widgets/two_factor_dialogs.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "ui/common/core_bridge.hpp"
#include "ui/common/dialog_fields.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/foreign_text.hpp"
#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"

namespace veltrano::ui {
namespace {

using QrPtr = std::unique_ptr<QRcode, decltype(&QRcode_free)>;

// An otpauth link is a few hundred bytes; a longer text is not one.
constexpr qsizetype kMaxQrBytes = 1024;
constexpr int kQrMargin = 4;

QLabel* plain(const QString& text, const char* name = nullptr, int px = 0) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  if (name) l->setObjectName(name);
  if (px) l->setStyleSheet(QString("font-size:%1px;").arg(px));
  return l;
}

QLabel* selectable(const QString& text, const char* name) {
  auto* l = plain(text, name, 12);
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

void toastError(UiEngine& e, const QString& text) { showToast(e, e.window(), text); }

QJsonArray idArray(const QByteArray& id) {
  QJsonArray a;
  for (char c : id) a.append(static_cast<int>(static_cast<unsigned char>(c)));
  return a;
}

QString idsJson(const std::vector<QByteArray>& ids) {
  QJsonArray all;
  for (const auto& id : ids) all.append(idArray(id));
  return QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Compact));
}

}  // namespace

QrCodeView::QrCodeView(const QString& text, int side, QWidget* parent) : QWidget(parent) {
  setObjectName("qrCode");
  setFixedSize(side, side);
  const QByteArray utf8 = text.toUtf8();
  if (utf8.isEmpty() || utf8.size() > kMaxQrBytes) return;
  QrPtr code(QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_L), &QRcode_free);
  if (!code) return;
  modules_ = QImage(code->width, code->width, QImage::Format_Mono);
  modules_.fill(0);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if (code->data[y * code->width + x] & 1) modules_.setPixel(x, y, 1);
    }
  }
}

void QrCodeView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  if (modules_.isNull()) return;
  const int n = modules_.width() + 2 * kQrMargin;
  // Module edges on whole pixels, so every module is solid.
  auto edge = [&](int i, int side) { return static_cast<int>(std::floor(static_cast<double>(i) * side / n)); };
  for (int y = 0; y < modules_.height(); ++y) {
    for (int x = 0; x < modules_.width(); ++x) {
      if (!modules_.pixelIndex(x, y)) continue;
      const int x0 = edge(x + kQrMargin, width()), x1 = edge(x + kQrMargin + 1, width());
      const int y0 = edge(y + kQrMargin, height()), y1 = edge(y + kQrMargin + 1, height());
      p.fillRect(x0, y0, x1 - x0, y1 - y0, Qt::black);
    }
  }
}

Result<TrustedDevice> TrustedDevice::fromJson(const QVariantMap& m) {
  auto need = [&](const char* key, QMetaType::Type type) -> Status {
    auto it = m.find(key);
    if (it == m.end()) return make_error(std::string("missing ") + key);
    if (it->typeId() != type && !(type == QMetaType::LongLong && it->typeId() == QMetaType::Double))
      return make_error(std::string("mistyped ") + key);
    return ok_status();
  };
  for (auto [k, t] : {std::pair{"record_id", QMetaType::QVariantList}, std::pair{"time", QMetaType::LongLong},
                      std::pair{"expires_at", QMetaType::LongLong}, std::pair{"id", QMetaType::QString},
                      std::pair{"name", QMetaType::QString}, std::pair{"platform", QMetaType::QString}}) {
    KMR_TRY(need(k, t));
  }
  TrustedDevice d;
  for (const QVariant& b : m.value("record_id").toList()) {
    bool ok = false;
    const int v = b.toInt(&ok);
    if (!ok || v < 0 || v > 255 || b.typeId() == QMetaType::QString) return make_error("mistyped record_id");
    d.recordId.append(static_cast<char>(v));
  }
  d.time = m.value("time").toLongLong();
  d.expiresAt = m.value("expires_at").toLongLong();
  d.id = m.value("id").toString();
  d.name = m.value("name").toString();
  d.platform = m.value("platform").toString();
  return d;
}

Result<std::vector<TrustedDevice>> TrustedDevice::parseList(const QString& text) {
  if (text.size() > kMaxTrustedDevicesText) return make_error("The trusted-device list is too long");
  QJsonParseError err;
  const auto doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  if (!doc.isObject() || !doc.object().value("devices").isArray())
    return make_error("Invalid trusted-device list");
  const QJsonArray devices = doc.object().value("devices").toArray();
  if (devices.size() > kMaxTrustedDevices) return make_error("The trusted-device list is too long");
  std::vector<TrustedDevice> out;
  for (const auto& v : devices) {
    if (!v.isObject()) return make_error("Invalid trusted device");
    KMR_TRY_ASSIGN(auto d, fromJson(v.toObject().toVariantMap()));
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.time > b.time; });
  return out;
}

QString TrustedDevice::daysRemaining(qint64 nowMs) const {
  if (expiresAt == 0) return "Forever";
  const qint64 remaining = expiresAt - nowMs;
  if (remaining < 0) return "0";
  return QString::number(std::llround(static_cast<double>(remaining) / 86400000.0));
}

void commonConfirmDialog(UiEngine& engine, OverlayDialogManager& dialogs, const QString& content,
                         std::function<void()> onSubmit) {
  UiEngine* e = &engine;
  (void)dialogs.show([e, content, onSubmit](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* text = plain(content, "confirmText", 15);
    auto ok = [d, onSubmit] {
      d->close(QVariant(true));
      if (onSubmit) onSubmit();
    };
    CustomAlertDialogSpec spec;
    spec.content = text;
    spec.actions = {dialogButton(*e, "Cancel", [d] { d->close(); }, {.icon = {}, .isOutline = true}),
                    dialogButton(*e, "OK", ok)};
    spec.onSubmit = ok;
    spec.onCancel = [d] { d->close(); };
    return new CustomAlertDialog(std::move(spec));
  });
}

void change2fa(UiEngine& engine, OverlayDialogManager& dialogs, std::function<void()> callback) {
  UiEngine* e = &engine;
  if (engine.core().main_has_valid_2fa_sync()) {
    engine.core().main_set_option_checked("2fa", "", [e, callback](const Checked<void>& stored) {
      if (!stored.ok()) return toastError(*e, stored.error);
      if (callback) callback();
    });
    return;
  }
  OverlayDialogManager* dm = &dialogs;
  engine.core().main_generate2fa([e, dm, callback](const QString& v) {
    const QString link = v;
    const auto m = QRegularExpression("secret=([^&]+)").match(link);
    const QString secret = m.hasMatch() ? m.captured(1) : QString();
    (void)dm->show([e, link, secret, callback](Dialog& dialog) -> QWidget* {
      Dialog* d = &dialog;
      auto* content = new QWidget();
      content->setObjectName("enable2fa");
      auto* col = new QVBoxLayout(content);
      col->addWidget(selectable(translate(*e, "enable-2fa-desc"), "desc"));
      col->addSpacing(12);
      col->addWidget(new QrCodeView(link), 0, Qt::AlignHCenter);
      col->addSpacing(6);
      col->addWidget(selectable(secret, "secret"));
      col->addSpacing(12);
      QPointer<QWidget> alive = content;
      auto field = std::make_shared<QPointer<Dialog2FaField>>();
      auto ok = std::make_shared<QPointer<QPushButton>>();
      // One verification per code: the sixth digit and OK never both send it.
      auto sent = std::make_shared<QString>();
      auto verify = [e, d, alive, field, sent, callback] {
        if (!*field) return;
        const QString code = (*field)->text().trimmed();
        if (code == *sent) return;
        *sent = code;
        e->core().main_verify2fa(code, [e, d, alive, field, callback](bool r) {
          if (!alive) return;
          if (r) {
            if (callback) callback();
            d->close(QVariant(true));
            return;
          }
          if (*field) (*field)->setErrorText(translate(*e, "wrong-2fa-code"));
        });
      };
      auto* f = new Dialog2FaField(
          *e, translate(*e, "Verification code"),
          [field, ok, sent] {
            if (*field && (*field)->text() != *sent) sent->clear();
            if (*ok && *field) (*ok)->setEnabled((*field)->isReady());
          },
          verify);
      *field = f;
      col->addWidget(f);
      auto* okButton = dialogButton(*e, "OK", verify);
      okButton->setEnabled(false);
      *ok = okButton;
      CustomAlertDialogSpec spec;
      spec.title = plain(translate(*e, "enable-2fa-title"));
      spec.content = content;
      spec.actions = {dialogButton(*e, "Cancel", [d] { d->close(); }, {.icon = {}, .isOutline = true}), okButton};
      spec.onCancel = [d] { d->close(); };
      return new CustomAlertDialog(std::move(spec));
    });
  });
}

void changeBot(UiEngine& engine, OverlayDialogManager& dialogs, std::function<void()> callback) {
  UiEngine* e = &engine;
  if (engine.core().main_has_valid_bot_sync()) {
    engine.core().main_set_option("bot", "", [callback] {
      if (callback) callback();
    });
    return;
  }
  (void)dialogs.show([e, callback](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->addWidget(selectable(translate(*e, "enable-bot-desc"), "desc"));
    col->addSpacing(12);
    auto* token = new QLineEdit();
    token->setObjectName("token");
    token->setPlaceholderText(translate(*e, "Token"));
    focusWhenShown(token);
    col->addWidget(token);
    auto* message = plain({}, "message");
    message->setStyleSheet("color:#F44336;");
    message->hide();
    col->addWidget(message);
    auto* progress = new QProgressBar();
    progress->setObjectName("progress");
    progress->setRange(0, 0);
    progress->hide();
    auto* ok = dialogButton(*e, "OK", {});
    QPointer<QWidget> alive = content;
    QObject::connect(ok, &QPushButton::clicked, content, [e, d, token, message, progress, ok, alive, callback] {
      const QString t = token->text().trimmed();
      if (t.isEmpty() || progress->isVisible()) return;
      progress->show();
      ok->hide();
      message->hide();
      e->core().main_verify_bot(t, [e, d, message, progress, ok, alive, callback](const QString& r) {
        if (!alive) return;
        const QString answer = r;
        if (answer.isEmpty()) {
          if (callback) callback();
          d->close(QVariant(true));
          return;
        }
        message->setText(translate(*e, answer));
        message->show();
        progress->hide();
        ok->show();
      });
    });
    ok->setEnabled(true);
    CustomAlertDialogSpec spec;
    spec.title = plain(translate(*e, "Telegram bot"));
    spec.content = content;
    spec.actions = {dialogButton(*e, "Cancel", [d] { d->close(); }, {.icon = {}, .isOutline = true}), progress, ok};
    spec.onCancel = [d] { d->close(); };
    return new CustomAlertDialog(std::move(spec));
  });
}

namespace {

// The open list's state: the devices and the selected record ids.
struct TrustedList {
  std::vector<TrustedDevice> devices;
  std::set<QByteArray> selected;
  std::function<void()> refresh;
};

// A failed call toasts the core's text; `done` runs only after success.
template <class T>
std::function<void(const Checked<T>&)> orToast(UiEngine& e, std::function<void(const Checked<T>&)> done) {
  return [&e, done = std::move(done)](const Checked<T>& r) {
    if (!r.ok()) return toastError(e, r.error);
    if (done) done(r);
  };
}

void loadTrusted(UiEngine& e, std::function<void(std::vector<TrustedDevice>)> done) {
  e.core().main_get_trusted_devices_checked(orToast<QString>(e, [&e, done](const Checked<QString>& r) {
    auto list = TrustedDevice::parseList(r.value);
    if (!list) {
      toastError(e, QString::fromStdString(list.error()));
      return;
    }
    done(std::move(*list));
  }));
}

QWidget* trustedDevicesTable(UiEngine& e, std::shared_ptr<TrustedList> st, QWidget* host) {
  auto* box = new QWidget(host);
  auto* col = new QVBoxLayout(box);
  auto* all = new QCheckBox();
  all->setObjectName("selectAll");
  auto* table = new QTableWidget(0, 5);
  table->setObjectName("devices");
  table->setHorizontalHeaderLabels({"", translate(e, "Platform"), translate(e, "ID"), translate(e, "Username"),
                                    translate(e, "Days remaining")});
  table->verticalHeader()->hide();
  // Every column within the dialog's width: no column hides behind a scroll bar.
  col->setContentsMargins(0, 0, 0, 0);
  table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  for (int c : {0, 4}) table->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  col->addWidget(all);
  col->addWidget(table);
  QPointer<QTableWidget> pt = table;
  QPointer<QCheckBox> pa = all;
  UiEngine* pe = &e;
  // The ID, user name and platform are what each peer said of itself.
  auto cell = [](const QString& t) {
    auto* item = new QTableWidgetItem(foreignText(t));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
  };
  std::function<void()> refresh = [pe, st, pt, pa, cell] {
    if (!pt || !pa) return;
    {
      const QSignalBlocker b(pa);
      pa->setChecked(!st->selected.empty() && st->selected.size() == st->devices.size());
    }
    pt->setRowCount(static_cast<int>(st->devices.size()));
    for (int r = 0; r < static_cast<int>(st->devices.size()); ++r) {
      const TrustedDevice& dev = st->devices[r];
      auto* check = new QCheckBox();
      check->setObjectName(QString("select%1").arg(r));
      check->setChecked(st->selected.count(dev.recordId) > 0);
      const QByteArray rid = dev.recordId;
      QObject::connect(check, &QCheckBox::toggled, pt, [st, rid](bool on) {
        st->selected.erase(rid);
        if (on) st->selected.insert(rid);
        if (st->refresh) QMetaObject::invokeMethod(QCoreApplication::instance(), st->refresh, Qt::QueuedConnection);
      });
      pt->setCellWidget(r, 0, check);
      pt->setItem(r, 1, cell(dev.platform));
      pt->setItem(r, 2, cell(dev.id));
      pt->setItem(r, 3, cell(dev.name));
      const QString days = dev.daysRemaining(pe->clock->nowMs());
      auto* daysBox = new QWidget();
      auto* h = new QHBoxLayout(daysBox);
      h->setContentsMargins(0, 0, 0, 0);
      auto* dl = plain(dev.expiresAt == 0 ? translate(*pe, days) : days, "days");
      h->addWidget(dl);
      if (dev.expiresAt != 0) {
        auto* renew = new QToolButton();
        renew->setObjectName("renew");
        renew->setIcon(QIcon::fromTheme("view-refresh"));
        renew->setText(QStringLiteral("\u27f3"));  // shown when the desktop has no icon theme
        renew->setToolTip(translate(*pe, "Renew trust"));
        QObject::connect(renew, &QToolButton::clicked, pt, [pe, st, rid] {
          const QString json = idsJson({rid});
          pe->core().main_renew_trusted_devices_checked(json, orToast<void>(*pe, [pe, st](const Checked<void>&) {
            loadTrusted(*pe, [st](std::vector<TrustedDevice> list) {
              st->selected.clear();
              st->devices = std::move(list);
              if (st->refresh) st->refresh();
            });
          }));
        });
        h->addWidget(renew);
      }
      pt->setCellWidget(r, 4, daysBox);
    }
  };
  QObject::connect(all, &QCheckBox::toggled, table, [st](bool on) {
    st->selected.clear();
    if (on)
      for (const auto& d : st->devices) st->selected.insert(d.recordId);
    if (st->refresh) st->refresh();
  });
  st->refresh = refresh;
  refresh();
  return box;
}

}  // namespace

void manageTrustedDeviceDialog(UiEngine& engine, OverlayDialogManager& dialogs) {
  UiEngine* e = &engine;
  OverlayDialogManager* dm = &dialogs;
  loadTrusted(engine, [e, dm](std::vector<TrustedDevice> list) {
    auto st = std::make_shared<TrustedList>();
    st->devices = std::move(list);
    (void)dm->show([e, dm, st](Dialog& dialog) -> QWidget* {
      Dialog* d = &dialog;
      auto* content = new QWidget();
      content->setMinimumWidth(kDialogMaxWidth - 48);
      auto* col = new QVBoxLayout(content);
      col->setContentsMargins(0, 0, 0, 0);
      QWidget* table = trustedDevicesTable(*e, st, content);
      col->addWidget(table);
      col->addSpacing(12);
      auto* del = dialogButton(*e, "Delete", [e, dm, st] {
        commonConfirmDialog(*e, *dm, translate(*e, "Confirm Delete") + "?", [e, st] {
          if (st->selected.empty()) return;
          auto finish = [st] {
            st->selected.clear();
            if (st->refresh) st->refresh();
          };
          if (st->selected.size() == st->devices.size()) {
            e->core().main_clear_trusted_devices_checked(orToast<void>(*e, [st, finish](const Checked<void>&) {
              st->devices.clear();
              finish();
            }));
            return;
          }
          const std::vector<QByteArray> ids(st->selected.begin(), st->selected.end());
          e->core().main_remove_trusted_devices_checked(idsJson(ids), orToast<void>(*e, [st, finish](const Checked<void>&) {
            std::erase_if(st->devices, [&](const TrustedDevice& dev) { return st->selected.count(dev.recordId) > 0; });
            finish();
          }));
        });
      });
      QPointer<QPushButton> pd = del;
      auto tableRefresh = st->refresh;
      st->refresh = [tableRefresh, pd, st] {
        if (tableRefresh) tableRefresh();
        if (pd) pd->setEnabled(!st->selected.empty());
      };
      st->refresh();
      // The refresh holds the state it refreshes; the closed dialog breaks that loop.
      QObject::connect(content, &QObject::destroyed, [st] { st->refresh = {}; });
      CustomAlertDialogSpec spec;
      spec.title = plain(translate(*e, "Manage trusted devices"));
      spec.content = content;
      spec.actions = {del, dialogButton(*e, "Close", [d] { d->close(); }, {.icon = {}, .isOutline = true})};
      spec.onCancel = [d] { d->close(); };
      return new CustomAlertDialog(std::move(spec));
    });
  });
}

QWidget* trustedDeviceExpiration(UiEngine& engine, bool enabled, std::function<void()> onChanged, bool showLabel) {
  static const char* const kKey = "trusted-device-expiration-days";
  const QStringList keys = {"1", "7", "30", "90", "0"};
  const QString stored = engine.core().main_get_option_sync(kKey);
  auto* row = new QWidget();
  row->setObjectName("trustedDeviceExpiration");
  auto* h = new QHBoxLayout(row);
  h->setSpacing(12);
  if (showLabel) h->addWidget(plain(translate(engine, "Trust duration (days)")));
  auto* combo = new QComboBox();
  combo->setObjectName("expirationDays");
  combo->setFixedSize(140, 36);
  for (const QString& k : keys) combo->addItem(k == "0" ? translate(engine, "Forever") : k, k);
  combo->setCurrentIndex(keys.indexOf(keys.contains(stored) ? stored : QString("90")));
  combo->setEnabled(enabled && !isOptionFixed(engine, kKey));
  h->addWidget(combo);
  h->addStretch(1);
  UiEngine* e = &engine;
  QObject::connect(combo, &QComboBox::activated, combo, [e, combo, onChanged](int i) {
    e->core().main_set_option_checked(kKey, combo->itemData(i).toString(), [e, onChanged](const Checked<void>& r) {
      if (!r.ok()) toastError(*e, r.error);
      if (onChanged) onChanged();
    });
  });
  return row;
}

}  // namespace veltrano::ui
