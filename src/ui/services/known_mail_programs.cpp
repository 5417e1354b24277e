#include "ui/services/known_mail_programs.h"

#include "foundation/text/code_page_1252.h"
#include "foundation/text/numbers.h"
#include "foundation/text/string_list.h"

namespace halvorn {

namespace {

// A mode item: a number from 0 to 2, else the current value stays.
void ReadMailProgramMode(const std::string& item, std::uint8_t& mode) {
  std::int32_t value = 0;
  if (TryStrToInt(item, value) && value >= 0 && value <= kBlockInternetAccess)
    mode = static_cast<std::uint8_t>(value);
}

}  // namespace

std::string TMailProgramInfo::SaveToText() const {
  TStringList items;
  items.Add(Path);
  items.Add(AllowBackgroundSends ? "1" : "0");
  items.Add(std::to_string(PopMode));
  items.Add(std::to_string(SmtpMode));
  return items.CommaText();
}

void TMailProgramInfo::LoadFromText(const std::string& text) {
  TStringList items;
  items.SetCommaText(text);
  if (items.Count() > 0) Path = items[0];
  if (items.Count() > 1) AllowBackgroundSends = items[1] == "1";
  if (items.Count() > 2) ReadMailProgramMode(items[2], PopMode);
  if (items.Count() > 3) ReadMailProgramMode(items[3], SmtpMode);
}

TMailProgramInfo& TMailProgramInfoList::Add(std::unique_ptr<TMailProgramInfo> info) {
  if (!info) info = std::make_unique<TMailProgramInfo>();
  FItems.push_back(std::move(info));
  return *FItems.back();
}

int TMailProgramInfoList::IndexOfPath(const std::string& path) const {
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (SameText1252(FItems[i]->Path, path)) return static_cast<int>(i);
  return -1;
}

TMailProgramInfo& TMailProgramInfoList::FindOrAdd(const std::string& path) {
  const int index = IndexOfPath(path);
  if (index >= 0) return Items(index);
  auto info = std::make_unique<TMailProgramInfo>();
  info->Path = path;
  return Add(std::move(info));
}

void TMailProgramInfoList::Assign(const TMailProgramInfoList& other) {
  if (&other == this) return;
  FItems.clear();
  for (const auto& item : other.FItems) Add(std::make_unique<TMailProgramInfo>(*item));
}

std::string TMailProgramInfoList::SaveToText() const {
  TStringList items;
  for (const auto& item : FItems) items.Add(item->SaveToText());
  return items.CommaText();
}

void TMailProgramInfoList::LoadFromText(const std::string& text) {
  FItems.clear();
  TStringList items;
  items.SetCommaText(text);
  for (int i = 0; i < items.Count(); ++i) {
    auto info = std::make_unique<TMailProgramInfo>();
    info->LoadFromText(items[i]);
    Add(std::move(info));
  }
}

TMailProgramInfoList& MailProgramList() {
  static TMailProgramInfoList list;
  return list;
}

}  // namespace halvorn
