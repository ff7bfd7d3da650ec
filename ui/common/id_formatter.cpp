#include "ui/common/id_formatter.hpp"

#include <QLineEdit>
#include <algorithm>
#include <QPointer>
#include <QRegularExpression>

namespace veltrano::ui {

namespace {

const QRegularExpression& whitespace() {
  static const QRegularExpression re(QStringLiteral("\\s"));
  return re;
}

bool readsAsInt64(const QString& t) {
  static const QRegularExpression shape(QStringLiteral("^[+-]?(0[xX][0-9a-fA-F]+|[0-9]+)$"));
  if (!shape.match(t).hasMatch()) return false;
  QString digits = t;
  bool negative = false;
  if (digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-'))) {
    negative = digits.startsWith(QLatin1Char('-'));
    digits.remove(0, 1);
  }
  bool ok = false;
  if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
    const qulonglong v = digits.mid(2).toULongLong(&ok, 16);
    return ok && (negative ? v <= 0x8000000000000000ULL : v <= 0x7FFFFFFFFFFFFFFFULL);
  }
  (negative ? QLatin1Char('-') + digits : digits).toLongLong(&ok, 10);
  return ok;
}

}  // namespace

QString trimID(const QString& id) {
  QString t = id;
  return t.remove(whitespace());
}

QString formatID(const QString& id) {
  QString clean = trimID(id);
  QString suffix;
  if (clean.endsWith(QLatin1String("\\r")) || clean.endsWith(QLatin1String("/r"))) {
    suffix = clean.right(2);
    clean.chop(2);
  }
  if (!readsAsInt64(clean)) return id;
  const qsizetype n = clean.size();
  if (n < 4) return clean + suffix;
  qsizetype first = n % 3;
  if (first == 0) first = 3;
  QString out = clean.left(first);
  for (qsizetype i = first; i < n; i += 3) out += QLatin1Char(' ') + clean.mid(i, 3);
  return out + suffix;
}

IdEditValue formatEditUpdate(const IdEditValue& oldValue, const IdEditValue& newValue) {
  if (newValue.text.isEmpty()) return {QString(), 0};
  if (newValue.text == oldValue.text) return newValue;
  const QString grouped = formatID(newValue.text);
  const int caret = static_cast<int>(grouped.size()) + newValue.caret - static_cast<int>(newValue.text.size());
  return {grouped, std::clamp(caret, 0, static_cast<int>(grouped.size()))};
}

QString idOf(const QLineEdit& field) { return trimID(field.text()); }

void setId(QLineEdit& field, const QString& id) { field.setText(formatID(id)); }

void installIdFormatter(QLineEdit& field) {
  // The text before the edit, which textEdited does not carry.
  auto* last = new QString(field.text());
  QObject::connect(&field, &QObject::destroyed, [last] { delete last; });
  QPointer<QLineEdit> f(&field);
  // The field's own text: a textChanged queued behind our setText carries the stale one.
  QObject::connect(&field, &QLineEdit::textChanged, &field, [f, last] {
    if (f) *last = f->text();
  });
  QObject::connect(&field, &QLineEdit::textEdited, &field, [f, last](const QString& t) {
    if (!f) return;
    const IdEditValue out = formatEditUpdate({*last, 0}, {t, f->cursorPosition()});
    if (out.text != t) f->setText(out.text);
    f->setCursorPosition(out.caret);
  });
}

}  // namespace veltrano::ui
