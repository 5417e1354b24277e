// The report files of a message: names, links, the summary table and the
// full and summary reports.
#include "message/email_msg_reports.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <unordered_set>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/files/atomic_file.h"
#include "foundation/files/durability_batch.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/unique_paths.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/mutex_critical_section.h"
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "message/email_msg.h"
#include "message/page_texts.h"
#include "message/quor_url.h"

namespace halvorn {

namespace {

// Messages and backups are read up to the size a message may have.
constexpr std::size_t kMaxBackupBytes = static_cast<std::size_t>(INT32_MAX);

constexpr const char* kFullReportPrefix = "Full_Report ";
constexpr const char* kSummaryReportPrefix = "Summary_Report ";
constexpr const char* kReportExtension = ".htm";

// The date format of the message information; "m" is always the month.
constexpr const char* kDateSentFormat = "ddd, d mmm yyyy hh:nn:ss ";

constexpr const char* kStyleLine =
    "<STYLE type=\"text/css\"><!-- A:link { color: blue; text-decoration: underline} A:visited { "
    "color: brown; text-decoration: underline } A:active { color: red; text-decoration: underline "
    "}--></STYLE>";

std::string UserIdOf(TEmailMsg& msg) {
  std::string userId;
  msg.GetUserId(userId);
  return userId;
}

std::string Escaped(std::string text) {
  HtmlEscape(text);
  return text;
}

// The last component of a path of ours (never ending in "/").
std::string FileNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The reports folder and the names taken in it, read once a day, so that
// drawing a report name needs no look at the disk: each draw is checked
// against the names read and the names drawn since (a name drawn is taken at
// once, before its report is written). Read again each day and when the
// install folder found changes (InstallDirGeneration: no look at the disk or
// the environment for each draw). A name another program takes after the
// reading can still be drawn, in a folder made again after a removal too:
// the write never replaces a file and draws again (WriteReportFile). The
// writers place a report by the folder found then (ReportPath), which makes
// a removed folder again.
//
// The paths drawn whose report has not been written yet are kept too: a
// report about to be written at such a path needs no look for an earlier
// one, as nobody of ours wrote there (another program's file there makes the
// write draw again).
class TReportsFolder {
 public:
  // A new path for the name: the folder + the cleaned name, a suffix and the
  // extension. Empty when the folder cannot be read. A path drawn to be
  // written at once (`writing`) is not kept as unwritten.
  std::string Draw(const std::string& userId, const std::string& name, bool writing) {
    std::string cleanName;
    std::string cleanExtension;
    CleanUniquePathParts(name, kReportExtension, false, cleanName, cleanExtension);
    const std::lock_guard<std::mutex> guard(FLock);
    if (!FreshLocked(userId) && !ReadLocked(userId)) return {};
    std::string path;
    path.reserve(FPath.size() + 1 + cleanName.size() + kUniqueSuffixBytes + cleanExtension.size());
    for (int draw = 0; draw < 1000; ++draw) {
      path.assign(FPath).append("/").append(cleanName).append(RandomUniqueSuffix());
      path.append(cleanExtension);
      if (IsReservedPath(path) || !FTaken.insert(path.substr(FPath.size() + 1)).second) continue;
      // Paths drawn for reports that are never written (a message deleted
      // before its report) are forgotten now and then; theirs is then looked
      // for on the disk as any other.
      if (writing) return path;
      if (FUnwritten.size() >= kMaxUnwritten) FUnwritten.clear();
      FUnwritten.insert(path);
      return path;
    }
    return {};
  }

  // True when the path was drawn here and its report is not written yet;
  // from now on it counts as written (or about to be). Any thread.
  bool TakeUnwritten(const std::string& path) {
    const std::lock_guard<std::mutex> guard(FLock);
    return FUnwritten.erase(path) != 0;
  }

 private:
  static std::int64_t Today() { return static_cast<std::int64_t>(std::floor(Now())); }

  // True when the names read still hold: read for the user, the same day,
  // in the install folder found then.
  bool FreshLocked(const std::string& userId) const {
    return FRead && FDay == Today() && FGeneration == InstallDirGeneration() &&
           FUserId == userId;
  }

  bool ReadLocked(const std::string& userId) {
    FRead = false;
    FTaken.clear();
    // Taken before the folder is asked for: a change of the install folder
    // while it is read makes the next draw read again.
    const std::uint64_t generation = InstallDirGeneration();
    FPath = GetReportsDir(userId);
    std::error_code error;
    for (std::filesystem::directory_iterator entry(FPath, error), end; !error && entry != end;
         entry.increment(error))
      FTaken.insert(entry->path().filename().string());
    if (error) return false;
    FUserId = userId;
    FGeneration = generation;
    FDay = Today();
    FRead = true;
    return true;
  }

  std::mutex FLock;
  bool FRead = false;
  std::string FUserId;
  std::string FPath;
  std::int64_t FDay = 0;
  std::uint64_t FGeneration = 0;
  std::unordered_set<std::string> FTaken;
  static constexpr std::size_t kMaxUnwritten = 10000;
  std::unordered_set<std::string> FUnwritten;
};

TReportsFolder& ReportsFolder() {
  static TReportsFolder folder;
  return folder;
}

// A new free path in the reports folder from the prefix and the first 25
// characters of the decoded Subject; `writing` when a report is written
// there at once.
std::string DrawReportPath(TEmailMsg& msg, const char* prefix, bool writing) {
  std::string subject;
  msg.GetHeader()->GetSubject(subject);
  const std::string userId = UserIdOf(msg);
  std::string name = prefix;
  name.append(subject, 0, 25);
  std::string path = ReportsFolder().Draw(userId, name, writing);
  if (path.empty()) GetUniquePath(GetReportsDir(userId), name, kReportExtension, path);
  return path;
}

// A report was written at the path before (by an earlier run, or earlier in
// this one), or waits there for its batch's commit: it is not written again.
bool ReportWritten(const std::string& path) {
  return !ReportsFolder().TakeUnwritten(path) && (IsReservedPath(path) || FileExists(path));
}

// The file name of a report: the name stored under the key, else a new one,
// stored. A link needs no more: the folder is not looked for.
std::string ReportName(TEmailMsg& msg, TEmailInfoKey key, const char* prefix) {
  std::string name = msg.GetInfoValue(key);
  if (IsPlainFileName(name)) return name;
  name = FileNameOf(DrawReportPath(msg, prefix, false));
  msg.SetInfoValue(key, name);
  return name;
}

// The path of a report: its name in the reports folder found now (made
// again when it was removed).
void ReportPath(TEmailMsg& msg, TEmailInfoKey key, const char* prefix, std::string& path) {
  const std::string name = ReportName(msg, key, prefix);
  path = GetReportsDir(UserIdOf(msg)) + "/" + name;
}

// Writes a new report file at the path, of what `produce` answers (made at
// the commit when the thread's batch defers its writes: it must not read
// the message); when the name is taken meanwhile, under a new name, which
// is stored.
std::string WriteReportFile(TEmailMsg& msg, TEmailInfoKey key, const char* prefix,
                            const std::string& path, std::function<std::string()> produce) {
  // In a durability batch the file rides on its commit (a report is never
  // the only copy of mail); a name taken before then is drawn again there.
  std::string written;
  std::weak_ptr<TEmailMsg> weak = msg.weak_from_this();
  const std::string error = WriteProducedFileInCurrentBatch(
      path, std::move(produce), false, [weak, prefix]() -> std::string {
        TEmailMsgRef self = weak.lock();
        return self ? DrawReportPath(*self, prefix, true) : std::string();
      },
      written, [weak, key, path](const std::string& placed) {
        TEmailMsgRef self = weak.lock();
        if (self && !placed.empty() && placed != path) self->SetInfoValue(key, FileNameOf(placed));
      });
  if (error.empty() && written != path) msg.SetInfoValue(key, FileNameOf(written));
  return error;
}

// The lines of a fragment meant for HTML output, each followed by CR LF.
std::string HtmlForm(const TSimpleHtml& fragment) {
  TSimpleHtml html;
  fragment.CopyFiltered(html, 255, kHtmlKindHtml);
  return html.Text();
}

// Appends the lines with their levels and kinds.
void AppendTagged(TSimpleHtml& target, const TSimpleHtml& lines) {
  for (int i = 0; i < lines.Count(); ++i) target.AddItem(lines.Item(i));
}

// A copy cut to the level.
TSimpleHtml UpToLevel(const TSimpleHtml& source, int level) {
  TSimpleHtml copy = source;
  copy.KeepLevel(level);
  return copy;
}

// What the report's raw text is made of, taken when the report is: the raw
// backup's bytes when it can be read, else the message's own text as it
// stands then (GetRawTextJoined).
struct TRawTextSource {
  bool FromBackup = false;
  std::string Backup;
  std::string Joined;
};

TRawTextSource TakeRawTextSource(TEmailMsg& msg) {
  TRawTextSource source;
  std::string backup;
  msg.GetBackupFileName(backup);
  if (!backup.empty() && ReadFileBytes(backup, kMaxBackupBytes, source.Backup).empty()) {
    source.FromBackup = true;
  } else {
    source.Backup.clear();
    msg.GetRawTextJoined(source.Joined);
  }
  return source;
}

// The raw text of the message as the report shows it, each line escaped:
// the raw backup, else the message's own text, both rebuilt from their
// parts. Reads no message of the queues: any thread.
std::string RawTextSection(TRawTextSource source) {
  std::string joined;
  if (source.FromBackup) {
    // The backup's lines are the message as received: read as message
    // lines, so a first line of the sender's cannot pass for the program's
    // property line.
    TStringList raw;
    raw.SetText(source.Backup);
    std::string().swap(source.Backup);
    TEmailMsgRef view = TEmailMsg::Create();
    view->SetSaveChanges(false);
    view->SetEnsureTextPart(false);
    view->FSetFlaggedDeleted(true);
    view->SetRawMail(raw);
    view->GetRawTextJoined(joined);
  } else {
    joined = std::move(source.Joined);
  }
  // Every CR LF, lone CR and lone LF ends a line (the joined text ends with
  // one); the lines escaped and joined by CR LF.
  std::string text;
  text.reserve(joined.size() + joined.size() / 8);
  std::size_t start = 0;
  for (;;) {
    const std::size_t stop = FindLineBreak(joined, start);
    if (stop == std::string::npos) break;
    if (start > 0) text += "\r\n";
    AppendHtmlEscaped(std::string_view(joined).substr(start, stop - start), text);
    start = stop + LineBreakLength(joined, stop);
  }
  return text;
}

// The additional items as a list, for the full report.
std::string AdditionalInfoList(TEmailMsg& msg) {
  std::string list = "<ul>\r\n";
  bool any = false;
  TSimpleHtmlList& items = msg.AdditionalInfo();
  for (int i = 0; i < items.Count(); ++i) {
    TSimpleHtml html;
    items.Items(i).CopyFiltered(html, 255, kHtmlKindHtml);
    if (html.Empty()) continue;
    any = true;
    std::string first = html[0];
    if (first.starts_with(kHtmlBreak)) first.erase(0, 4);
    html.SetString(0, first);
    list += "<li>" + html.Text() + "</li>\r\n";
  }
  list += "</ul>";
  return any ? list : "No additional information was added.";
}

// The summary report's page; reads no message: any thread.
std::string SummaryReportPage(const std::string& subject, const std::string& logoLink,
                              const TSimpleHtml& messageInfo, const TSimpleHtml& summaryHtml) {
  static constexpr std::string_view kHead =
      "<!doctype html public \"-//w3c//dtd html 4.0 transitional//en\">\r\n"
      "<html>\r\n"
      " <head>\r\n"
      "  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\r\n"
      "  <meta name=\"GENERATOR\" content=\"Quorvantis\">\r\n"
      "   <title>Halvorn Summary Report for \"<!SubjectLine>\"</title>\r\n"
      " </head>\r\n"
      " <body>\r\n"
      "  <center><img SRC=\"<!QuorLogo>\"></center>\r\n"
      "  <hr width=\"100%\">\r\n"
      "  <H1>The following is Halvorn's summary report on your e-mail.</H1>\r\n";
  std::string page =
      FillPlaceholders(kHead, {{"<!SubjectLine>", Escaped(subject)},
                               {"<!QuorLogo>", logoLink}});
  page += messageInfo.Text();
  page += "<br>\r\n";
  page += summaryHtml.Text();
  page += " </body>\r\n</html>\r\n";
  return page;
}

}  // namespace

void BuildMessageInfo(TEmailMsg& msg) {
  TCriticalSectionGuard guard(msg.MessageLock());
  TSimpleHtml& info = msg.MessageInfo();
  info.Clear();
  TEmailHeader* header = msg.GetHeader();
  auto add = [&](const char* label, const std::string& value) {
    info.AddLine(label + Escaped(value), 1, kHtmlKindAll, true);
  };
  std::string value;
  header->GetValue("From", value);
  add("<b>Sent From:</b> ", value);
  value.clear();
  header->GetValue("To", value);
  add("<b>Sent To:</b> ", value);
  value.clear();
  header->GetValue("CC", value);
  add("<b>Carbon Copied to:</b> ", value);
  add("<b>Subject:</b> ", msg.GetSubject());
  try {
    if (header->IndexOfName("Date") < 0) return;
    TDateTime written = 0, zone = 0;
    const std::uint16_t flags = header->GetDate(written, zone);
    if (flags & (kDateEmpty | kDateBadDate | kDateBadTime)) return;
    // The local zone of that date, not of today: a winter date read in
    // summer is not an hour off.
    const std::string local = FormatDateTime(kDateSentFormat, UtcToLocal(written - zone));
    if (local.empty()) return;
    std::string line = "<b>Date Sent:</b> " + local + " local time zone";
    const std::string asWritten = FormatDateTime(kDateSentFormat, written);
    if (asWritten != local) line += " (" + asWritten + " sender's time zone.)";
    info.AddLine(line, 1, kHtmlKindAll, true);
  } catch (const std::exception&) {
    // A date that cannot be shown is left out.
  }
}

std::string WriteSummaryReportFile(TEmailMsg& msg) {
  TCriticalSectionGuard guard(msg.MessageLock());
  std::string path;
  msg.GetSummaryReportFileName(path);
  if (ReportWritten(path)) return {};
  if (msg.MessageInfo().Empty()) BuildMessageInfo(msg);
  // What the page shows is taken now; the page is put together by the
  // commit, on its thread, when the batch defers its writes.
  TSimpleHtml summary;
  msg.SummaryInfo().CopyFiltered(summary, 255, kHtmlKindHtml);
  auto produce = [subject = msg.GetSubject(), logo = LocalLink("Image", {{"Name", "Quor.jpg"}}),
                  info = msg.MessageInfo(), summary = std::move(summary)]() {
    return SummaryReportPage(subject, logo, info, summary);
  };
  return WriteReportFile(msg, TEmailInfoKey::SummaryReport, kSummaryReportPrefix, path,
                         std::move(produce));
}


// ---------------------------------------------------------------------------
// TEmailMsg

void TEmailMsg::GetFullReportFileName(std::string& path) {
  TMsgGuard guard(FLock);
  ReportPath(*this, TEmailInfoKey::ReportFile, kFullReportPrefix, path);
}

void TEmailMsg::GetSummaryReportFileName(std::string& path) {
  TMsgGuard guard(FLock);
  ReportPath(*this, TEmailInfoKey::SummaryReport, kSummaryReportPrefix, path);
}

void TEmailMsg::GetReportUrl(std::string& link) {
  TMsgGuard guard(FLock);
  link.clear();
  const std::string name = ReportName(*this, TEmailInfoKey::ReportFile, kFullReportPrefix);
  if (name.empty()) return;
  std::string userId;
  GetUserId(userId);
  link = LocalLink("GetReport", {{"UserId", userId}, {"File", name}});
}

void TEmailMsg::GetBackupUrl(const std::string& fileExt, std::string& link) {
  TMsgGuard guard(FLock);
  link.clear();
  const std::string name = GetInfoValue(TEmailInfoKey::BackupFile);
  if (name.empty()) return;
  std::string userId;
  GetUserId(userId);
  link = LocalLink("GetBackup", {{"UserId", userId}, {"File", name}, {"FileExt", fileExt}});
}

void TEmailMsg::GetBackupFileName(std::string& path) {
  TMsgGuard guard(FLock);
  path.clear();
  const std::string name = GetInfoValue(TEmailInfoKey::BackupFile);
  if (!IsPlainFileName(name)) return;
  std::string userId;
  GetUserId(userId);
  path = GetBackupsDir(userId) + "/" + name;
}

void TEmailMsg::GetAdditionalInfo(TSimpleHtml& target, int level) {
  TMsgGuard guard(FLock);
  target.Clear();
  bool taken = false;
  for (int i = 0; i < FAdditionalInfo.Count(); ++i) {
    TSimpleHtml item = UpToLevel(FAdditionalInfo.Items(i), level);
    if (item.Empty()) continue;
    item.EndWithBr();
    if (taken) target.AddLine("<HR width=\"30%\" align=\"left\">", 1, kHtmlKindHtml, false);
    AppendTagged(target, item);
    taken = true;
  }
}

std::string TEmailMsg::BuildSummaryInfo(int level) {
  TMsgGuard guard(FLock);
  const std::string error = WriteFullReport();
  FSummaryInfo.Clear();
  if (level == 0) return error;
  FSummaryInfo.AddLine(kStyleLine, 1, kHtmlKindHtml, false);
  FSummaryInfo.AddLine(
      "<table BORDER COLS=1 WIDTH=\"100%\" BGCOLOR=\"white\"><TH> Halvorn Summary Report </TH>", 1,
      kHtmlKindHtml, false);
  auto addBox = [&](const char* title, TSimpleHtml lines) {
    if (lines.Empty()) return;
    lines.WrapInBox(title);
    FSummaryInfo.AddLine("<tr><td>", 1, kHtmlKindHtml, false);
    AppendTagged(FSummaryInfo, lines);
    FSummaryInfo.AddLine("</td></tr>", 1, kHtmlKindHtml, false);
  };
  TSimpleHtml general = UpToLevel(FGeneralInfo, level);
  const TSimpleHtml general2 = UpToLevel(FGeneralInfo2, level);
  if (!general.Empty() && !general2.Empty()) general.AddBr();
  AppendTagged(general, general2);
  addBox("General information:", general);
  addBox("Halvorn Categories:", UpToLevel(FCategoryInfo, level));
  addBox("Message match information:", UpToLevel(FMatchInfo, level));
  const TSimpleHtml attachments = UpToLevel(FAttachmentInfo, level);
  if (!attachments.Empty()) {
    FSummaryInfo.AddLine("<tr><td>", 1, kHtmlKindHtml, false);
    AppendTagged(FSummaryInfo, attachments);
    FSummaryInfo.AddLine("</td></tr>", 1, kHtmlKindHtml, false);
  }
  addBox("Add to lists:", UpToLevel(FListInfo, level));
  TSimpleHtml additional;
  GetAdditionalInfo(additional, level);
  addBox("Additional Information:", additional);
  FSummaryInfo.AddLine("</table>", 1, kHtmlKindHtml, true);
  return error;
}

std::string TEmailMsg::WriteFullReport() {
  TMsgGuard guard(FLock);
  std::string path;
  GetFullReportFileName(path);
  if (ReportWritten(path)) return {};
  const std::string& memo = ReportTemplateMemo();
  if (memo.empty()) return {};
  BuildMessageInfo(*this);
  std::string subject;
  GetHeader()->GetSubject(subject);
  std::vector<TPlaceholder> placeholders = {
      {"!title", "Halvorn Email Report - " + Escaped(subject)},
      {"QuorLogoSm.jpg", LocalLink("Image", {{"Name", "Quor.jpg"}})},
      {"<!MessageInfo>", HtmlForm(FMessageInfo)},
      {"<!GeneralInfo>", HtmlForm(FGeneralInfo)},
      {"<!attatch>", HtmlForm(FAttachmentInfo)},
      {"<!qch>", HtmlForm(FMatchInfo)},
      {"<!addInfo>", AdditionalInfoList(*this)},
      {"<!RuleInfo>", HtmlForm(FRuleInfo)},
  };
  // What the page shows is taken now; the page itself (the raw text rebuilt
  // and escaped) may be put together by the commit, on its thread.
  auto source = std::make_shared<TRawTextSource>(TakeRawTextSource(*this));
  return WriteReportFile(
      *this, TEmailInfoKey::ReportFile, kFullReportPrefix, path,
      [&memo, placeholders = std::move(placeholders), source]() mutable {
        placeholders.push_back({"<!RawText>", RawTextSection(std::move(*source))});
        return FillPlaceholders(memo, placeholders);
      });
}

}  // namespace halvorn
