#include "ui/rules/class_page_builder.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QRadioButton>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/text_helpers.h"
#include "platform/qt_text.h"

namespace halvorn {

std::string PageKeyOf(const TTestKeys& keys, const std::string& key, const std::string& fallback) {
  const auto found = keys.find(key);
  return found == keys.end() ? fallback : found->second;
}

bool PageKeyOn(const TTestKeys& keys, const std::string& key, bool fallback) {
  const auto found = keys.find(key);
  if (found == keys.end()) return fallback;
  const std::string value = TrimText(found->second);
  return value == "1" || value == "-1" || SameText1252(value, "true");
}

void ClearRadios(QButtonGroup* group) {
  group->setExclusive(false);
  for (QAbstractButton* button : group->buttons()) button->setChecked(false);
  group->setExclusive(true);
}

QButtonGroup* TClassPageBuilder::RadioGroup(const char* name, const char* caption,
                                            const std::vector<std::string>& items, QLayout* into,
                                            Qt::Orientation orientation) {
  auto* box = new QGroupBox(QString::fromLatin1(caption), FPage);
  box->setObjectName(QString::fromLatin1(name));
  QBoxLayout* layout = orientation == Qt::Vertical ? static_cast<QBoxLayout*>(new QVBoxLayout(box))
                                                   : new QHBoxLayout(box);
  auto* group = new QButtonGroup(box);
  group->setExclusive(true);
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* radio = new QRadioButton(platform::FromCodePage1252(items[i]), box);
    radio->setObjectName(QString::fromLatin1(name) + QStringLiteral("Item%1").arg(i));
    layout->addWidget(radio);
    group->addButton(radio, static_cast<int>(i));
  }
  (into != nullptr ? into : FLayout)->addWidget(box);
  return group;
}

QButtonGroup* TClassPageBuilder::Radio(const char* name, const char* caption, const std::string& key,
                                       const std::vector<std::string>& items,
                                       const std::vector<std::string>& values,
                                       const std::string& fallback) {
  QButtonGroup* group = RadioGroup(name, caption, items);
  const int field = Add({[group, key, values, fallback](const TTestKeys& keys) {
                           const std::string stored = TrimText(PageKeyOf(keys, key, fallback));
                           ClearRadios(group);
                           for (std::size_t i = 0; i < values.size(); ++i)
                             if (SameText1252(values[i], stored))
                               group->button(static_cast<int>(i))->setChecked(true);
                         },
                         [group, key, values](TTestKeys& keys) {
                           const int chosen = group->checkedId();
                           if (chosen < 0) return false;
                           keys[key] = values[static_cast<std::size_t>(chosen)];
                           return true;
                         }});
  auto changed = Changed(field);
  QObject::connect(group, &QButtonGroup::idClicked, FPage, [changed] { changed(); });
  return group;
}

QCheckBox* TClassPageBuilder::Check(const char* name, const char* caption, const std::string& key,
                                    bool fallback, QLayout* into) {
  auto* box = new QCheckBox(QString::fromLatin1(caption), FPage);
  box->setObjectName(QString::fromLatin1(name));
  (into != nullptr ? into : FLayout)->addWidget(box);
  const int field = Add({[box, key, fallback](const TTestKeys& keys) {
                           box->setChecked(PageKeyOn(keys, key, fallback));
                         },
                         [box, key](TTestKeys& keys) {
                           keys[key] = box->isChecked() ? "1" : "0";
                           return true;
                         }});
  auto changed = Changed(field);
  QObject::connect(box, &QCheckBox::clicked, FPage, [changed] { changed(); });
  return box;
}

}  // namespace halvorn
