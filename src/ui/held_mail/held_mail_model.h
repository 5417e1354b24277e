// THeldMailModel: the held-mail viewer's list as a table model, one row per
// held message made from its row in the store's index (THeldRow), so that
// listing reads no message file. Columns: Status, Category, Spam prob, To,
// From, Subject, Received. The model keeps its own order (SortBy); a view
// shows it unsorted. Rows know their message and the category shown (the
// user's, or the program's guess), which the viewer's commands take; a guess
// shows with kGuessMark after its name, so the user sees which messages
// nobody categorised and what a group command will take them for.
//
// The model neither reads nor changes mail: it is told what to show.
// Main thread only.
#pragma once

#include <QAbstractTableModel>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "message/email_msg.h"
#include "message/store/held_row.h"

namespace halvorn {

// Text from mail or lists as the held-mail windows show it (always as plain
// text): the header decoder keeps the bytes of a word in UTF-8 as they are,
// so valid UTF-8 beyond ASCII shows as such; anything else is the program's
// code page. Any thread.
QString HeldMailText(const std::string& bytes);

class THeldMailModel : public QAbstractTableModel {
 public:
  static constexpr int kColumns = 7;
  // Beside the texts: the status picture's number (column 0), the category
  // (column 1) and the Received time in local days (column 6; invalid when
  // none).
  static constexpr int kIconRole = Qt::UserRole;
  static constexpr int kCategoryRole = Qt::UserRole + 1;
  static constexpr int kReceivedRole = Qt::UserRole + 2;
  // After the category name of a row nobody categorised.
  static constexpr const char* kGuessMark = " (guess)";
  // Every text the Category column can show, for sizing it.
  static std::vector<QString> CategoryTexts();

  // In developer mode the spam probability shown is the original one.
  explicit THeldMailModel(bool developer, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  // Appends rows at the end, in one insertion.
  void Append(const std::vector<std::pair<TEmailMsgRef, THeldRow>>& rows);
  // Inserts a row at its place in the order shown: after the rows that
  // compare equal. Answers its row.
  int InsertSorted(const TEmailMsgRef& msg, const THeldRow& row);
  // Removes the rows of the messages for which `gone` answers true (rows
  // without a message included); answers how many went.
  int RemoveWhere(const std::function<bool(const TEmailMsgRef&)>& gone);

  // The row's message (null outside the model), its category, its subject.
  TEmailMsgRef MessageAt(int row) const;
  std::int32_t CategoryAt(int row) const;
  QString SubjectAt(int row) const;
  // The row of a message; -1 when it is not listed.
  int RowOf(const TEmailMsgRef& msg) const;
  // The messages listed now.
  std::unordered_set<const TEmailMsg*> Listed() const;
  // Shows `category` for the row, as the user's (no longer a guess).
  void SetCategory(int row, std::int32_t category);

  // The sort column, from 1, negative for descending; 0 means 2.
  std::int32_t SortColumn() const { return FSortColumn; }
  void SetSortColumn(std::int32_t column) { FSortColumn = column == 0 ? 2 : column; }
  // Puts the rows in the order of the sort column (stable); a model in
  // order already stays as it is. Views keep their selection and current
  // row across it.
  void SortBy();
  // Below zero when row `a` comes before row `b` in the sort order.
  int Compare(int a, int b) const;

 private:
  struct TShownRow {
    TEmailMsgRef Msg;
    int Icon = 0;
    std::int32_t Category = 0;
    QString Cells[kColumns];
    std::optional<double> ReceivedLocal;
  };
  TShownRow MakeRow(const TEmailMsgRef& msg, const THeldRow& row) const;
  int Compare(const TShownRow& a, const TShownRow& b) const;

  bool FDeveloper = false;
  std::int32_t FSortColumn = 2;
  std::vector<TShownRow> FRows;
};

}  // namespace halvorn
