#include "ui/desktop/pages/port_forward_page.hpp"

#include <QDebug>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <climits>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/theme.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/session_calls.hpp"

namespace veltrano::ui {
namespace {

constexpr int kGapWidth = 30;
constexpr int kActionWidth = 100;

QLabel* arrow() {
  auto* a = plainTextLabel(QStringLiteral("\u2192"), QStringLiteral("forwardArrow"));
  a->setFixedWidth(kGapWidth);
  a->setAlignment(Qt::AlignCenter);
  return a;
}

// One row of the table: local | gap | host | port [| action].
QWidget* tableRow(QWidget* local, QWidget* host, QWidget* port, QWidget* action, QWidget* gap = nullptr) {
  auto* row = new QFrame();
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(8, 4, 8, 4);
  h->addWidget(local, 1);
  if (gap == nullptr) {
    gap = new QWidget();
    gap->setFixedWidth(kGapWidth);
  }
  h->addWidget(gap);
  h->addWidget(host, 1);
  h->addWidget(port, 1);
  if (action != nullptr) {
    action->setFixedWidth(kActionWidth);
    h->addWidget(action);
  }
  return row;
}

QLineEdit* input(const QString& name, const QString& hint, bool port) {
  auto* e = new QLineEdit();
  e->setObjectName(name);
  e->setPlaceholderText(hint);
  if (port) e->setValidator(new QRegularExpressionValidator(QRegularExpression(portPattern()), e));
  return e;
}

}  // namespace

QString portPattern() {
  return QStringLiteral(
      "^([0-9]|[1-9]\\d|[1-9]\\d{2}|[1-9]\\d{3}|[1-5]\\d{4}|6[0-4]\\d{3}|65[0-4]\\d{2}|655[0-2]\\d|6553[0-5])$");
}

std::optional<std::vector<PortForward>> parsePortForwards(const QString& peerRecord, QString* error) {
  const auto fail = [error](const QString& why) -> std::optional<std::vector<PortForward>> {
    if (error != nullptr) *error = why;
    return std::nullopt;
  };
  QJsonParseError pe{};
  const QJsonDocument doc = QJsonDocument::fromJson(peerRecord.toUtf8(), &pe);
  if (!doc.isObject()) return fail(QStringLiteral("the peer's settings are not a JSON object"));
  const QJsonValue list = doc.object().value(QLatin1String("port_forwards"));
  std::vector<PortForward> out;
  if (list.isUndefined() || list.isNull()) return out;
  if (!list.isArray()) return fail(QStringLiteral("\"port_forwards\" is not a list"));
  for (const QJsonValue& v : list.toArray()) {
    const QJsonArray e = v.toArray();
    // A whole number stored as JSON number; QJsonValue keeps integers exactly up to 2^53.
    const auto whole = [](const QJsonValue& n) {
      return n.isDouble() && n.toDouble() == static_cast<double>(n.toInteger()) && n.toInteger() >= INT_MIN &&
             n.toInteger() <= INT_MAX;
    };
    if (!v.isArray() || e.size() != 3 || !whole(e[0]) || !e[1].isString() || !whole(e[2]))
      return fail(QStringLiteral("a saved forward is not [integer, text, integer]"));
    out.push_back({static_cast<int>(e[0].toInteger()), e[1].toString(), static_cast<int>(e[2].toInteger())});
  }
  return out;
}

PortForwardPage::PortForwardPage(UiEngine& engine, PortForwardParams params, DesktopTabController* tabs,
                                 QWidget* parent)
    : QWidget(parent), engine_(engine), params_(std::move(params)), session_(engine, QUuid::createUuid(), this) {
  setObjectName("portForwardPage");
  // The tab's connection icon follows this connection's report.
  ConnectionTypeState::remove(engine_, params_.id);
  ConnectionTypeState::init(engine_, params_.id);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 8, 8, 8);
  prompt_ = buildPrompt();
  column->addWidget(prompt_);
  auto* frame = new QFrame(this);
  frame->setObjectName("forwardBox");
  frame->setStyleSheet("#forwardBox { border: 1px solid #C0C0C0; }");
  auto* box = new QVBoxLayout(frame);
  box->setContentsMargins(0, 0, 0, 0);
  if (params_.isRDP) {
    buildRdp(box);
  } else {
    buildTunnel(box);
  }
  column->addWidget(frame, 1);
  prompt_->setVisible(params_.isRDP);

  FFI::Start start;
  start.password = params_.password.value_or(QString());
  start.isSharedPassword = params_.isSharedPassword;
  start.loginMethod = params_.loginMethod;
  start.forceRelay = params_.forceRelay;
  start.connToken = params_.connToken;
  start.isPortForward = true;
  start.isRdp = params_.isRDP;
  session_.start(params_.id, start);
  qInfo().noquote() << "Port forward page init success with id " + params_.id;
  QPointer<PortForwardPage> self(this);
  QTimer::singleShot(0, this, [self, tabs] {
    if (self && tabs && tabs->onSelected) tabs->onSelected(self->params_.id);
  });
  if (!params_.isRDP) refreshTunnelConfig();
}

PortForwardPage::~PortForwardPage() {
  ConnectionTypeState::remove(engine_, params_.id);
  session_.close();
  dialogs().dismissAll();
}

void PortForwardPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!params_.isRDP) refreshTunnelConfig();
}

QWidget* PortForwardPage::buildPrompt() {
  auto* bar = new QFrame(this);
  bar->setObjectName("listeningBar");
  bar->setStyleSheet("#listeningBar { background: #2E8B57; }");
  auto* col = new QVBoxLayout(bar);
  auto* title = plainTextLabel(translate(engine_, "Listening ..."), "listeningText", bar);
  title->setStyleSheet("color: white;");
  col->addWidget(title);
  auto* tip = plainTextLabel(translate(engine_, "not_close_tcp_tip"), "listeningTip", bar);
  tip->setStyleSheet("color: #DDDDDD; font-size: 11px;");
  col->addWidget(tip);
  return bar;
}

void PortForwardPage::buildTunnel(QVBoxLayout* box) {
  auto* scroll = new QScrollArea();
  scroll->setObjectName("forwardTable");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget(scroll);
  auto* list = new QVBoxLayout(inner);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(0);
  auto* action = plainTextLabel(translate(engine_, "Action"), "headerAction");
  QWidget* header = tableRow(plainTextLabel(translate(engine_, "Local Port"), "headerLocalPort"),
                             plainTextLabel(translate(engine_, "Remote Host"), "headerRemoteHost"),
                             plainTextLabel(translate(engine_, "Remote Port"), "headerRemotePort"), action);
  header->setObjectName("forwardHeader");
  list->addWidget(header);
  list->addWidget(buildTunnelAddRow());
  rows_ = new QVBoxLayout();
  rows_->setSpacing(0);
  list->addLayout(rows_);
  list->addStretch(1);
  scroll->setWidget(inner);
  box->addWidget(scroll);
}

QWidget* PortForwardPage::buildTunnelAddRow() {
  localPort_ = input("localPortInput", QString(), true);
  remoteHost_ = input("remoteHostInput", QStringLiteral("localhost"), false);
  remotePort_ = input("remotePortInput", QString(), true);
  auto* addButton = new QPushButton(translate(engine_, "Add"));
  addButton->setObjectName("addForward");
  connect(addButton, &QPushButton::clicked, this, [this] { add(); });
  QWidget* row = tableRow(localPort_, remoteHost_, remotePort_, addButton, arrow());
  row->setObjectName("forwardAddRow");
  return row;
}

QWidget* PortForwardPage::buildTunnelDataRow(int index) {
  const PortForward& f = forwards_[static_cast<size_t>(index)];
  const auto big = [](QLabel* l) {
    QFont font = l->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    l->setFont(font);
    return l;
  };
  auto* remove = new QToolButton();
  remove->setObjectName("removeForward");
  remove->setText(QStringLiteral("\u2715"));
  remove->setAutoRaise(true);
  const int localPort = f.localPort;
  connect(remove, &QToolButton::clicked, this, [this, localPort] { this->remove(localPort); });
  QWidget* row = tableRow(big(plainTextLabel(QString::number(f.localPort), "forwardLocalPort")), big(plainTextLabel(f.remoteHost, "forwardRemoteHost")),
                          big(plainTextLabel(QString::number(f.remotePort), "forwardRemotePort")), remove, arrow());
  row->setObjectName("forwardRow");
  // The first, third, ... rows are shaded.
  if (index % 2 == 0) {
    const QString shade = MyTheme::current().dark ? QStringLiteral("#202020") : QStringLiteral("#F4F5F6");
    row->setStyleSheet("#forwardRow { background: " + shade + "; }");
  }
  return row;
}

void PortForwardPage::buildRdp(QVBoxLayout* box) {
  auto* table = new QWidget();
  table->setObjectName("rdpTable");
  auto* col = new QVBoxLayout(table);
  col->setContentsMargins(0, 0, 0, 0);
  col->addWidget(tableRow(plainTextLabel(translate(engine_, "Local Port"), "headerLocalPort"),
                          plainTextLabel(translate(engine_, "Remote Host"), "headerRemoteHost"),
                          plainTextLabel(translate(engine_, "Remote Port"), "headerRemotePort"), nullptr));
  auto* newRdp = new QPushButton(translate(engine_, "New RDP"));
  newRdp->setObjectName("newRdp");
  connect(newRdp, &QPushButton::clicked, this,
          [this] { ffiModel().calls().newRdp(); });
  col->addWidget(tableRow(newRdp, plainTextLabel(QStringLiteral("localhost"), "rdpHost"), plainTextLabel(QStringLiteral("RDP"), "rdpPort"),
                          nullptr, arrow()));
  col->addStretch(1);
  box->addWidget(table);
}

void PortForwardPage::rebuildRows() {
  if (rows_ == nullptr) return;
  while (QLayoutItem* it = rows_->takeAt(0)) {
    delete it->widget();
    delete it;
  }
  for (int i = 0; i < static_cast<int>(forwards_.size()); ++i) rows_->addWidget(buildTunnelDataRow(i));
  prompt_->setVisible(params_.isRDP || !forwards_.empty());
}

void PortForwardPage::refreshTunnelConfig() {
  const QString record = peerRecord(engine_, params_.id);
  QString why;
  auto parsed = parsePortForwards(record, &why);
  if (!parsed) {
    // The table keeps what it showed.
    qWarning().noquote() << "[PortForwardPage] cannot read the saved forwards of " + params_.id + ": " + why;
    return;
  }
  forwards_ = std::move(*parsed);
  rebuildRows();
}

void PortForwardPage::add() {
  bool okLocal = false, okRemote = false;
  const int local = localPort_->text().toInt(&okLocal);
  const int remote = remotePort_->text().toInt(&okRemote);
  if (!okLocal || !okRemote) return;
  const QString typed = remoteHost_->text();
  QString host = typed.trimmed();
  if (!typed.isEmpty() && host.isEmpty()) return;
  if (host.isEmpty()) host = QStringLiteral("localhost");
  QPointer<PortForwardPage> self(this);
  ffiModel().calls().addPortForward(local, host, remote, [self] {
    if (!self) return;
    self->localPort_->clear();
    self->remoteHost_->clear();
    self->remotePort_->clear();
    self->refreshTunnelConfig();
  });
}

void PortForwardPage::remove(int localPort) {
  QPointer<PortForwardPage> self(this);
  ffiModel().calls().removePortForward(localPort, [self] {
    if (self) self->refreshTunnelConfig();
  });
}

}  // namespace veltrano::ui
