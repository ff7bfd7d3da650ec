#include "ui/common/msgbox.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QUuid>
#include <QVBoxLayout>

#include "ui/common/foreign_text.hpp"
#include "ui/common/options.hpp"
#include "ui/common/core_bridge.hpp"

namespace veltrano::ui {
namespace {

// The type icon, drawn by us: 50 points in the type's colour.
class MsgBoxIcon final : public QWidget {
 public:
  MsgBoxIcon(QString name, QColor color) : name_(std::move(name)), color_(color) {
    setObjectName("msgboxIcon");
    setProperty("icon", name_);
    setFixedSize(50, 50);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color_, 4);
    p.setPen(pen);
    const QRectF r(4, 4, 42, 42);
    if (name_ == "cancel") {
      p.drawEllipse(r);
      p.drawLine(QPointF(17, 17), QPointF(33, 33));
      p.drawLine(QPointF(33, 17), QPointF(17, 33));
    } else if (name_ == "check") {
      p.drawEllipse(r);
      p.drawPolyline(QPolygonF({QPointF(15, 25), QPointF(22, 32), QPointF(35, 18)}));
    } else if (name_ == "hourglass") {
      p.drawPolygon(QPolygonF({QPointF(12, 6), QPointF(38, 6), QPointF(12, 44), QPointF(38, 44)}));
    } else if (name_ == "shield") {
      QPainterPath path;
      path.moveTo(25, 4);
      path.lineTo(44, 12);
      path.quadTo(44, 36, 25, 46);
      path.quadTo(6, 36, 6, 12);
      path.closeSubpath();
      p.drawPath(path);
    } else {
      p.drawEllipse(r);
      p.drawLine(QPointF(25, 22), QPointF(25, 36));
      p.drawPoint(QPointF(25, 15));
    }
  }

 private:
  QString name_;
  QColor color_;
};

QLabel* plainLabel(const QString& text, double points) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPointSizeF(points);
  l->setFont(f);
  return l;
}

const QRegularExpression& linkPattern() {
  static const QRegularExpression re("https?://\\S+");
  return re;
}

}  // namespace

QString plainToolTip(const QString& text) {
  const QString shown = foreignText(text, kMaxToolTipLength, Breaks::kept, true);
  // A long run without a space (a peer's file name) may break anywhere, else
  // the tip runs off both edges of the screen.
  const QString breakable = breakableRuns(shown, kToolTipRun);
  return "<p style=\"white-space:pre-wrap\">" + breakable.toHtmlEscaped().replace("\n", "<br>") + "</p>";
}

QLabel* plainTextLabel(const QString& text, const QString& name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  if (!name.isEmpty()) l->setObjectName(name);
  return l;
}

QString msgBoxTag(const QString& sessionId, const QString& type, const QString& title, const QString& text,
                  const QString& link) {
  return QStringList{sessionId, type, title, text, link}.join("-");
}

QString msgboxIconName(const QString& type) {
  QString icon;
  if (type.contains("error") || type == "re-input-password") icon = "cancel";
  if (type == "wait-uac" || type == "wait-remote-accept-nook")
    icon = "hourglass";
  else if (type.contains("success"))
    icon = "check";
  if (type == "on-uac" || type == "on-foreground-elevated") icon = "shield";
  if (type.contains("info")) icon = "info";
  return icon;
}

QColor msgboxColor(const QString& type) {
  if (type == "input-password" || type == "custom-os-password") return QColor(173, 68, 142);
  if (type.contains("success")) return QColor(50, 190, 166);
  if (type.contains("error") || type == "re-input-password") return QColor(224, 79, 95);
  return QColor(44, 140, 255);
}

QString translateText(UiEngine& engine, const QString& text) {
  if (text.startsWith("Failed") && text.indexOf(": ") > 0) {
    QStringList pieces = text.split(": ");
    for (auto& p : pieces) p = translate(engine, p);
    return pieces.join(": ");
  }
  const int blank = text.indexOf(' ');
  if (blank > 0) {
    const QString first = text.left(blank);
    if (first.endsWith("_tip")) return translate(engine, first) + " " + translate(engine, text.mid(blank + 1));
  }
  return translate(engine, text);
}

QString linkTarget(const QString& link) {
  QString target = link;
  while (!target.isEmpty() && QString(".,;!?").contains(target.back())) target.chop(1);
  if (!target.startsWith("http://") && !target.startsWith("https://")) return {};
  return target;
}

QLabel* createDialogContent(UiEngine& engine, const QString& text) {
  auto* label = plainLabel(text, 15);
  label->setObjectName("dialogContent");
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
  auto it = linkPattern().globalMatch(text);
  if (!it.hasNext()) return label;
  // Our own spans: every stretch is escaped, so only these links are markup.
  QString html;
  qsizetype at = 0;
  while (it.hasNext()) {
    const auto m = it.next();
    html += text.mid(at, m.capturedStart() - at).toHtmlEscaped();
    // The link shows the address it opens; trailing punctuation stays text.
    const QString target = linkTarget(m.captured());
    html += QString("<a href=\"%1\" style=\"color:#0071FF; text-decoration:underline;\">%1</a>")
                .arg(target.toHtmlEscaped());
    at = m.capturedStart() + target.size();
  }
  html += text.mid(at).toHtmlEscaped();
  label->setTextFormat(Qt::RichText);
  label->setText(html.replace("\n", "<br>"));
  label->setOpenExternalLinks(false);
  QObject::connect(label, &QLabel::linkActivated, label, [&engine](const QString& href) {
    const QString target = linkTarget(href);
    if (!target.isEmpty()) launchUrl(engine, target);
  });
  return label;
}

QWidget* msgboxContent(UiEngine& engine, const QString& type, const QString& title, const QString& text,
                       bool peerText) {
  auto* box = new QWidget();
  box->setObjectName("msgboxContent");
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 12);
  const QString icon = msgboxIconName(type);
  if (!icon.isEmpty()) {
    row->addWidget(new MsgBoxIcon(icon, msgboxColor(type)), 0, Qt::AlignTop);
    row->addSpacing(16);
  }
  auto* col = new QVBoxLayout();
  // Texts of the core and the peer: one line of title, the text's lines kept,
  // both capped and never reordered.
  const bool fromPeer = type == QLatin1String(kPeerMessageType);
  const auto origin = [&](const char* line) {
    auto* l = plainLabel(translate(engine, line), 12);
    l->setObjectName("msgboxOrigin");
    return l;
  };
  if (fromPeer) col->addWidget(origin("Message from the remote device"));
  const QString shownTitle = foreignText(fromPeer ? title : translate(engine, title), kMaxMsgTitleChars);
  auto* titleLabel = plainLabel(shownTitle, 21);
  titleLabel->setObjectName("msgboxTitle");
  titleLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  col->addWidget(titleLabel);
  col->addSpacing(10);
  if (peerText) col->addWidget(origin(kPeerWordsHeading));
  const QString shownText = foreignText(fromPeer ? text : translateText(engine, text), kMaxMsgTextChars, Breaks::kept);
  if (fromPeer || peerText) {
    // What the peer wrote opens nothing: a link in it stays text.
    auto* words = plainLabel(shownText, 15);
    words->setObjectName("dialogContent");
    words->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(words);
  } else {
    col->addWidget(createDialogContent(engine, shownText));
  }
  row->addLayout(col, 1);
  return box;
}

void msgBox(UiEngine& engine, const QString& sessionId, const QString& type, const QString& title,
            const QString& text, const QString& link, OverlayDialogManager& dialogs, MsgBoxOptions options) {
  dialogs.dismissAll();
  const QString tag = msgBoxTag(sessionId, type, title, text, link);
  OverlayDialogManager* dm = &dialogs;
  UiEngine* e = &engine;

  if (type == QLatin1String(kPeerMessageType)) {
    auto ok = [dm] { dm->dismissAll(); };
    (void)dialogs.show(
        [=](Dialog&) -> QWidget* {
          return new CustomAlertDialog({.title = nullptr,
                                        .content = msgboxContent(*e, type, title, text),
                                        .actions = {dialogButton(*e, "OK", ok)},
                                        .maxWidth = kDialogMaxWidth,
                                        .onSubmit = ok,
                                        .onCancel = ok});
        },
        {.tag = tag, .clickMaskDismiss = false, .onDone = {}});
    return;
  }
  if (type.contains("insecure-connection")) {
    // The box is tagged by the id's text; the core takes its bytes.
    const QByteArray sid = QUuid::fromString(sessionId).toRfc4122();
    auto disconnect = [e, dm, sessionId, sid] {
      e->core().session_set_common(sid, "continue-insecure-connection", "N");
      dm->dismissAll();
      closeConnection(*e, sessionId);
    };
    auto shown = dialogs.show(
        [=](Dialog&) -> QWidget* {
          auto cont = [e, dm, sid] {
            e->core().session_set_common(sid, "continue-insecure-connection", "Y");
            dm->dismissAll();
          };
          return new CustomAlertDialog({.title = nullptr,
                                        .content = msgboxContent(*e, type, title, text),
                                        .actions = {dialogButton(*e, "Continue", cont, {.icon = {}, .isOutline = true}),
                                                    dialogButton(*e, "Disconnect", disconnect)},
                                        .maxWidth = kDialogMaxWidth,
                                        .onSubmit = disconnect,
                                        .onCancel = disconnect});
        },
        {.tag = tag, .clickMaskDismiss = false, .onDone = {}});
    (void)shown;
    return;
  }

  const bool hasOk = !(type == "connecting" || type == "success" || type.contains("nook"));
  const bool hasCancel = !(type.contains("error") || type.contains("nocancel") || type == "restarting");
  const bool hasClose = type.contains("hasclose");
  const bool isCustom = type.contains("custom");
  auto submit = [e, dm, sessionId, isCustom, onSubmit = options.onSubmit] {
    dm->dismissAll();
    if (onSubmit) {
      onSubmit();
    } else if (!isCustom && e->currentWindowType != WindowType::PortForward) {
      closeConnection(*e, sessionId);
    }
  };
  auto cancel = [dm] { dm->dismissAll(); };

  auto shown = dialogs.show(
      [=](Dialog&) -> QWidget* {
        std::vector<QWidget*> actions;  // left to right: JumpLink, Reconnect, Close, Cancel, OK
        if (!link.isEmpty()) {
          actions.push_back(dialogButton(*e, "JumpLink", [e, link] {
            const QString target = linkTarget(link);
            if (!target.isEmpty()) launchUrl(*e, target);
          }));
        }
        if (options.reconnect && title == "Connection Error" && options.reconnectTimeout) {
          auto* button = new CountDownButton(*e, "Reconnect", *options.reconnectTimeout, false, {});
          QPointer<CountDownButton> guard = button;
          auto reconnect = options.reconnect;
          QObject::connect(button, &QPushButton::clicked, button, [guard, reconnect, dm, sessionId] {
            if (guard) guard->setEnabled(false);  // the box's reconnect flag
            reconnect(*dm, sessionId, false);
          });
          actions.push_back(button);
        }
        if (hasClose) actions.push_back(dialogButton(*e, "Close", cancel));
        if (hasCancel) actions.push_back(dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true}));
        if (hasOk) {
          if (options.submitTimeout)
            actions.push_back(new CountDownButton(*e, "OK", *options.submitTimeout, true, submit));
          else
            actions.push_back(dialogButton(*e, "OK", submit));
        }
        return new CustomAlertDialog({.title = nullptr,
                                      .content = msgboxContent(*e, type, title, text, options.peerText),
                                      .actions = actions,
                                      .maxWidth = kDialogMaxWidth,
                                      .onSubmit = hasOk ? std::function<void()>(submit) : std::function<void()>(),
                                      .onCancel = hasCancel ? std::function<void()>(cancel) : std::function<void()>()});
      },
      {.tag = tag, .clickMaskDismiss = false, .onDone = {}});
  (void)shown;
}

void msgBoxCommon(UiEngine& engine, OverlayDialogManager& dialogs, const QString& title, QWidget* content,
                  std::vector<QWidget*> buttons, std::function<void()> onSubmit) {
  UiEngine* e = &engine;
  auto shown = dialogs.show(
      [=](Dialog& dialog) -> QWidget* {
        Dialog* d = &dialog;
        return new CustomAlertDialog({.title = plainLabel(translate(*e, title), 21),
                                      .content = content,
                                      .actions = buttons,
                                      .maxWidth = kDialogMaxWidth,
                                      .onSubmit = onSubmit,
                                      .onCancel = [d] { d->close(); }});
      },
      {});
  (void)shown;
}

CountDownButton::CountDownButton(UiEngine& engine, const QString& label, int seconds, bool pressOnTimeout,
                                 std::function<void()> onPressed, QWidget* parent)
    : QPushButton(parent),
      engine_(engine),
      label_(label),
      remaining_(seconds),
      pressOnTimeout_(pressOnTimeout),
      onPressed_(std::move(onPressed)),
      timer_(*engine.clock) {
  setObjectName(label);
  setProperty("outline", true);
  setAutoDefault(true);
  if (onPressed_) connect(this, &QPushButton::clicked, this, [this] { onPressed_(); });
  // A button without its own action (Reconnect) gets one connected by its owner.
  refresh();
}

void CountDownButton::refresh() {
  QString text = translate(engine_, label_) + QString(" (%1s)").arg(remaining_);
  setText(text.replace("&", "&&"));
}

void CountDownButton::showEvent(QShowEvent* e) {
  QPushButton::showEvent(e);
  if (timer_.active() || remaining_ < 0) return;
  timer_.start(1000, [this] {
    if (remaining_ > 0) {
      --remaining_;
      refresh();
      return;
    }
    timer_.stop();
    remaining_ = -1;  // done: a later show starts nothing
    if (pressOnTimeout_ && onPressed_) {
      auto pressed = onPressed_;
      pressed();
    }
  });
}

TimedTestButton::TimedTestButton(UiEngine& engine, std::function<void()> onPressed, QWidget* parent)
    : QPushButton(parent), engine_(engine), timer_(*engine.clock) {
  setObjectName("Test");
  setProperty("outline", false);
  setText(translate(engine_, "Test"));
  connect(this, &QPushButton::clicked, this, [this, onPressed] {
    if (onPressed) onPressed();
    remaining_ = 5;
    setEnabled(false);
    setText(QString("%1 s").arg(remaining_));
    timer_.start(1000, [this] {
      if (remaining_ > 0) {
        --remaining_;
        setText(QString("%1 s").arg(remaining_));
        return;
      }
      timer_.stop();
      setEnabled(true);
      setText(translate(engine_, "Test"));
    });
  });
}

}  // namespace veltrano::ui
