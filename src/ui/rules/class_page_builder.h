// The builder of the Rules tab's class pages (test_pages.h): a page with a
// bold heading, then controls one under the other, each a field of the
// page, and the controls both kinds of page use (radio groups, check
// boxes). The test pages and the action pages add their own kinds of
// controls on top of it.
//
// Main thread only.
#pragma once

#include <QBoxLayout>
#include <QFont>
#include <QLabel>
#include <QString>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "foundation/text/numbers.h"
#include "ui/rules/test_pages.h"

class QButtonGroup;
class QCheckBox;

namespace halvorn {

// A key's stored value; `fallback` when the section has none.
std::string PageKeyOf(const TTestKeys& keys, const std::string& key,
                      const std::string& fallback = {});
// A stored yes ("1", "-1" or "true" in any case, blanks around ignored);
// `fallback` when the section has no such key.
bool PageKeyOn(const TTestKeys& keys, const std::string& key, bool fallback = false);
// A whole number of the text, trimmed (ParseTrimmedDecimal); false when it
// is none or beyond 64 bits.
inline bool PageNumber(const std::string& text, std::int64_t& number) {
  return ParseTrimmedDecimal(text, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max(), number);
}
// Unchecks every button of the exclusive group.
void ClearRadios(QButtonGroup* group);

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

  // A radio group that is not a field by itself (the caller's field reads
  // and shows it): a box named `name`, its buttons `name` + "Item" + i, one
  // under the other or side by side, added to `into` (the page when null).
  QButtonGroup* RadioGroup(const char* name, const char* caption,
                           const std::vector<std::string>& items, QLayout* into = nullptr,
                           Qt::Orientation orientation = Qt::Vertical);
  // A radio group over one key: item i stores values[i]; shown as the item
  // whose value equals the stored one ignoring case (`fallback` when none is
  // stored; no item when no value equals it).
  QButtonGroup* Radio(const char* name, const char* caption, const std::string& key,
                      const std::vector<std::string>& items, const std::vector<std::string>& values,
                      const std::string& fallback = {});
  // A check box over one key: "1" or "0"; `fallback` shows when the section
  // has no such key.
  QCheckBox* Check(const char* name, const char* caption, const std::string& key,
                   bool fallback = false, QLayout* into = nullptr);

  // Ends the page with the space below its controls; answers the page.
  TTestClassPage* Finish() {
    FLayout->addStretch();
    return FPage;
  }

 protected:
  TTestClassPage* FPage;
  QVBoxLayout* FLayout;
};

}  // namespace halvorn
