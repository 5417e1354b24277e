/*
 * Holds the rows of the held-mail list, turns each one into display texts once when it is added,
 * and keeps them in sort order itself. MakeRow builds the shown row for both Append and
 * InsertSorted; data() then serves those stored cells, except the received time, which it formats
 * on request. Every sort decision goes through Compare, which reads FSortColumn. InsertSorted
 * searches by halves, so the rows must already be in Compare's order: after Append or
 * SetSortColumn, SortBy has to run first. Changes to the row set are announced to the views around
 * the change to FRows.
 */
#include "ui/held_mail/held_mail_model.h"

#include <QColor>
#include <QDateTime>
#include <QIcon>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "foundation/time/date_time.h"
#include "message/msg_category.h"
#include "platform/qt_text.h"

namespace halvorn {

namespace {

// Indexed by column from 0, in the same order as TShownRow::Cells; sort columns count from 1, so
// "Category" is section 1 here and sort column 2 in Compare.
constexpr const char* kHeldColumnCaptions[THeldMailModel::kColumns] = {
    "Status", "Category", "Spam prob", "To", "From", "Subject", "Received"};

std::string HeldCategoryName(std::int32_t category) {
  return category == Mc_CommercialSpam ? "Spam"
                                       : MsgCategoryToName(static_cast<std::uint8_t>(category));
}

QString HeldCategoryText(std::int32_t category, bool guessed) {
  return platform::FromCodePage1252(HeldCategoryName(category) +
                                    (guessed ? THeldMailModel::kGuessMark : ""));
}

// Drawn once for all rows: a long Pendhold shares five icons. Kept for the
// life of the process, never destroyed after the application is gone.
QIcon HeldStatusPicture(int icon) {
  static const std::vector<QIcon>* const kPictures = [] {
    const QColor colours[] = {QColor(160, 160, 160), QColor(0, 0, 0), QColor(40, 90, 200),
                              QColor(220, 0, 0), QColor(230, 170, 0)};
    auto* pictures = new std::vector<QIcon>;
    for (const QColor& colour : colours) {
      QPixmap pixmap(16, 16);
      pixmap.fill(Qt::transparent);
      QPainter painter(&pixmap);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setBrush(colour);
      painter.setPen(Qt::NoPen);
      painter.drawEllipse(2, 2, 12, 12);
      // The painter must let go of the pixmap before it is copied into an icon.
      painter.end();
      pictures->emplace_back(pixmap);
    }
    return pictures;
  }();
  // A number outside the five pictures takes the nearest one: 7 shows picture 4, -1 shows picture
  // 0.
  return (*kPictures)[static_cast<std::size_t>(std::clamp(icon, 0, 4))];
}

// Made when a row is shown or read, not when it is listed: formatting the
// date of every row of a long Pendhold would cost more than all the rest of
// the opening.
QString HeldDateTimeText(TDateTime local) {
  const QDateTime base(QDate(1899, 12, 30), QTime(0, 0));
  const QDateTime at = base.addMSecs(static_cast<qint64>(std::llround(local * 86400000.0)));
  return QLocale::system().toString(at, QLocale::ShortFormat);
}

}  // namespace

// Pure ASCII skips the UTF-8 attempt, since both readings agree on it. Otherwise strict UTF-8 wins
// and the code page is the fallback for the whole text: the bytes C3 A9 show as one accented e,
// while a lone E9 is no valid UTF-8 and becomes the same letter through code page 1252.
QString HeldMailText(const std::string& bytes) {
  const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text =
        decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (!decoder.hasError()) return text;
  }
  return platform::FromCodePage1252(bytes);
}

std::vector<QString> THeldMailModel::CategoryTexts() {
  std::vector<QString> texts;
  for (const std::int32_t category : kMsgCategories)
    for (const bool guessed : {false, true}) texts.push_back(HeldCategoryText(category, guessed));
  return texts;
}

THeldMailModel::THeldMailModel(bool developer, QObject* parent)
    : QAbstractTableModel(parent), FDeveloper(developer) {}

int THeldMailModel::rowCount(const QModelIndex& parent) const {
  // A table's cells have no children, so a valid parent has no rows; columnCount follows the same
  // rule.
  return parent.isValid() ? 0 : static_cast<int>(FRows.size());
}

int THeldMailModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant THeldMailModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= kColumns) return {};
  const TShownRow& row = FRows[static_cast<std::size_t>(index.row())];
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
      // Cells[6] is never filled; the text comes from ReceivedLocal at each request, and a row
      // without a time shows blank.
      if (column == 6) return row.ReceivedLocal ? HeldDateTimeText(*row.ReceivedLocal) : QString();
      return row.Cells[column];
    case Qt::DecorationRole:
      return column == 0 ? QVariant(HeldStatusPicture(row.Icon)) : QVariant();
    case kIconRole:
      return column == 0 ? QVariant(row.Icon) : QVariant();
    case kCategoryRole:
      return column == 1 ? QVariant(row.Category) : QVariant();
    case kReceivedRole:
      return column == 6 && row.ReceivedLocal ? QVariant(*row.ReceivedLocal) : QVariant();
    default:
      return {};
  }
}

QVariant THeldMailModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= kColumns)
    return QAbstractTableModel::headerData(section, orientation, role);
  return QString::fromLatin1(kHeldColumnCaptions[section]);
}

// Cells[0] and Cells[6] stay empty: the status shows as an icon and the time is formatted in
// data(). A UserCategory of 0 means nobody categorised the message, which adds the guess mark.
THeldMailModel::TShownRow THeldMailModel::MakeRow(const TEmailMsgRef& msg,
                                                  const THeldRow& row) const {
  TShownRow shown;
  shown.Msg = msg;
  shown.Icon = row.StatusIcon();
  shown.Category = row.Category();
  shown.Cells[1] = HeldCategoryText(shown.Category, row.UserCategory == 0);
  // Developer mode prefers the original probability but falls back to the ordinary one when the
  // row has none. The text ends in one extra character or is just "?"; Compare relies on this when
  // it cuts the last character off.
  std::string prob;
  if (FDeveloper && row.HasSpamProbOrig) {
    prob = row.SpamProbOrig + "%";
  } else if (row.HasSpamProb) {
    prob = row.SpamProb + "%";
  } else {
    prob = "?";
  }
  shown.Cells[2] = platform::FromCodePage1252(prob);
  shown.Cells[3] = HeldMailText(row.To);
  shown.Cells[4] = HeldMailText(row.From);
  shown.Cells[5] = HeldMailText(row.Subject);
  if (row.Received) shown.ReceivedLocal = *row.Received + LocalTimeZoneBias();
  return shown;
}

void THeldMailModel::Append(const std::vector<std::pair<TEmailMsgRef, THeldRow>>& rows) {
  // An empty insertion would give beginInsertRows a last row before its first. With 5 rows listed
  // and 3 added, the range announced is 5 to 7.
  if (rows.empty()) return;
  const int first = rowCount();
  beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
  FRows.reserve(FRows.size() + rows.size());
  for (const auto& [msg, row] : rows) FRows.push_back(MakeRow(msg, row));
  endInsertRows();
}

int THeldMailModel::InsertSorted(const TEmailMsgRef& msg, const THeldRow& row) {
  TShownRow shown = MakeRow(msg, row);
  // After the rows that compare equal.
  const auto at = std::upper_bound(
      FRows.begin(), FRows.end(), shown,
      [this](const TShownRow& a, const TShownRow& b) { return Compare(a, b) < 0; });
  const int place = static_cast<int>(at - FRows.begin());
  beginInsertRows(QModelIndex(), place, place);
  FRows.insert(FRows.begin() + place, std::move(shown));
  endInsertRows();
  return place;
}

// With rows 1, 3 and 4 of 0 to 5 gone, it removes 3 to 4, then 1, and answers 3; working from the
// end keeps the lower row numbers valid. The row just before a run is asked about twice, so `gone`
// must answer the same each time.
int THeldMailModel::RemoveWhere(const std::function<bool(const TEmailMsgRef&)>& gone) {
  int removed = 0;
  // From the end, a run of neighbours at a time: each view hears of a
  // whole run at once.
  for (int last = rowCount() - 1; last >= 0;) {
    if (!gone(FRows[static_cast<std::size_t>(last)].Msg)) {
      --last;
      continue;
    }
    int first = last;
    while (first > 0 && gone(FRows[static_cast<std::size_t>(first - 1)].Msg)) --first;
    beginRemoveRows(QModelIndex(), first, last);
    FRows.erase(FRows.begin() + first, FRows.begin() + last + 1);
    endRemoveRows();
    removed += last - first + 1;
    last = first - 1;
  }
  return removed;
}

TEmailMsgRef THeldMailModel::MessageAt(int row) const {
  return row >= 0 && row < rowCount() ? FRows[static_cast<std::size_t>(row)].Msg : nullptr;
}

std::int32_t THeldMailModel::CategoryAt(int row) const {
  return row >= 0 && row < rowCount() ? FRows[static_cast<std::size_t>(row)].Category : 0;
}

QString THeldMailModel::SubjectAt(int row) const {
  return row >= 0 && row < rowCount() ? FRows[static_cast<std::size_t>(row)].Cells[5] : QString();
}

int THeldMailModel::RowOf(const TEmailMsgRef& msg) const {
  // Rows may be without a message, so a null handle must not match one of them.
  if (!msg) return -1;
  for (std::size_t i = 0; i < FRows.size(); ++i)
    if (FRows[i].Msg == msg) return static_cast<int>(i);
  return -1;
}

// The pointers are borrowed from the rows' handles and keep no message alive.
std::unordered_set<const TEmailMsg*> THeldMailModel::Listed() const {
  std::unordered_set<const TEmailMsg*> listed;
  for (const TShownRow& row : FRows) listed.insert(row.Msg.get());
  return listed;
}

// The row stays where it is: when the list is sorted by category, SortBy must follow before
// InsertSorted can rely on the order again.
void THeldMailModel::SetCategory(int row, std::int32_t category) {
  if (row < 0 || row >= rowCount()) return;
  TShownRow& shown = FRows[static_cast<std::size_t>(row)];
  shown.Category = category;
  shown.Cells[1] = HeldCategoryText(category, false);
  emit dataChanged(index(row, 1), index(row, 1));
}

// Unlike the row getters, this throws std::out_of_range for a row outside the model.
int THeldMailModel::Compare(int a, int b) const {
  return Compare(FRows.at(static_cast<std::size_t>(a)), FRows.at(static_cast<std::size_t>(b)));
}

int THeldMailModel::Compare(const TShownRow& a, const TShownRow& b) const {
  // The sign only gives the direction, applied at the end. A column beyond kColumns compares all
  // rows as equal.
  const int k = std::abs(FSortColumn);
  int result = 0;
  if (k == 1) {
    result = a.Icon - b.Icon;
  } else if (k == 3) {
    // Compares as numbers, so "9%" comes before "10%"; "?" leaves an empty text and counts as 0.
    auto value = [](const TShownRow& row) {
      QString text = row.Cells[2];
      text.chop(1);
      bool ok = false;
      const int number = text.toInt(&ok);
      return ok ? number : 0;
    };
    result = value(a) - value(b);
  } else if (k == 7) {
    const double ta = a.ReceivedLocal.value_or(0);
    const double tb = b.ReceivedLocal.value_or(0);
    result = static_cast<int>(std::trunc((ta - tb) * 1000));
  } else if (k >= 2 && k <= kColumns) {
    result = QString::localeAwareCompare(a.Cells[k - 1].toLower(), b.Cells[k - 1].toLower());
  }
  return FSortColumn < 0 ? -result : result;
}

void THeldMailModel::SortBy() {
  const auto before = [this](const TShownRow& a, const TShownRow& b) { return Compare(a, b) < 0; };
  bool sorted = true;
  // Comparing neighbours is enough to know the order holds; leaving here spares the views a layout
  // change.
  for (std::size_t i = 1; sorted && i < FRows.size(); ++i) sorted = !before(FRows[i], FRows[i - 1]);
  if (sorted) return;
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Sorts row numbers instead of rows, because the old places are needed afterwards to move the
  // views' indexes.
  std::vector<int> order(FRows.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return before(FRows[static_cast<std::size_t>(a)], FRows[static_cast<std::size_t>(b)]);
  });
  // The inverse of `order`: with order {2, 0, 1}, old row 2 goes to 0, row 0 to 1 and row 1 to 2.
  std::vector<int> placeOf(FRows.size());
  std::vector<TShownRow> rows;
  rows.reserve(FRows.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    placeOf[static_cast<std::size_t>(order[i])] = static_cast<int>(i);
    rows.push_back(std::move(FRows[static_cast<std::size_t>(order[i])]));
  }
  FRows = std::move(rows);
  // The views' selections and current rows follow their messages.
  const QModelIndexList from = persistentIndexList();
  QModelIndexList to;
  to.reserve(from.size());
  for (const QModelIndex& index : from)
    to.append(this->index(placeOf[static_cast<std::size_t>(index.row())], index.column()));
  // Must come between the two layout signals, or the views would restore their selections on the
  // old row numbers.
  changePersistentIndexList(from, to);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

}  // namespace halvorn
