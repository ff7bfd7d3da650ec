#include "ui/desktop/widgets/chat_page.hpp"

#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>

#include "ui/common/foreign_text.hpp"
#include "ui/common/options.hpp"

namespace veltrano::ui {

namespace {
constexpr qsizetype kChatRun = 12;
}  // namespace

ChatPage::ChatPage(UiEngine& engine, ChatModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName("chatPage");
  auto* col = new QVBoxLayout(this);
  menu_ = new QComboBox(this);
  menu_->setObjectName("conversations");
  col->addWidget(menu_);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  list_ = new QWidget();
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->addStretch();
  scroll->setWidget(list_);
  col->addWidget(scroll, 1);
  input_ = new QLineEdit(this);
  input_->setObjectName("chatInput");
  input_->setMaxLength(static_cast<int>(kMaxChatText));
  input_->setPlaceholderText(translate(engine, "Write a message"));
  input_->setText(model_.inputText());
  send_ = new QToolButton(this);
  send_->setObjectName("sendButton");
  send_->setText(QStringLiteral("\u27A4"));
  auto* inputRow = new QHBoxLayout;
  inputRow->addWidget(input_, 1);
  inputRow->addWidget(send_);
  col->addLayout(inputRow);
  QObject::connect(input_, &QLineEdit::textChanged, this, [this](const QString& t) { model_.setInputText(t); });
  QObject::connect(input_, &QLineEdit::returnPressed, this, [this] {
    if (!input_->text().isEmpty()) sendInput();
  });
  QObject::connect(send_, &QToolButton::clicked, this, [this] { sendInput(); });
  QObject::connect(menu_, &QComboBox::activated, this, [this](int i) {
    const auto& c = model_.conversations();
    if (i >= 0 && i < static_cast<int>(c.size())) model_.changeCurrentKey(c[static_cast<size_t>(i)].key, {});
  });
  QObject::connect(&model_, &ChatModel::changed, this, [this] { refresh(); });
  refresh();
}

void ChatPage::sendInput() {
  // Blanks only are not sent, but they leave the input as a sent text would.
  QPointer<ChatPage> self(this);
  auto step = [self] {
    if (!self) return;
    self->model_.send(self->input_->text());
    self->input_->clear();
  };
  if (model_.cmMode()) model_.checkSend(step);
  else step();
}

QStringList ChatPage::bubbleTexts() const {
  QStringList out;
  for (auto* l : list_->findChildren<QLabel*>("bubble")) out << l->text().remove(QChar(0x200B));
  return out;
}

void ChatPage::updateReadOnly() {
  const bool readOnly = model_.cmMode() && model_.clientConnected && !model_.clientConnected(model_.currentKey().connId);
  input_->setVisible(!readOnly);
  send_->setVisible(!readOnly);
}

void ChatPage::refresh() {
  menu_->clear();  // combo box entries are plain text
  for (const auto& c : model_.conversations()) menu_->addItem(foreignText(c.userName.isEmpty() ? c.key.peerId : c.userName));
  menu_->setVisible(model_.conversations().size() > 1 || !model_.currentKey().isOut());
  while (listLayout_->count() > 1) delete listLayout_->takeAt(0)->widget();
  updateReadOnly();
  const Conversation* c = model_.current();
  if (c == nullptr) return;
  QDate day;
  for (auto it = c->messages.rbegin(); it != c->messages.rend(); ++it) {  // oldest at the top
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(it->atMs);
    if (at.date() != day) {  // a separator before the first message of each day
      day = at.date();
      auto* sep = new QLabel(QLocale().toString(day, QLocale::ShortFormat), list_);
      sep->setObjectName("chatDay");
      sep->setAlignment(Qt::AlignHCenter);
      listLayout_->insertWidget(listLayout_->count() - 1, sep);
    }
    const Qt::Alignment side = it->mine ? Qt::AlignRight : Qt::AlignLeft;
    // One row per message: the bubble takes 70 % of the width on the sender's side.
    auto* row = new QWidget(list_);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(row);
    frame->setObjectName(it->mine ? "ownBubble" : "peerBubble");
    frame->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 8px; border-bottom-%3-radius: 2px; }"
                                        " QLabel { color: white; background: transparent; }")
                             .arg(frame->objectName(), it->mine ? QStringLiteral("#0071FF") : QStringLiteral("#607D8B"),
                                  it->mine ? QStringLiteral("right") : QStringLiteral("left")));
    auto* col = new QVBoxLayout(frame);
    col->setContentsMargins(8, 6, 8, 6);
    col->setSpacing(3);
    // A long word of the peer wraps too: else it widens the list and pushes
    // the right-aligned own messages out of sight.
    auto* bubble = new QLabel(breakableRuns(foreignText(it->text, kMaxChatText, Breaks::kept), kChatRun), frame);
    bubble->setObjectName("bubble");
    bubble->setTextFormat(Qt::PlainText);
    bubble->setWordWrap(true);
    bubble->setTextInteractionFlags(Qt::TextSelectableByMouse);
    bubble->setAlignment(side);
    col->addWidget(bubble);
    auto* time = new QLabel(at.toString(QStringLiteral("H:mm")), frame);
    time->setObjectName("bubbleTime");
    time->setAlignment(side);
    QFont small = time->font();
    small.setPointSizeF(small.pointSizeF() * 0.75);
    time->setFont(small);
    col->addWidget(time);
    if (it->mine) rowLayout->addStretch(3);
    rowLayout->addWidget(frame, 7);
    if (!it->mine) rowLayout->addStretch(3);
    listLayout_->insertWidget(listLayout_->count() - 1, row);
  }
}

}  // namespace veltrano::ui
