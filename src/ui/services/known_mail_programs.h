// The mail programs that the interception layer has asked about, with the
// user's decision for each: may it send while it is not the active program,
// and what becomes of its POP3 (downloading) and SMTP (sending) connections.
//
// The interception requests look a program up by its file path, adding it
// when it is new; the settings file keeps the list as the value
// "MailPrograms" of the section "Security"; the dialog "Known Mail Programs"
// (known_mail_programs_form.h) lets the user review and change it.
//
// Stored form: a comma text with one item per program, in list order; each
// item is itself the comma text of four items: the path, "1" or "0" for
// background sends, the POP3 mode and the SMTP mode as decimal numbers.
//
// Main thread only: the requests arrive on it and the dialog is modal there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvorn {

// What happens to a program's connections (PopMode, SmtpMode).
inline constexpr std::uint8_t kInterceptConnections = 0;
inline constexpr std::uint8_t kNeverInterceptConnections = 1;
inline constexpr std::uint8_t kBlockInternetAccess = 2;

class TMailProgramInfo {
 public:
  // The program file's path; the list's key, compared without case.
  std::string Path;
  bool AllowBackgroundSends = true;
  std::uint8_t PopMode = kInterceptConnections;
  std::uint8_t SmtpMode = kInterceptConnections;

  void Assign(const TMailProgramInfo& other) { *this = other; }
  // The entry's comma text of four items.
  std::string SaveToText() const;
  // Reads the entry's comma text: a missing item leaves its field as it is;
  // a mode that is not a number from 0 to 2 keeps the current value.
  void LoadFromText(const std::string& text);
};

class TMailProgramInfoList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  TMailProgramInfo& Items(int index) { return *FItems.at(static_cast<std::size_t>(index)); }
  const TMailProgramInfo& Items(int index) const {
    return *FItems.at(static_cast<std::size_t>(index));
  }
  // Appends the entry; the list owns it. Answers it.
  TMailProgramInfo& Add(std::unique_ptr<TMailProgramInfo> info);
  // The first entry whose path equals the text without case; -1 when none.
  int IndexOfPath(const std::string& path) const;
  // The first entry of that path; a new one with the default decisions,
  // appended, when there is none.
  TMailProgramInfo& FindOrAdd(const std::string& path);
  // Copies of the other list's entries, in order, in place of this one's.
  void Assign(const TMailProgramInfoList& other);
  void Clear() { FItems.clear(); }

  std::string SaveToText() const;
  // One entry per item of the outer comma text, each starting from the
  // defaults; an empty text gives an empty list.
  void LoadFromText(const std::string& text);

 private:
  std::vector<std::unique_ptr<TMailProgramInfo>> FItems;
};

// The program's one list of known mail programs.
TMailProgramInfoList& MailProgramList();

}  // namespace halvorn
