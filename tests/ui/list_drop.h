// A drop on a list widget as Qt delivers one from a drag of its own items
// (QDrag's loop does not run offscreen, so tests send the events).
#pragma once

#include <QApplication>
#include <QDropEvent>
#include <QListWidget>
#include <QMimeData>

namespace halvorn::test {

// Drops at the row's centre; a row past the last item drops below it.
inline void DropOnListRow(QListWidget* list, int row) {
  const QPoint at = row < list->count() ? list->visualItemRect(list->item(row)).center()
                                        : QPoint(10, list->viewport()->height() - 3);
  QMimeData data;
  data.setData(QStringLiteral("application/x-qabstractitemmodeldatalist"), QByteArray("x"));
  QDragEnterEvent enter(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &enter);
  QDragMoveEvent move(at, Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &move);
  QDropEvent drop(QPointF(at), Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &drop);
  QApplication::processEvents();
}

}  // namespace halvorn::test
