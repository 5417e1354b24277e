// The report files of a message: names, links, the summary table and the
// full and summary reports.
#include "message/email_msg_reports.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string_view>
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
#include "message/store/store_files.h"

namespace halvorn {

namespace {

// Messages and backups are read up to the size a message may have.
constexpr std::size_t kReportsMaxBackupBytes = static_cast<std::size_t>(INT32_MAX);

constexpr const char* kFullReportPrefix = "Full_Report ";
constexpr const char* kSummaryReportPrefix = "Summary_Report ";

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

// The names taken in the reports folder: their bytes in one buffer, a
// table of their hashes (open addressing, at most half full, 16 bytes a
// slot) and beside it a byte for each slot, its tag: 0 for a free slot, else
// the high bit and seven more bits of the hash. A draw - one for every
// message's report link - makes no string or node of its own, and probes
// only the tags, which stay in the cache when the slots do not (a folder of
// a day's reports outgrows it): a slot is read only when its tag matches,
// for a name drawn anew about once in a hundred, and is otherwise only
// written. A name drawn for a report not written yet carries a mark.
class TTakenNames {
 public:
  // Adds the name, marked unwritten when asked; false when it is there.
  bool Insert(std::string_view name, bool unwritten) { return Insert(name, unwritten, Hash(name)); }

  // The name's hash for Insert, its tag asked from memory meanwhile.
  std::uint64_t Prepare(std::string_view name) const {
    const std::uint64_t hash = Hash(name);
    if (!FTags.empty()) __builtin_prefetch(&FTags[hash & (FTags.size() - 1)]);
    return hash;
  }

  // Insert of a name whose hash is known (Prepare).
  bool Insert(std::string_view name, bool unwritten, std::uint64_t hash) {
    // No file name is that long; the slot could not hold its size.
    if (name.size() > kMaxSize) return false;
    if ((FCount + 1) * 2 > FSlots.size()) Grow();
    const std::size_t i = IndexOf(name, hash);
    if (FTags[i] != 0) return false;
    FTags[i] = TagOf(hash);
    FSlots[i] = {hash, kUsed | (unwritten ? kUnwritten : 0) | (name.size() << kSizeShift) |
                           (static_cast<std::uint64_t>(FNames.size()) << kOffsetShift)};
    FNames.append(name);
    ++FCount;
    return true;
  }

  // True when the name is there with the mark, which it loses.
  bool TakeUnwritten(std::string_view name) {
    if (FCount == 0) return false;
    const std::size_t i = IndexOf(name, Hash(name));
    if (FTags[i] == 0) return false;
    TSlot& slot = FSlots[i];
    if ((slot.Place & kUnwritten) == 0) return false;
    slot.Place &= ~kUnwritten;
    return true;
  }

  void Clear() {
    std::fill(FSlots.begin(), FSlots.end(), TSlot{});
    std::fill(FTags.begin(), FTags.end(), std::uint8_t{0});
    FNames.clear();
    FCount = 0;
  }

 private:
  // Place: bit 0 used, bit 1 unwritten, then 16 bits of the name's size
  // and its offset in FNames above them.
  struct TSlot {
    std::uint64_t Hash = 0;
    std::uint64_t Place = 0;
  };
  static constexpr std::uint64_t kUsed = 1;
  static constexpr std::uint64_t kUnwritten = 2;
  static constexpr int kSizeShift = 2;
  static constexpr std::size_t kMaxSize = 0xFFFF;
  static constexpr int kOffsetShift = 18;

  static std::uint64_t Hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

  // The top bits of the hash, which the slot's index (its low bits) does
  // not use; never 0.
  static std::uint8_t TagOf(std::uint64_t hash) {
    return static_cast<std::uint8_t>(0x80 | (hash >> 57));
  }

  std::string_view NameOf(const TSlot& slot) const {
    return std::string_view(FNames).substr(slot.Place >> kOffsetShift,
                                           (slot.Place >> kSizeShift) & kMaxSize);
  }

  // The index of the slot holding the name, else of the free slot where it
  // goes.
  std::size_t IndexOf(std::string_view name, std::uint64_t hash) const {
    const std::size_t mask = FTags.size() - 1;
    const std::uint8_t tag = TagOf(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint8_t there = FTags[i];
      if (there == 0) return i;
      if (there == tag && FSlots[i].Hash == hash && NameOf(FSlots[i]) == name) return i;
    }
  }

  void Grow() {
    const std::size_t size = std::max<std::size_t>(kFirstSlots, FSlots.size() * 2);
    std::vector<TSlot> old(size);
    old.swap(FSlots);
    std::vector<std::uint8_t> oldTags(size);
    oldTags.swap(FTags);
    const std::size_t mask = size - 1;
    for (std::size_t j = 0; j < old.size(); ++j) {
      if (oldTags[j] == 0) continue;
      std::size_t i = old[j].Hash & mask;
      while (FTags[i] != 0) i = (i + 1) & mask;
      FSlots[i] = old[j];
      FTags[i] = oldTags[j];
    }
  }

  static constexpr std::size_t kFirstSlots = 1024;  // a power of two, as every size after it
  std::vector<TSlot> FSlots;
  std::vector<std::uint8_t> FTags;
  std::size_t FCount = 0;
  std::string FNames;
};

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
// The paths drawn whose report has not been written yet are marked too: a
// report about to be written at such a path needs no look for an earlier
// one, as nobody of ours wrote there (another program's file there makes the
// write draw again).
class TReportsFolder {
 public:
  TReportsFolder() {
    std::string name;
    CleanUniquePathParts("", kReportFileExtension, false, name, FExtension);
  }

  // Puts a new path in `path`: the folder + the cleaned prefix and name, a
  // suffix and the extension; answers where its file name begins, or npos
  // when the folder cannot be read. A path drawn to be written at once
  // (`writing`) is not marked unwritten.
  std::size_t Draw(const std::string& userId, std::string_view prefix, std::string_view name,
                   bool writing, std::string& path) {
    const std::lock_guard<std::mutex> guard(FLock);
    if (!FreshLocked(userId) && !ReadLocked(userId)) return std::string::npos;
    path.assign(FPath).append(1, '/');
    const std::size_t start = path.size();
    // Cleaned piece by piece, the two are cut as one name.
    AppendCleanUniqueName(prefix, FExtension.size(), false, path);
    AppendCleanUniqueName(name, FExtension.size() + (path.size() - start), false, path,
                          path.size() > start);
    const std::size_t stem = path.size();
    for (int draw = 0; draw < 1000; ++draw) {
      path.resize(stem);
      AppendRandomUniqueSuffix(path);
      path.append(FExtension);
      const std::string_view name = std::string_view(path).substr(start);
      const std::uint64_t hash = FTaken.Prepare(name);
      if (IsReservedPath(path)) continue;
      if (FTaken.Insert(name, !writing, hash)) return start;
    }
    return std::string::npos;
  }

  // True when the path was drawn here and its report is not written yet;
  // from now on it counts as written (or about to be). Any thread.
  bool TakeUnwritten(const std::string& path) {
    const std::lock_guard<std::mutex> guard(FLock);
    return TakeUnwrittenIn(FTaken, FPath, path) || TakeUnwrittenIn(FEarlier, FEarlierPath, path);
  }

 private:
  static std::int64_t Today() { return static_cast<std::int64_t>(std::floor(Now())); }

  // True when the names read still hold: read for the user, the same day,
  // in the install folder found then.
  bool FreshLocked(const std::string& userId) const {
    return FRead && FDay == Today() && FGeneration == InstallDirGeneration() &&
           FUserId == userId;
  }

  // True when the path lies in the folder and the table holds its name
  // marked; the mark is taken.
  static bool TakeUnwrittenIn(TTakenNames& names, const std::string& folder,
                              const std::string& path) {
    if (folder.empty() || path.size() <= folder.size() + 1 ||
        path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/')
      return false;
    const std::string_view name = std::string_view(path).substr(folder.size() + 1);
    return name.find('/') == std::string_view::npos && names.TakeUnwritten(name);
  }

  bool ReadLocked(const std::string& userId) {
    // The marks of the reading before stay for the reports drawn then and
    // written after this reading; older ones are forgotten (a message
    // deleted before its report), and such a report is then looked for on
    // the disk as any other.
    if (FRead) {
      std::swap(FEarlier, FTaken);
      FEarlierPath = FPath;
    }
    FRead = false;
    FTaken.Clear();
    // Taken before the folder is asked for: a change of the install folder
    // while it is read makes the next draw read again.
    const std::uint64_t generation = InstallDirGeneration();
    FPath = StoreReportsFolder(userId);
    std::error_code error;
    for (std::filesystem::directory_iterator entry(FPath, error), end; !error && entry != end;
         entry.increment(error))
      FTaken.Insert(entry->path().filename().string(), false);
    if (error) return false;
    FUserId = userId;
    FGeneration = generation;
    FDay = Today();
    FRead = true;
    return true;
  }

  std::mutex FLock;
  std::string FExtension;
  bool FRead = false;
  std::string FUserId;
  std::string FPath;
  std::int64_t FDay = 0;
  std::uint64_t FGeneration = 0;
  TTakenNames FTaken;
  // The names of the reading before, for their marks, and their folder.
  TTakenNames FEarlier;
  std::string FEarlierPath;
};

TReportsFolder& ReportsFolder() {
  static TReportsFolder folder;
  return folder;
}

// Puts a new free path in the reports folder in `path`, from the prefix and
// the first 25 characters of the decoded Subject; answers where its file
// name begins. `writing` when a report is written there at once.
std::size_t DrawReportPath(TEmailMsg& msg, const char* prefix, bool writing, std::string& path) {
  std::string subject;
  msg.GetHeader()->GetSubject(subject);
  const std::string userId = UserIdOf(msg);
  const std::string_view cut = std::string_view(subject).substr(0, 25);
  const std::size_t start = ReportsFolder().Draw(userId, prefix, cut, writing, path);
  if (start != std::string::npos) return start;
  path = NewReportPath(userId, prefix + std::string(cut));
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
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
  if (IsBareFileName(name)) return name;
  std::string path;
  const std::size_t start = DrawReportPath(msg, prefix, false, path);
  name.assign(path, start);
  msg.SetInfoValue(key, name);
  return name;
}

// The path of a report: its name in the reports folder found now (made
// again when it was removed).
void ReportPath(TEmailMsg& msg, TEmailInfoKey key, const char* prefix, std::string& path) {
  const std::string name = ReportName(msg, key, prefix);
  path = StoreFilePath(TStoreFileKind::Report, UserIdOf(msg), name);
}

// Writes a new report file at the path, of what `produce` answers (made at
// the commit when the message's batch defers its writes: it must not read
// the message); when the name is taken meanwhile, under a new name, which
// is stored.
std::string WriteReportFile(TEmailMsg& msg, TEmailInfoKey key, const char* prefix,
                            const std::string& path, std::function<std::string()> produce) {
  // In the message's batch the file rides on its commit (a report is never
  // the only copy of mail); a name taken before then is drawn again there.
  std::string written;
  std::weak_ptr<TEmailMsg> weak = msg.weak_from_this();
  const std::string error = WriteProducedFileInBatch(
      msg.OpenBatch(), path, std::move(produce), false, [weak, prefix]() -> std::string {
        TEmailMsgRef self = weak.lock();
        std::string drawn;
        if (self) DrawReportPath(*self, prefix, true, drawn);
        return drawn;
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
  if (!backup.empty() && ReadFileBytes(backup, kReportsMaxBackupBytes, source.Backup).empty()) {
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
    TEmailMsgRef view = TEmailMsg::CreateContentOnly();
    view->SetEnsureTextPart(false);
    view->SetRawMail(raw);
    view->GetRawTextJoined(joined);
    // Its parse holds the text once more: gone before the escaped copy is
    // made (for a large message the report's part of the commit's peak).
    view.reset();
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
  link = LocalLinkOfViews("GetReport", {{"UserId", userId}, {"File", name}});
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
  std::string userId;
  GetUserId(userId);
  path = StoreFilePath(TStoreFileKind::Backup, userId, name);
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
