// The held-mail viewer's list as the tests drive it: through its model and
// its view's selection, as the user's clicks do. A row is named by a
// persistent index, so it stays the same message while rows around it come
// and go, and turns invalid when its row leaves the list.
#pragma once

#include <QItemSelectionModel>
#include <QPersistentModelIndex>
#include <QTreeView>

#include <string>

#include "platform/qt_text.h"
#include "ui/held_mail/held_mail_model.h"
#include "ui/held_mail/view_pendhold_form.h"

namespace halvorn::test {

inline int HeldRowCount(const TViewPendholdForm& form) {
  return form.ListModel->rowCount();
}

// The row at `row` (from 0) in the order shown.
inline QPersistentModelIndex HeldRowAt(const TViewPendholdForm& form, int row) {
  return QPersistentModelIndex(form.ListModel->index(row, 0));
}

// The cell of the row's `column` as the list shows it, in the program's
// code page.
inline std::string HeldCell(const QModelIndex& row, int column) {
  return platform::ToCodePage1252(row.sibling(row.row(), column).data().toString());
}
inline std::string HeldCell(const TViewPendholdForm& form, int row, int column) {
  return HeldCell(form.ListModel->index(row, 0), column);
}

// The first row whose subject holds `subject`; invalid when none does.
inline QPersistentModelIndex HeldRowWithSubject(const TViewPendholdForm& form,
                                                const std::string& subject) {
  for (int row = 0; row < form.ListModel->rowCount(); ++row)
    if (HeldCell(form, row, 5).find(subject) != std::string::npos) return HeldRowAt(form, row);
  return {};
}

// The row's message; null for an invalid row.
inline TEmailMsgRef HeldMessageOf(const TViewPendholdForm& form, const QModelIndex& row) {
  return row.isValid() ? form.ListModel->MessageAt(row.row()) : nullptr;
}
inline std::int32_t HeldCategoryOf(const TViewPendholdForm& form, const QModelIndex& row) {
  return row.isValid() ? form.ListModel->CategoryAt(row.row()) : 0;
}

// Adds the row to the selection or takes it out, as a Ctrl+click does,
// the current row left as it is.
inline void SetHeldRowSelected(TViewPendholdForm& form, const QModelIndex& row, bool selected) {
  form.ListView1->selectionModel()->select(
      row, (selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
               QItemSelectionModel::Rows);
}

// Makes the row current as a click does: it alone is selected. An invalid
// row leaves none current.
inline void ClickHeldRow(TViewPendholdForm& form, const QModelIndex& row) {
  form.ListView1->setCurrentIndex(row);
}

inline bool IsHeldRowSelected(const TViewPendholdForm& form, const QModelIndex& row) {
  return row.isValid() && form.ListView1->selectionModel()->isRowSelected(row.row());
}

inline int SelectedHeldRowCount(const TViewPendholdForm& form) {
  return static_cast<int>(form.ListView1->selectionModel()->selectedRows().size());
}

}  // namespace halvorn::test
