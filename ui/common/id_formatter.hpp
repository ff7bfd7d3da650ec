// Peer IDs are shown and typed in groups of three digits ("123 456 789")
// while the core works with the bare digits. trimID and formatID convert
// between the forms; formatEditUpdate regroups a field's text while the user
// types, keeping the caret's distance from the end; installIdFormatter binds
// that rule to a line edit.
// Threading: GUI thread only (the line-edit helpers).
#pragma once

#include <QString>

class QLineEdit;

namespace veltrano::ui {

QString trimID(const QString& id);
// Groups a text that reads as a 64-bit integer (optional sign, "0x" form),
// keeping a trailing relay mark ("\r" or "/r"); any other text is returned
// unchanged.
QString formatID(const QString& id);

struct IdEditValue {
  QString text;
  int caret = 0;
  friend bool operator==(const IdEditValue&, const IdEditValue&) = default;
};
IdEditValue formatEditUpdate(const IdEditValue& oldValue, const IdEditValue& newValue);

// The ID of a field that shows a grouped ID, and setting one into it.
QString idOf(const QLineEdit& field);
void setId(QLineEdit& field, const QString& id);
// Regroups the field's text after every edit by the user.
void installIdFormatter(QLineEdit& field);

}  // namespace veltrano::ui
