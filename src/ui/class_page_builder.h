// The builder of the Rules tab's class pages (test_pages.h): a page with a
// bold heading, then controls one under the other, each a field of the
// page. The test pages and the action pages add their own kinds of
// controls on top of it.
//
// Main thread only.
#pragma once

#include <QBoxLayout>
#include <QFont>
#include <QLabel>
#include <QString>

#include <functional>
#include <utility>

#include "ui/test_pages.h"

namespace halvorn {

class TClassPageBuilder {
 public:
  // The page is named className + "Page", its heading className +
  // "Heading".
  TClassPageBuilder(QWidget* parent, const char* className, const char* heading)
      : FPage(new TTestClassPage(parent)), FLayout(new QVBoxLayout(FPage)) {
    FPage->setObjectName(QString::fromLatin1(className) + QStringLiteral("Page"));
    auto* label = new QLabel(QString::fromLatin1(heading), FPage);
    label->setObjectName(QString::fromLatin1(className) + QStringLiteral("Heading"));
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    FLayout->addWidget(label);
  }

  TTestClassPage* Page() { return FPage; }
  QVBoxLayout* Layout() { return FLayout; }

  // A word-wrapped label under the controls before it.
  QLabel* Label(const QString& name, const char* text) {
    auto* label = new QLabel(QString::fromLatin1(text), FPage);
    label->setObjectName(name);
    label->setWordWrap(true);
    FLayout->addWidget(label);
    return label;
  }
  QLabel* Label(const char* name, const char* text) {
    return Label(QString::fromLatin1(name), text);
  }

  // Adds a field; answers its index.
  int Add(TTestPageField field) {
    FPage->Fields.push_back(std::move(field));
    return static_cast<int>(FPage->Fields.size()) - 1;
  }
  // Reports field i's whole change to the page's owner.
  std::function<void()> Changed(int field) {
    TTestClassPage* page = FPage;
    return [page, field] {
      if (page->OnChanged) page->OnChanged(field);
    };
  }

  // A row of controls side by side.
  QHBoxLayout* Row() {
    auto* row = new QHBoxLayout;
    FLayout->addLayout(row);
    return row;
  }

  void Finish() { FLayout->addStretch(); }

 protected:
  TTestClassPage* FPage;
  QVBoxLayout* FLayout;
};

}  // namespace halvorn
