#include "ui/models/ab_book_choices.hpp"

#include <QCollator>
#include <QSet>
#include <algorithm>

#include "ui/common/msgbox.hpp"
#include "ui/models/account_ab_model.hpp"

namespace veltrano::ui {

QVariant AbBookChoices::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows().size()) return {};
  const AbBookChoice& c = rows()[index.row()];
  if (c.separator) return role == Qt::AccessibleDescriptionRole ? QVariant(QStringLiteral("separator")) : QVariant();
  switch (role) {
    case Qt::DisplayRole: return c.shown;
    case Qt::UserRole: return c.name;
    case Qt::ToolTipRole: return plainToolTip(c.shown);
    default: return {};
  }
}

Qt::ItemFlags AbBookChoices::flags(const QModelIndex& index) const {
  if (index.isValid() && index.row() < rows().size() && rows()[index.row()].separator) return Qt::NoItemFlags;
  return KeyedListModel::flags(index);
}

void AbBookChoices::show(const AccountAbModel& ab, const QString& search) {
  QStringList names = ab.addressBookNames();
  names.removeDuplicates();
  const bool hasMine = names.removeAll(kMyAddressBook) > 0;
  QCollator c;
  c.setCaseSensitivity(Qt::CaseInsensitive);
  std::sort(names.begin(), names.end(), [&](const QString& a, const QString& b) { return c.compare(a, b) < 0; });
  if (hasMine) names.prepend(kMyAddressBook);
  QStringList shown;
  for (const QString& n : names)
    if (search.isEmpty() || n.contains(search, Qt::CaseInsensitive)) shown << n;
  QList<AbBookChoice> next;
  for (const QString& n : shown) {
    next.push_back({n, ab.translatedName(n)});
    if (n == kMyAddressBook && shown.size() >= 2) next.push_back({{}, {}, true});
  }
  setRows(next);
}

}  // namespace veltrano::ui
