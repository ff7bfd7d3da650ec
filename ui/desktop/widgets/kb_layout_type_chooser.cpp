#include "ui/desktop/widgets/kb_layout_type_chooser.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <memory>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {
namespace {

constexpr int kChooserWidth = 360, kChooserHeight = 200, kChoiceWidth = 176, kDividerBox = 8, kDividerWidth = 4;
constexpr int kImageWidth = kChoiceWidth - 36;
const char* const kTypes[] = {"ISO", "Not ISO"};

// The layout picture: a key grid whose Return key is the ISO "L" or the
// wide one-row key, in a box that is bordered while its type is current.
class KBImage final : public QWidget {
 public:
  KBImage(QString type, QWidget* parent) : QWidget(parent), type_(std::move(type)) {
    setObjectName("kb_image_" + type_);
    setProperty("asset", QString("assets/") + (type_ == "ISO" ? "kb_layout_iso" : "kb_layout_not_iso") + ".svg");
    setFixedSize(kImageWidth + 20, kImageWidth * 2 / 3 + 12);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setMarked(bool on) {
    marked_ = on;
    setProperty("marked", on);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(10, 6, -10, -6);
    p.setPen(QPen(marked_ ? QColor(0xCA, 0xF7, 0x02, 0x7D) : QColor(Qt::transparent), kDividerWidth));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(2, 2, -2, -2), 6, 6);
    const QRectF keys = box.adjusted(8, 8, -8, -8);
    const double kw = keys.width() / 14, kh = keys.height() / 4;
    p.setPen(QPen(palette().color(QPalette::WindowText), 1));
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 13; ++c) p.drawRect(QRectF(keys.left() + c * kw, keys.top() + r * kh, kw - 2, kh - 2));
    }
    // Return: two rows tall and narrow on ISO, one row and wide otherwise.
    p.setBrush(palette().color(QPalette::Highlight));
    if (type_ == "ISO") {
      p.drawRect(QRectF(keys.left() + 13 * kw, keys.top() + kh, kw - 2, 2 * kh - 2));
    } else {
      p.drawRect(QRectF(keys.left() + 12 * kw, keys.top() + 2 * kh, 2 * kw - 2, kh - 2));
    }
  }

 private:
  QString type_;
  bool marked_ = false;
};

}  // namespace

QString getLocalPlatformForKBLayoutType(const QString& peerPlatform, const QString& localPlatform) {
  if (peerPlatform != QLatin1String("Mac OS")) return {};
  if (localPlatform == QLatin1String("Windows") || localPlatform == QLatin1String("Linux")) return localPlatform;
  return {};
}

QString& kbLayoutType(UiEngine& engine) {
  auto* t = findInstance<QString>(engine, "KBLayoutType");
  if (t == nullptr) {
    auto made = std::make_shared<QString>();
    t = made.get();
    putInstance(engine, "KBLayoutType", made);
  }
  return *t;
}

void showKBLayoutTypeChooserIfNeeded(UiEngine& engine, OverlayDialogManager& dialogs, const QString& peerPlatform,
                                     const QString& localPlatform) {
  const QString local = getLocalPlatformForKBLayoutType(peerPlatform, localPlatform);
  if (local.isEmpty()) return;
  QString& type = kbLayoutType(engine);
  type = localKbLayoutType(engine);
  if (type != QLatin1String("ISO") && type != QLatin1String("Not ISO")) showKBLayoutTypeChooser(engine, local, dialogs);
}

void showKBLayoutTypeChooser(UiEngine& engine, const QString& localPlatform, OverlayDialogManager& dialogs) {
  UiEngine* e = &engine;
  QPointer<UiEngine> ep(e);
  (void)dialogs.show([e, ep, localPlatform](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* title = new QLabel(translate(*e, "Select local keyboard type") + " (" + localPlatform + ")");
    title->setObjectName("kb_layout_title");
    title->setTextFormat(Qt::PlainText);
    auto setter = [ep](const QString& type, std::function<void(bool)> done) {
      if (!ep) return;
      setLocalKbLayoutType(*ep, type, [ep, type, done] {
        if (!ep) return;
        QString& now = kbLayoutType(*ep);
        now = localKbLayoutType(*ep);
        done(now == type);
      });
    };
    auto* content = new KBLayoutTypeChooser(kbLayoutType(*e), setter);
    auto* close = dialogButton(*e, "Close", [d] { d->close(); });
    close->setObjectName("kb_layout_close");
    CustomAlertDialogSpec spec;
    spec.title = title;
    spec.content = content;
    spec.actions = {close};
    spec.maxWidth = kDialogMaxWidth;
    spec.onCancel = [d] { d->close(); };
    return new CustomAlertDialog(std::move(spec));
  });
}

KBLayoutTypeChooser::KBLayoutTypeChooser(QString current, Setter setter, QWidget* parent)
    : QWidget(parent), current_(std::move(current)), setter_(std::move(setter)) {
  setObjectName("kb_layout_chooser");
  setFixedSize(kChooserWidth, kChooserHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addStretch();
  for (const char* t : kTypes) {
    const QString type = QString::fromLatin1(t);
    if (type == QLatin1String("Not ISO")) {
      auto* divider = new QWidget(this);
      divider->setFixedWidth(kDividerBox);
      auto* line = new QFrame(divider);
      line->setFrameShape(QFrame::VLine);
      line->setLineWidth(kDividerWidth);
      line->setGeometry((kDividerBox - kDividerWidth) / 2, 0, kDividerWidth, kChooserHeight);
      row->addWidget(divider);
    }
    auto* choice = new QWidget(this);
    choice->setFixedWidth(kChoiceWidth);
    auto* col = new QVBoxLayout(choice);
    col->setContentsMargins(0, 0, 0, 0);
    auto* picture = new QPushButton(choice);
    picture->setObjectName("kb_choice_" + type);
    picture->setFlat(true);
    auto* image = new KBImage(type, picture);
    picture->setFixedSize(image->size());
    connect(picture, &QPushButton::clicked, this, [this, type] { select(type); });
    col->addWidget(picture, 0, Qt::AlignHCenter);
    auto* label = new QPushButton(choice);
    label->setFlat(true);
    label->setObjectName("kb_label_" + type);
    auto* labelRow = new QHBoxLayout(label);
    labelRow->setContentsMargins(0, 0, 0, 0);
    auto* radio = new QRadioButton(label);
    radio->setObjectName("kb_radio_" + type);
    radio->setAutoExclusive(false);  // the current type decides, not the click
    labelRow->addWidget(radio);
    auto* text = new QLabel(type, label);  // the type's own text, not translated
    text->setAttribute(Qt::WA_TransparentForMouseEvents);
    labelRow->addWidget(text);
    label->setMinimumSize(labelRow->sizeHint());
    connect(label, &QPushButton::clicked, this, [this, type] { select(type); });
    connect(radio, &QRadioButton::clicked, this, [this, type] { select(type); });
    col->addWidget(label, 0, Qt::AlignHCenter);
    row->addWidget(choice);
    choices_.push_back({type, radio, image});
  }
  row->addStretch();
  refresh();
}

bool KBLayoutTypeChooser::marked(const QString& type) const {
  for (const Choice& c : choices_) {
    if (c.type == type) return c.image->property("marked").toBool();
  }
  return false;
}

void KBLayoutTypeChooser::select(const QString& type) {
  refresh();  // a click on a radio shows nothing until the setter answers
  if (!setter_) return;
  std::weak_ptr<bool> alive = alive_;
  setter_(type, [this, alive, type](bool inForce) {
    if (alive.expired() || !inForce) return;
    current_ = type;
    refresh();
  });
}

void KBLayoutTypeChooser::refresh() {
  for (const Choice& c : choices_) {
    c.radio->setChecked(c.type == current_);
    static_cast<KBImage*>(c.image)->setMarked(c.type == current_);
  }
}

}  // namespace veltrano::ui
