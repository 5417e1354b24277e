#include "message/email_msg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "foundation/app/log.h"
#include "foundation/crypto/random_source.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/unique_paths.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"
#include "message/store/store_files.h"

namespace halvorn {

namespace {

constexpr const char* kEmailMsgLog = "EmailMsg";
// The size field of a message is 32-bit: no message file is read beyond it.
constexpr std::size_t kMaxMessageFileBytes = static_cast<std::size_t>(INT32_MAX);

// ---------------------------------------------------------------------------
// Claim owners

std::mutex gOwnersMutex;
// Lives for the whole process: a self-freeing worker may still drop its
// claim owner while the program's statics are destroyed at exit.
std::unordered_set<TClaimOwner>& gLiveOwners = *new std::unordered_set<TClaimOwner>;
TClaimOwner gLastOwner = kNoClaimOwner;

// ---------------------------------------------------------------------------
// Helpers

std::int32_t ClampSize(std::int64_t size) {
  return size > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(size);
}

// The octets the lines make with CR LF after each.
std::int64_t LinesSize(const TStringList& lines) {
  std::int64_t size = 0;
  for (int i = 0; i < lines.Count(); ++i) size += static_cast<std::int64_t>(lines[i].size()) + 2;
  return size;
}

void AppendLinesWithCrLf(const TStringList& lines, std::string& out) {
  out.reserve(out.size() + static_cast<std::size_t>(LinesSize(lines)));
  for (int i = 0; i < lines.Count(); ++i) {
    out += lines[i];
    out += "\r\n";
  }
}

}  // namespace

namespace {

// The head of a message file from its first bytes (all of them, or at least
// its first line) and its length; see ReadMessageFileHead.
void TakeHead(std::string_view head, std::int64_t total, std::string& propertyLine,
              bool& lineEnded, std::int64_t& size) {
  lineEnded = true;
  const std::string_view prefix = kPropertyLinePrefix;
  if (!head.empty() && head.size() < prefix.size() &&
      static_cast<std::int64_t>(head.size()) == total && prefix.rfind(head, 0) == 0) {
    // Cut inside the opening of its property line.
    propertyLine = head;
    lineEnded = false;
    size = 0;
    return;
  }
  if (head.rfind(kPropertyLinePrefix, 0) != 0) {
    size = total;
    return;
  }
  const std::size_t end = head.find_first_of("\r\n");
  if (end == std::string_view::npos) {  // the file is its property line
    propertyLine = head;
    lineEnded = false;
    size = 0;
    return;
  }
  propertyLine = head.substr(0, end);
  const std::size_t lineBytes = end + LineBreakLength(head, end);
  size = total - static_cast<std::int64_t>(lineBytes);
}

// The text length a property line records (kPropTextLength), taken out of
// the properties: -1 when it records none, -2 when what it records is no
// length.
std::int64_t TakeTextLength(TStringList& properties) {
  const int at = properties.IndexOfName(kPropTextLength);
  if (at < 0) return -1;
  std::int32_t length = -1;
  if (!TryStrToInt(properties.ValueFromIndex(at), length) || length < 0) length = -2;
  properties.Delete(at);
  return length;
}

}  // namespace

bool ReadMessageFileHead(const std::string& path, std::string& propertyLine, std::int64_t& size,
                         bool* lineEnded) {
  propertyLine.clear();
  size = -1;
  if (lineEnded != nullptr) *lineEnded = true;
  if (path.empty()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::string head;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
    if (head.size() >= 8 && head.rfind(kPropertyLinePrefix, 0) != 0) break;
    const std::size_t end = head.find_first_of("\r\n");
    // A CR at the end of what was read may be the first half of CR LF.
    if (end != std::string::npos && (head[end] == '\n' || end + 1 < head.size())) break;
  }
  ::close(fd);
  bool ended = true;
  TakeHead(head, st.st_size, propertyLine, ended, size);
  if (lineEnded != nullptr) *lineEnded = ended;
  return true;
}

std::string MessageFileDamage(const std::string& propertyLine, bool lineEnded, std::int64_t size) {
  if (propertyLine.empty()) return size == 0 ? "the file is empty" : std::string();
  if (!lineEnded) return "the file ends inside its property line";
  TStringList properties;
  properties.SetCommaText(std::string_view(propertyLine).substr(7));
  const std::int64_t written = TakeTextLength(properties);
  if (written == -2) return "the text length its property line records is unreadable";
  if (written >= 0 && written != size)
    return "its text is " + std::to_string(size) + " bytes long where " + std::to_string(written) +
           " were written";
  return {};
}

namespace {

// The message size of a file the program wrote (see ReadMessageFileHead); -1
// when it cannot be read.
std::int64_t FileMessageSize(const std::string& path) {
  std::string line;
  std::int64_t size = -1;
  return ReadMessageFileHead(path, line, size) ? size : -1;
}

// Side record files are small; anything larger is not read for the index.
constexpr std::size_t kMaxIndexRecordBytes = 1024 * 1024;

// A non-negative decimal Id, or the default.
std::int32_t IdOrDefault(const std::string& text, std::int32_t fallback) {
  if (text.empty() || text.size() > 10) return fallback;
  std::int64_t value = 0;
  for (char c : text) {
    if (!IsDigitChar(static_cast<unsigned char>(c))) return fallback;
    value = value * 10 + (c - '0');
  }
  return value > INT32_MAX ? fallback : static_cast<std::int32_t>(value);
}

void CopyInfoContent(const TEmailInfo& from, TEmailInfo& to) {
  for (int key = 0; key < kEmailInfoKeyCount; ++key)
    to.SetValue(static_cast<TEmailInfoKey>(key), from.Value(static_cast<TEmailInfoKey>(key)));
  const std::string working = from.WorkingCategory();
  if (!working.empty()) to.SetWorkingCategory(IdOrDefault(working, 0));
  to.SetQCHMsgId(from.QCHMsgId());
  to.SetStandardTests(from.StandardTests());
  to.SetUrls(from.Urls());
  to.SetDangerLevel(from.DangerLevel());
  to.SetBannedPhrases(from.BannedPhrases());
}

// A parsed message's text into lines or one joined text: the header, the
// blank line, each part, the epilogue. False when a part could not be
// written whole. A header that came without its blank line (`headerEnded`
// false: a message of header lines only, or one whose text began right
// after them) gets one as NeedsHeaderSeparator says: where text follows and
// the message changed, or where what follows would otherwise be read into
// it, so that such a message reads the same parsed as it came and as its
// file holds it.
template <class TSink>
bool WriteParsedTo(TEmailHeader& header, TEmailMsgPartCollection& parts,
                   const TStringList& epilogue, bool headerEnded, TSink& sink,
                   bool withAttachments) {
  bool all = true;
  THeaderSection how;
  how.Ended = headerEnded;
  how.Envelope = true;
  how.Edited = parts.Msg() != nullptr && parts.Msg()->WasTextEdited();
  WriteHeaderSection(sink, header, how, [&](auto& to) {
    for (int i = 0; i < parts.Count(); ++i)
      if (!parts.Items(i)->WriteTo(to, withAttachments)) all = false;
    to.AddStrings(epilogue);
  });
  return all;
}

}  // namespace

void LogMessageFailure(const char* what, const std::string& reason) {
  Log(kEmailMsgLog, std::string(what) + " failed: " + reason, 5, true);
}

// ---------------------------------------------------------------------------
// Claim owners

TClaimOwner RegisterClaimOwner() {
  std::lock_guard<std::mutex> lock(gOwnersMutex);
  const TClaimOwner owner = ++gLastOwner;
  gLiveOwners.insert(owner);
  return owner;
}

void UnregisterClaimOwner(TClaimOwner owner) {
  std::lock_guard<std::mutex> lock(gOwnersMutex);
  gLiveOwners.erase(owner);
}

bool IsClaimOwnerValid(TClaimOwner owner) {
  if (owner == kNoClaimOwner) return false;
  std::lock_guard<std::mutex> lock(gOwnersMutex);
  return gLiveOwners.count(owner) != 0;
}

// ---------------------------------------------------------------------------
// Creation and destruction

// Marks the calling thread as the one whose parse fills the headers, for one
// scope.
class TParsingMark {
 public:
  explicit TParsingMark(std::atomic<platform::ThreadId>& mark) : FMark(mark) {
    FMark.store(platform::CurrentThreadId());
  }
  ~TParsingMark() { FMark.store(0); }
  TParsingMark(const TParsingMark&) = delete;
  TParsingMark& operator=(const TParsingMark&) = delete;

 private:
  std::atomic<platform::ThreadId>& FMark;
};

TEmailMsg::TMsgGuard::TMsgGuard(TMutexCriticalSection& lock) : FLock(lock) {
  if (AccountLocksHeldByThisThread() > 0 && !(FLock.IsEntered() &&
                                               FLock.OwnerThreadId() == platform::CurrentThreadId()))
    throw std::logic_error("A message lock was asked for while holding an account lock");
  FLock.Enter();
}

TEmailMsg::TEmailMsg() {
  FParts = std::make_unique<TEmailMsgPartCollection>(this);
  FHeader = new TEmailHeader(this);
  FHeader->SetOwnerPlace(FHeader, nullptr, 0);
}

TEmailMsgRef TEmailMsg::CreateContentOnly() {
  TEmailMsgRef msg(new TEmailMsg());
  std::lock_guard<std::mutex> lock(msg->FInfoLock);
  AcquireNewEmailInfo(msg->FInfo, msg->weak_from_this());
  msg->FInfoIdUnused = true;
  return msg;
}

TEmailMsgRef TEmailMsg::Create(TEmailMsgListBase* queue) {
  // A stored message is a content-only one with a record.
  TEmailMsgRef msg = CreateContentOnly();
  msg->FRecord = NewMessageRecord(*msg);
  // A new message's record is its own: nothing to read.
  TIndexEntry known;
  known.Known = true;
  msg->FRecord->SetIndex(std::move(known));
  if (queue != nullptr) queue->Add(msg);
  return msg;
}

void TEmailMsg::SetSaveChanges(bool value) {
  if (FRecord) FRecord->SetSavesChanges(value);
}

TEmailMsg::~TEmailMsg() {
  // The last holder let go: no lock is needed to read the name.
  const auto name = [this] { return FRecord ? FRecord->FileName() : std::string("a message"); };
  try {
    // The destroy rules are the record's: a content-only message has no
    // file of its own to save or remove.
    if (FRecord) {
      TMsgGuard guard(FLock);
      FRecord->Destroying();
    }
  } catch (const std::exception& e) {
    Log(kEmailMsgLog, "Destroying " + name() + ": " + e.what(), 5, true);
  } catch (...) {
    Log(kEmailMsgLog, "Destroying " + name() + " failed", 5, true);
  }
  try {
    if (FAddressCheckThread) StopThreadOrAbandon(FAddressCheckThread, 1000);
  } catch (...) {
    // The check thread is abandoned or gone either way.
    Log(kEmailMsgLog, "Destroying " + name() + ": the address check thread was not waited for",
        5, true);
  }
  FAddressCheckThread.reset();
  try {
    FParts.reset();
    std::vector<TEmailHeader*> headers;
    {
      TMsgGuard guard(FLock);
      headers.swap(FHeaders);
    }
    for (TEmailHeader* header : headers) delete header;
    FHeader = nullptr;
  } catch (...) {
    Log(kEmailMsgLog, "Could not free the parse of " + name(), 5, true);
  }
  std::lock_guard<std::mutex> lock(FInfoLock);
  // A content-only message writes nothing, its side record neither (one it
  // shares with a stored message is saved by that one).
  if (IsContentOnly())
    ReleaseEmailInfoUnsaved(FInfo);
  else
    ReleaseEmailInfo(FInfo, OpenBatch());
}

// ---------------------------------------------------------------------------
// The header owner's side

void TEmailMsg::RegisterHeader(TEmailHeader* header) {
  TMsgGuard guard(FLock);
  if (std::find(FHeaders.begin(), FHeaders.end(), header) == FHeaders.end())
    FHeaders.push_back(header);
}

void TEmailMsg::UnregisterHeader(TEmailHeader* header) {
  TMsgGuard guard(FLock);
  const auto found = std::find(FHeaders.begin(), FHeaders.end(), header);
  if (found != FHeaders.end()) FHeaders.erase(found);
}

void TEmailMsg::HeaderChanged() noexcept {
  try {
    const platform::ThreadId parsing = FParsingThread.load();
    if (parsing != 0 && parsing == platform::CurrentThreadId()) return;
  } catch (...) {
    // Without the thread's id the notice counts as a change.
  }
  FTextEdited.store(true);
  SetChanged(true);
}

// ---------------------------------------------------------------------------
// File and queue

std::string TEmailMsg::GetFileName() const {
  TMsgGuard guard(FLock);
  return FileNameLocked();
}

void TEmailMsg::SetFileName(const std::string& path) {
  TMsgGuard guard(FLock);
  if (!FRecord) return;
  // A file that lies under the name is the message's (a queue names the
  // files it found); a free name is not yet, and its first write must not
  // replace a file another writer put there meanwhile.
  const bool ours = FileExists(path);
  FRecord->NameFile(path, ours);
  FHeadKnown = false;
  // The file's side record is not read yet: the index waits for it.
  if (ours && !IsLoadedLocked()) FRecord->SetIndex(TIndexEntry{});
}

void TEmailMsg::SetNewFileName(const std::string& path) {
  TMsgGuard guard(FLock);
  if (!FRecord) return;
  FRecord->NameFile(path, false);
  FHeadKnown = false;
}

bool TEmailMsg::MoveFileTo(const std::function<std::string()>& drawPath) {
  TMsgGuard guard(FLock);
  return FRecord && FRecord->MoveFile(drawPath);
}

bool TEmailMsg::HasStagedFile() const {
  TMsgGuard guard(FLock);
  return FRecord && FRecord->HasStagedFile();
}

void TEmailMsg::SetParseOnLoad(bool value) {
  TMsgGuard guard(FLock);
  FParseOnLoad = value;
}

void TEmailMsg::SetEnsureTextPart(bool value) {
  TMsgGuard guard(FLock);
  FEnsureTextPart = value;
}

void TEmailMsg::SetParseAttachedMessages(bool value) {
  TMsgGuard guard(FLock);
  FParseAttachedMessages = value;
}

// ---------------------------------------------------------------------------
// Content

bool TEmailMsg::IsLoadedLocked() const {
  return FParsed || !FRawLines.Empty();
}

bool TEmailMsg::IsLoaded() {
  TMsgGuard guard(FLock);
  return IsLoadedLocked();
}

bool TEmailMsg::IsHeadKnown() {
  TMsgGuard guard(FLock);
  return IsLoadedLocked() || FHeadKnown;
}

bool TEmailMsg::EnsureLoaded() {
  TMsgGuard guard(FLock);
  return EnsureLoadedLocked();
}

bool TEmailMsg::EnsureLoadedLocked() {
  if (IsLoadedLocked()) return true;
  const std::string path = FileNameLocked();
  if (path.empty()) return false;
  return ReadFromFileLocked(path) && IsLoadedLocked();
}

bool TEmailMsg::EnsureHeadLocked() {
  if (IsLoadedLocked() || FHeadKnown) return true;
  return EnsureLoadedLocked();
}

void TEmailMsg::EnsureParsedLocked() {
  if (FParsed) return;
  // A file that cannot be read is tried again next time: an empty parse
  // would later be saved over the name.
  if (!IsLoadedLocked()) {
    const std::string path = FileNameLocked();
    if (!path.empty() && !ReadFromFileLocked(path)) return;
  }
  if (!FParsed) ParseLocked(FRawLines);
}

TEmailHeader* TEmailMsg::GetHeader() {
  TMsgGuard guard(FLock);
  EnsureParsedLocked();
  return FHeader;
}

TEmailMsgPartCollection& TEmailMsg::GetParts() {
  TMsgGuard guard(FLock);
  EnsureParsedLocked();
  return *FParts;
}

TStringList TEmailMsg::GetProperties() {
  TMsgGuard guard(FLock);
  EnsureHeadLocked();
  return FProperties;
}

std::string TEmailMsg::GetProperty(const std::string& name) {
  TMsgGuard guard(FLock);
  EnsureHeadLocked();
  return FProperties.Values(name);
}

void TEmailMsg::SetPropertyLocked(const std::string& name, const std::string& value) {
  EnsureLoadedLocked();
  if (FProperties.Values(name) == value) return;
  FProperties.SetValue(name, value);
  SetChanged(true);
  if (name == kPropStartedProcessing || name == kPropExceptedProcessing || name == kPropHeldRow ||
      name == kPropFailedUidl)
    RefreshIndexLocked();
}

void TEmailMsg::SetProperty(const std::string& name, const std::string& value) {
  TMsgGuard guard(FLock);
  SetPropertyLocked(name, value);
  if (name == kPropSendTime) FSendTime = 0;
}

bool TEmailMsg::ReadFromFile(const std::string& path) {
  TMsgGuard guard(FLock);
  CheckAccess("ReadFromFile");
  return ReadFromFileLocked(path);
}

bool TEmailMsg::ReadFromFileLocked(const std::string& path, std::string* why) {
  // The file named is the message's, also when it cannot be read now; a
  // missing one is not, and a later first save must not replace a file
  // another writer puts there meanwhile. Whether it is there is asked only
  // when it cannot be read: a message is read far more often than it is
  // missing. A content-only message takes the bytes and no file.
  if (FRecord) FRecord->NameFile(path, true);
  FHeadKnown = false;
  return FalseOnFailure("Reading a message file", [&] {
    std::string bytes;
    const std::string error = ReadFileBytes(path, kMaxMessageFileBytes, bytes, "message file");
    if (!error.empty()) {
      const bool exists = FileExists(path);
      if (FRecord) FRecord->NameFile(path, exists);
      if (exists) Log(kEmailMsgLog, error, 5, true);
      if (why != nullptr) *why = exists ? error : "its file " + path + " is gone";
      return false;
    }
    // A file that is not what was written is never taken for the message:
    // read, it would be saved back, served or processed short.
    std::string propertyLine;
    bool lineEnded = true;
    std::int64_t size = -1;
    TakeHead(bytes, static_cast<std::int64_t>(bytes.size()), propertyLine, lineEnded, size);
    const std::string damage = MessageFileDamage(propertyLine, lineEnded, size);
    if (!damage.empty()) {
      Log(kEmailMsgLog, "The message file " + path + " is damaged: " + damage, 5, true);
      if (why != nullptr) *why = "its file " + path + " is damaged: " + damage;
      return false;
    }
    return LoadLocked(bytes);
  });
}

bool TEmailMsg::ReadWholeText(TStringList& lines, std::string& why, bool keep) {
  TMsgGuard guard(FLock);
  lines.Clear();
  why.clear();
  if (!IsLoadedLocked()) {
    const std::string path = FileNameLocked();
    if (path.empty()) {
      why = "it has no file";
      return false;
    }
    if (!ReadFromFileLocked(path, &why) || !IsLoadedLocked()) {
      if (why.empty()) why = "its file " + path + " holds no message";
      return false;
    }
    if (!keep && !FParsed && !FChanged.load() && FileIsOursLocked() && !FRecord->HasStagedFile()) {
      lines = std::move(FRawLines);
      FRawLines.Clear();
      FHeadKnown = true;
      return true;
    }
  }
  GetRawTextLocked(lines, true);
  return true;
}

bool TEmailMsg::LoadFromStream(const std::string& bytes) {
  TMsgGuard guard(FLock);
  CheckAccess("LoadFromStream");
  return LoadLocked(bytes);
}

bool TEmailMsg::LoadLocked(const std::string& bytes) {
  Heartbeat("", -1, -1);
  FCheckSums.clear();
  if (FParsed) ClearParsedLocked();
  FRawLines.SetText(bytes);
  FProperties.Clear();
  if (!FRawLines.Empty() && FRawLines[0].rfind(kPropertyLinePrefix, 0) == 0) {
    FProperties.SetCommaText(std::string_view(FRawLines[0]).substr(7));
    FRawLines.Delete(0);
    // Written anew with every save: it belongs to the file, not the message.
    TakeTextLength(FProperties);
  }
  FSendTime = 0;
  FUrlCache.reset();
  FWordCache.reset();
  FTestCache.reset();
  FUriDomains.reset();
  SwitchInfo(IdOrDefault(FProperties.Values(kPropContentId), GetContentId()));
  FSize.store(ClampSize(LinesSize(FRawLines)));
  FHeadKnown = true;
  RefreshIndexLocked();
  bool answer = true;
  if (FParseOnLoad) answer = ParseLocked(FRawLines);
  FChanged.store(false);
  return answer;
}

// ---------------------------------------------------------------------------
// The index

TEmailMsg::TIndexEntry TEmailMsg::IndexEntry() const {
  return FRecord ? FRecord->Index() : TIndexEntry{};
}

void TEmailMsg::VisitIndex(
    const std::function<void(const TIndexEntry&, TEmailMsgListBase*)>& visit) const {
  if (FRecord)
    FRecord->VisitIndex(visit);
  else
    visit(TIndexEntry{}, nullptr);
}

void TEmailMsg::SetList(TEmailMsgListBase* list) {
  if (FRecord) FRecord->SetList(list);
}

bool TEmailMsg::ExchangeList(TEmailMsgListBase* expected, TEmailMsgListBase* desired) {
  // A content-only message joins no queue.
  if (!FRecord) return desired == nullptr && expected == nullptr;
  return FRecord->ExchangeList(expected, desired);
}

TEmailMsg::TIndexEntry TEmailMsg::ContentIndexLocked() const {
  TIndexEntry entry;
  {
    std::lock_guard<std::mutex> lock(FInfoLock);
    if (FInfo != nullptr) {
      entry.Uidl = FInfo->Value(TEmailInfoKey::UIDL);
      entry.AccountId = FInfo->Value(TEmailInfoKey::RemoteAccountId);
      entry.ListedUidl = FInfo->Value(TEmailInfoKey::ListedUidl);
      entry.OwnUidl = OwnUidlOfRecord(entry.Uidl, FInfo->Value(TEmailInfoKey::OwnUidl));
      entry.Taken = FInfo->Value(TEmailInfoKey::Taken) == "1";
    } else if (FReleasedInfoId != 0 && FRecord) {
      // A released record holds what the index took from it before.
      const TIndexEntry before = FRecord->Index();
      entry.Uidl = before.Uidl;
      entry.AccountId = before.AccountId;
      entry.ListedUidl = before.ListedUidl;
      entry.OwnUidl = before.OwnUidl;
      entry.Taken = before.Taken;
    }
  }
  entry.StartedMark = FProperties.Values(kPropStartedProcessing);
  entry.Excepted = !FProperties.Values(kPropExceptedProcessing).empty();
  entry.HeldRow = FProperties.Values(kPropHeldRow);
  entry.FailedUidl = FProperties.Values(kPropFailedUidl);
  entry.Known = true;
  return entry;
}

void TEmailMsg::RefreshIndexLocked() {
  // A record that is not yet the file's (a message not read) says nothing.
  if (!FRecord || (!IsLoadedLocked() && !FHeadKnown && FRecord->FileIsOurs())) return;
  FRecord->SetIndex(ContentIndexLocked());
}

bool TEmailMsg::ReadIndexFromFile(std::string* damage) {
  return FRecord && FRecord->ReadIndexFromFile(damage);
}

TStringList TEmailMsg::PropertiesOfLine(const std::string& propertyLine) {
  TStringList properties;
  if (propertyLine.rfind(kPropertyLinePrefix, 0) == 0)
    properties.SetCommaText(std::string_view(propertyLine).substr(7));
  TakeTextLength(properties);
  return properties;
}

TEmailMsg::TIndexEntry TEmailMsg::IndexOfProperties(const TStringList& properties,
                                                    std::string* damage) {
  TIndexEntry entry;
  entry.Known = true;
  entry.StartedMark = properties.Values(kPropStartedProcessing);
  entry.Excepted = !properties.Values(kPropExceptedProcessing).empty();
  entry.HeldRow = properties.Values(kPropHeldRow);
  entry.FailedUidl = properties.Values(kPropFailedUidl);
  const std::int32_t id = IdOrDefault(properties.Values(kPropContentId), -1);
  std::string record;
  if (id >= 0 && ReadFileBytes(SideRecordPath(id), kMaxIndexRecordBytes, record).empty()) {
    const std::string wrong = SideRecordDamage(record);
    if (!wrong.empty()) {
      if (damage != nullptr) *damage = SideRecordPath(id) + ": " + wrong;
      return entry;
    }
    TStringList lines;
    lines.SetText(record);
    entry.Uidl = lines.Values(EmailInfoKeyName(TEmailInfoKey::UIDL));
    entry.AccountId = lines.Values(EmailInfoKeyName(TEmailInfoKey::RemoteAccountId));
    entry.ListedUidl = lines.Values(EmailInfoKeyName(TEmailInfoKey::ListedUidl));
    entry.OwnUidl =
        OwnUidlOfRecord(entry.Uidl, lines.Values(EmailInfoKeyName(TEmailInfoKey::OwnUidl)));
    entry.Taken = lines.Values(EmailInfoKeyName(TEmailInfoKey::Taken)) == "1";
  }
  return entry;
}

void TEmailMsg::TakeFileSize(std::int64_t size) {
  if (FSize.load() < 0) FSize.store(ClampSize(size));
}

void TEmailMsg::TakeFileHeadLocked(TStringList properties) {
  FProperties = std::move(properties);
  FSendTime = 0;
  FHeadKnown = true;
  // A file without an Id keeps the record the message has: its first save
  // writes that record's Id into the file, as a load would have left it.
  const std::int32_t id = IdOrDefault(FProperties.Values(kPropContentId), -1);
  if (id < 0) return;
  std::lock_guard<std::mutex> lock(FInfoLock);
  if (FInfo == nullptr ? FReleasedInfoId == id : FInfo->Id() == id) return;
  // The record made with the message holds nothing of the file's, which a
  // load would overwrite in the same way.
  ReleaseEmailInfoUnsaved(FInfo);
  FInfoIdUnused = false;
  FReleasedInfoId = id;
}

void TEmailMsg::TakeUpFileRecord() const {
  if (FRecord && !FRecord->IndexKnown()) FRecord->ReadIndexFromFile(nullptr);
}

void TEmailMsg::SwitchInfo(std::int32_t id) {
  std::lock_guard<std::mutex> lock(FInfoLock);
  FInfoIdUnused = false;
  FReleasedInfoId = 0;
  SwitchEmailInfo(FInfo, id, weak_from_this());
}

TEmailInfo* TEmailMsg::InfoLocked() const {
  if (FInfo == nullptr && FReleasedInfoId != 0) {
    // A missing file leaves the record empty under its Id, as a load would.
    // Expired while the message is being destroyed: the record then has no owner.
    AcquireEmailInfo(FReleasedInfoId, FInfo, const_cast<TEmailMsg*>(this)->weak_from_this());
    FReleasedInfoId = 0;
  }
  return FInfo;
}

void TEmailMsg::ReleaseSavedInfo() {
  // A record staged in a batch that has not committed is not saved yet:
  // read again now, it would come back without its changes.
  std::lock_guard<std::mutex> lock(FInfoLock);
  if (FInfo == nullptr || !FInfo->IsSaved()) return;
  FInfoIdUnused = false;
  const std::int32_t id = FInfo->Id();
  ReleaseEmailInfo(FInfo);
  FReleasedInfoId = id;
}

void TEmailMsg::MoveToFreshInfo() {
  std::lock_guard<std::mutex> lock(FInfoLock);
  InfoLocked();
  // Drawing again would cost a look at the disk for nothing.
  if (FInfoIdUnused && FInfo->RefCount() <= 1) return;
  FInfoIdUnused = false;
  if (FInfo->RefCount() <= 1) {
    FInfo->NewId();
    return;
  }
  // Borrowers of the old Id keep their record as it is.
  TEmailInfo* fresh = nullptr;
  AcquireNewEmailInfo(fresh, weak_from_this());
  CopyInfoContent(*FInfo, *fresh);
  TEmailInfo* old = FInfo;
  FInfo = fresh;
  ReleaseEmailInfo(old);
}

bool TEmailMsg::SaveToFile() {
  TMsgGuard guard(FLock);
  if (!FRecord) {
    Log(kEmailMsgLog, "A content-only message has no file to save", 5, false);
    return false;
  }
  return FRecord->Save();
}

bool TEmailMsg::SaveToStream(std::string& stream) {
  TMsgGuard guard(FLock);
  return SaveToStreamLocked(stream);
}

bool TEmailMsg::SaveToStreamLocked(std::string& stream) {
  const bool answer = PrepareSaveLocked();
  return AppendFileBytesLocked(stream) && answer;
}

bool TEmailMsg::PrepareSaveLocked() {
  bool answer = true;
  if (!IsLoadedLocked()) answer = EnsureLoadedLocked();
  FChanged.store(false);
  FProperties.SetValue(kPropContentId, std::to_string(GetContentId()));
  std::string infoError;
  WithInfo([&](TEmailInfo& info) { infoError = info.Save(OpenBatch()); });
  if (!infoError.empty()) Log(kEmailMsgLog, "Side record not saved: " + infoError, 5, true);
  return answer;
}

bool TEmailMsg::AppendFileBytesLocked(std::string& stream) {
  if (FParsed) return AppendParsedFileBytesLocked(stream);
  const TStringList& lines = FRawLines;
  // The property line in front of the text records its length: measured
  // first, so that the text is copied once into a buffer of its final size.
  const std::int64_t textBytes = LinesSize(lines);
  TStringList properties = FProperties;
  properties.SetValue(kPropTextLength, std::to_string(textBytes));
  const std::string propertyLine = kPropertyLinePrefix + properties.CommaText() + "\r\n";
  stream.reserve(stream.size() + propertyLine.size() + static_cast<std::size_t>(textBytes));
  stream += propertyLine;
  AppendLinesWithCrLf(lines, stream);
  FSize.store(ClampSize(textBytes));
  return true;
}

bool TEmailMsg::AppendParsedFileBytesLocked(std::string& stream) {
  // Written from the parse straight into the stream, measured first so that
  // the stream is allocated once at its final size: a list of the written
  // lines beside the parse and the stream took twice the text again (for a
  // large message, the peak of its whole run).
  TJoinedLines measure;
  measure.BreaksAsCrLf = true;
  measure.CountOnly = true;
  WriteParsedTo(*FHeader, *FParts, FEpilogue, FHeaderEnded, measure, true);
  const auto propertyLineFor = [this](std::size_t textBytes) {
    TStringList properties = FProperties;
    properties.SetValue(kPropTextLength, std::to_string(textBytes));
    return kPropertyLinePrefix + properties.CommaText() + "\r\n";
  };
  std::string propertyLine = propertyLineFor(measure.Counted);
  const std::size_t start = stream.size();
  TJoinedLines joined;
  joined.BreaksAsCrLf = true;
  joined.Text = std::move(stream);
  joined.Text.reserve(start + propertyLine.size() + measure.Counted);
  joined.Text += propertyLine;
  const bool all = WriteParsedTo(*FHeader, *FParts, FEpilogue, FHeaderEnded, joined, true);
  stream = std::move(joined.Text);
  const std::size_t textBytes = stream.size() - start - propertyLine.size();
  if (textBytes != measure.Counted) {
    // The file's length must be the text's: never taken on trust.
    Log(kEmailMsgLog, "A message's text measured " + std::to_string(measure.Counted) +
                          " bytes and was written with " + std::to_string(textBytes),
        3, true);
    stream.replace(start, propertyLine.size(), propertyLineFor(textBytes));
  }
  FSize.store(ClampSize(static_cast<std::int64_t>(textBytes)));
  return all;
}

bool TEmailMsg::SaveJoined(const std::string& head, int source, std::int64_t offset,
                           std::int64_t length) {
  TMsgGuard guard(FLock);
  if (!FRecord) {
    Log(kEmailMsgLog, "A content-only message has no file to save", 5, false);
    return false;
  }
  CheckAccess("SaveJoined");
  if (FParsed) ClearParsedLocked();
  FRawLines.Clear();
  FCheckSums.clear();
  FUrlCache.reset();
  FWordCache.reset();
  FTestCache.reset();
  FUriDomains.reset();
  FChanged.store(false);
  FProperties.SetValue(kPropContentId, std::to_string(GetContentId()));
  std::string infoError;
  WithInfo([&](TEmailInfo& info) { infoError = info.Save(OpenBatch()); });
  if (!infoError.empty()) Log(kEmailMsgLog, "Side record not saved: " + infoError, 5, true);
  const std::int64_t textBytes = static_cast<std::int64_t>(head.size()) + length;
  TStringList properties = FProperties;
  properties.SetValue(kPropTextLength, std::to_string(textBytes));
  const std::string bytes = kPropertyLinePrefix + properties.CommaText() + "\r\n" + head;
  FSize.store(ClampSize(textBytes));
  // What the file says of itself is known: reading a property does not
  // read the file.
  FHeadKnown = true;
  const bool saved = FalseOnFailure(
      "Saving a message", [&] { return FRecord->SaveJoined(bytes, source, offset, length); });
  RefreshIndexLocked();
  return saved;
}

bool TEmailMsg::SaveToNamedFile(const std::string& path) {
  TMsgGuard guard(FLock);
  if (IsFlaggedDeleted() && path == FileNameLocked()) return false;
  // A message whose content cannot be read writes nothing rather than an
  // empty message.
  if (!EnsureLoadedLocked()) return false;
  // A copy elsewhere does not save the message: its own file still needs
  // the changes.
  const bool wasChanged = FChanged.load();
  const bool saved = FalseOnFailure("Writing a message copy", [&] {
    std::string bytes;
    SaveToStreamLocked(bytes);
    const std::string error = WriteFileAtomically(path, bytes);
    if (!error.empty()) Log(kEmailMsgLog, error, 5, true);
    return error.empty();
  });
  FChanged.store(wasChanged);
  return saved;
}

std::string SubjectFileStem(std::string_view subject) {
  std::string stem;
  std::string extension;
  CleanUniquePathParts(subject, kMessageFileExtension, false, stem, extension);
  return stem.empty() ? std::string("No_subject") : stem;
}

void TEmailMsg::SaveCopyAs(const std::string& folder, std::string& path) {
  TMsgGuard guard(FLock);
  path.clear();
  if (!EnsureLoadedLocked()) return;
  std::string subject;
  GetSubject(subject);
  const std::string first = NewMessageFilePath(folder, SubjectFileStem(subject));
  const bool wasChanged = FChanged.load();
  FalseOnFailure("Writing a message copy", [&] {
    std::string bytes;
    SaveToStreamLocked(bytes);
    const std::string error = WriteNewFileAtomically(
        first, bytes, [&] { return NewMessageFilePath(folder, SubjectFileStem(subject)); }, path);
    if (!error.empty()) Log(kEmailMsgLog, error, 5, true);
    return error.empty();
  });
  FChanged.store(wasChanged);
}

bool TEmailMsg::DiskDelete() {
  TMsgGuard guard(FLock);
  CheckAccess("DiskDelete");
  return FRecord && FRecord->DeleteFile();
}

bool TEmailMsg::SetRawMail(TStringList& lines) {
  TMsgGuard guard(FLock);
  CheckAccess("SetRawMail");
  FCheckSums.clear();
  if (FParsed) ClearParsedLocked();
  TStringList taken = std::move(lines);
  lines.Clear();
  SplitLineBreaks(taken);
  FUrlCache.reset();
  FWordCache.reset();
  FTestCache.reset();
  FUriDomains.reset();
  bool answer = true;
  if (FParseOnLoad)
    answer = ParseLocked(taken);
  else
    FRawLines = std::move(taken);
  FBodyEdited.store(false);
  FTextEdited.store(false);
  MoveToFreshInfo();
  SetChanged(true);
  RefreshIndexLocked();
  return answer;
}

bool TEmailMsg::SetText(const std::string& text) {
  TStringList lines;
  lines.SetText(text);
  TMsgGuard guard(FLock);
  CheckAccess("Text");
  return SetRawMail(lines);
}

bool TEmailMsg::Parse(TStringList& lines) {
  TMsgGuard guard(FLock);
  return ParseLocked(lines);
}

bool TEmailMsg::ParseRawLines() {
  TMsgGuard guard(FLock);
  return ParseLocked(FRawLines);
}

namespace {

// The delimiter a multipart message without a boundary parameter seems to
// use: its last line less the closing "--", else the first of its first
// eleven lines that begins with "--". A delimiter must begin with "--" and be
// 3 characters or longer (a signature line "-- " is none), and hold more than
// dashes: a rule line "----" would be found inside every longer delimiter,
// the ones given to parts added later among them.
std::string GuessBoundary(const TStringList& lines) {
  auto usable = [](const std::string& text) {
    return text.size() >= 3 && text.rfind("--", 0) == 0 &&
           text.find_first_not_of('-') != std::string::npos;
  };
  if (!lines.Empty()) {
    const std::string& last = lines[lines.Count() - 1];
    if (last.find("--") != std::string::npos && last.size() >= 2) {
      const std::string candidate = last.substr(0, last.size() - 2);
      if (usable(candidate)) return candidate;
    }
  }
  for (int i = 0; i < std::min(11, lines.Count()); ++i)
    if (usable(lines[i])) return lines[i];
  return {};
}

}  // namespace

bool TEmailMsg::ParseLocked(TStringList& lines) {
  FSize.store(-1);
  TStringList working = std::move(lines);
  lines.Clear();
  if (FParsed) ClearParsedLocked();
  FParsed = true;
  // The flags are recomputed whatever happens, before the lock goes.
  struct TAnalyze {
    TEmailMsg& Msg;
    ~TAnalyze() {
      try {
        GetBodyRestructuring()->AnalyzeTextParts(Msg);
      } catch (...) {
        Log(kEmailMsgLog, "The body-structure flags were not recomputed", 5, true);
      }
    }
  } analyze{*this};
  bool guessed = false;
  bool result = false;
  {
    TParsingMark mark(FParsingThread);
    // An empty first line is an empty header, as for every part: skipping
    // it would take the first paragraph of a body without header for header
    // lines at every save and reading.
    auto cursor = std::make_unique<TMimeTextCursor>(working);
    working.Clear();
    TStringList headerLines;
    FHeaderEnded = cursor->TakeHeaderLines(headerLines, true);
    // A header ended by a line of text is no well-formed one.
    result = FHeader->ParseLines(headerLines, false) && (FHeaderEnded || cursor->AtEnd());
    TMimeParseBudget budget;
    std::string boundary;
    const bool multipart = FHeader->IsMultipart();
    if (multipart) {
      boundary = FHeader->GetBoundary();
      if (boundary.empty()) {
        cursor->TakeRest(working);
        boundary = GuessBoundary(working);
        cursor = std::make_unique<TMimeTextCursor>(working);
        working.Clear();
        // Only a boundary the header takes (SetBoundary): one it would not
        // give back (another parameter holding "boundary=" comes first), or
        // one that left the header no longer reading as multipart, would
        // have the text saved split otherwise than the parts held. The
        // header then stays as it came.
        if (!boundary.empty()) {
          guessed = FHeader->SetBoundary(boundary.substr(2));
          if (!guessed) boundary.clear();
        }
      }
    }
    const bool attached = !multipart && FParseAttachedMessages && FHeader->IsRfc822Attachment();
    TEmailMsgPart* first = FParts->Add();
    --budget.PartsLeft;
    first->SetParseSubpartsFlag(FParseAttachedMessages);
    // An attached message's part carries the header of the message inside;
    // every other first part carries the message's own header.
    first->FHeaderEnvelope = attached;
    first->SetHeader(attached ? FParts->HeaderFrom(*cursor, true, {}, first->FHeaderEnded)
                              : FHeader);
    if (boundary.empty())
      first->ParseBodyFrom(*cursor, {}, false, budget);
    else
      FParts->ParseSections(*cursor, boundary, first, budget);
    cursor->TakeRest(FEpilogue);
  }
  if (FEnsureTextPart) GetBodyRestructuring()->EnsureTextPart(*this);
  if (guessed) SetChanged(true);
  return result;
}

void TEmailMsg::ClearParsed() {
  TMsgGuard guard(FLock);
  ClearParsedLocked();
}

void TEmailMsg::ClearParsedLocked() {
  // Parts first: they tell their headers that they go.
  FParts = std::make_unique<TEmailMsgPartCollection>(this);
  std::vector<TEmailHeader*> headers;
  headers.swap(FHeaders);
  for (TEmailHeader* header : headers) delete header;
  FHeader = new TEmailHeader(this);
  FHeader->SetOwnerPlace(FHeader, nullptr, 0);
  FRawLines.Clear();
  FEpilogue.Clear();
  FPreparedHtml.reset();
  FParsed = false;
  FHeaderEnded = true;
  FBodyEdited.store(false);
  FTextEdited.store(false);
}

bool TEmailMsg::DropChanges() {
  TMsgGuard guard(FLock);
  if (!FRecord) return false;
  FRecord->DropStaged();
  const std::string path = FRecord->FileName();
  if (path.empty() || !FRecord->FileIsOurs() || !FileExists(path)) return false;
  if (!ReadFromFileLocked(path)) return false;
  ClearAnalysisLocked();
  InfoRemoved.store(false);
  return true;
}

void TEmailMsg::ClearAnalysisLocked() {
  for (TSimpleHtml* section : {&FGeneralInfo, &FGeneralInfo2, &FCategoryInfo, &FMatchInfo,
                               &FAttachmentInfo, &FListInfo, &FMessageInfo, &FRuleInfo,
                               &FSummaryInfo})
    *section = TSimpleHtml();  // gives back the room too: a processed message stays for days
  FAdditionalInfo.Clear();
  FProbabilities.Clear();
  TMsgSearchRecArray().swap(FSearchRecs);
}

void TEmailMsg::ReleaseAnalysis() {
  TMsgGuard guard(FLock);
  ClearAnalysisLocked();
}

bool TEmailMsg::ReleaseText() {
  TMsgGuard guard(FLock);
  if (FChanged.load() || !FileIsOursLocked() || FileNameLocked().empty() || !IsLoadedLocked() ||
      FRecord->HasStagedFile())
    return false;
  ClearParsedLocked();
  FRawLines.Clear();
  FCheckSums.clear();
  FUrlCache.reset();
  FWordCache.reset();
  FTestCache.reset();
  FHeadKnown = true;
  ReleaseSavedInfo();
  return true;
}

bool TEmailMsg::GetRawText(TStringList& lines, bool allowRaw) {
  TMsgGuard guard(FLock);
  return GetRawTextLocked(lines, allowRaw);
}

bool TEmailMsg::GetRawTextLocked(TStringList& lines, bool allowRaw) {
  lines.Clear();
  if (!IsLoadedLocked() && !FileNameLocked().empty() && !EnsureLoadedLocked()) return false;
  if (!FParsed && allowRaw) {
    lines = FRawLines;
    return true;
  }
  if (!FParsed) ParseLocked(FRawLines);
  const bool all = WriteParsedTo(*FHeader, *FParts, FEpilogue, FHeaderEnded, lines, allowRaw);
  SplitLineBreaks(lines);
  if (allowRaw) FSize.store(ClampSize(LinesSize(lines)));
  return all;
}

bool TEmailMsg::GetRawTextJoined(std::string& text) {
  TMsgGuard guard(FLock);
  text.clear();
  if (!IsLoadedLocked() && !FileNameLocked().empty() && !EnsureLoadedLocked()) return false;
  if (!FParsed) ParseLocked(FRawLines);
  TJoinedLines joined;
  const bool all = WriteParsedTo(*FHeader, *FParts, FEpilogue, FHeaderEnded, joined, false);
  text = std::move(joined.Text);
  return all;
}

bool TEmailMsg::GetTopLines(int count, TStringList& lines) {
  TMsgGuard guard(FLock);
  lines.Clear();
  if (!EnsureLoadedLocked()) return false;
  if (count <= 0) {
    EnsureParsedLocked();
    FHeader->WriteTo(lines, true);
    SplitLineBreaks(lines);
    return true;
  }
  GetRawTextLocked(lines, true);
  return CutToTopLines(lines, count);
}

bool CutToTopLines(TStringList& lines, int count) {
  int end = 0;
  int body = 0;
  HeaderSectionOfLines(lines, end, body);
  const int keep = body + std::min(std::max(count, 0), lines.Count() - body);
  const bool cut = keep < lines.Count();
  while (lines.Count() > keep) lines.Delete(lines.Count() - 1);
  // Ended by a line of text, or by the end: the empty line it lacked.
  if (body == end) lines.Insert(end, "");
  return cut;
}

std::int32_t TEmailMsg::GetSize() {
  TMsgGuard guard(FLock);
  if (FSize.load() < 0) {
    if (IsLoadedLocked()) {
      if (!FParsed) FSize.store(ClampSize(LinesSize(FRawLines)));
    } else {
      const std::int64_t size = FileMessageSize(FileNameLocked());
      if (size >= 0) FSize.store(ClampSize(size));
    }
  }
  if (FSize.load() < 0 && IsLoadedLocked()) {
    TStringList scratch;
    GetRawTextLocked(scratch, true);
  }
  return FSize.load();
}

void TEmailMsg::SetChanged(bool flag) {
  if (flag) FSize.store(-1);
  FChanged.store(flag);
}

void TEmailMsg::BodyEdited() {
  FBodyEdited.store(true);
  FTextEdited.store(true);
  SetChanged(true);
}

void TEmailMsg::ClearCaches() {
  TMsgGuard guard(FLock);
  FPreparedHtml.reset();
  FUrlCache.reset();
  FTestCache.reset();
  FWordCache.reset();
  FUriDomains.reset();
  for (int i = 0; i < FParts->Count(); ++i) FParts->Items(i)->ClearCaches();
}

void TEmailMsg::CheckAccess(const char* /*operation*/) {
  TMsgGuard guard(FLock);
  // Advisory: a claim of another owner is noted, never enforced.
  ClaimAllowsCurrentThread();
}

TCheckSumArray TEmailMsg::GetCachedCheckSums() {
  TMsgGuard guard(FLock);
  return FCheckSums;
}

void TEmailMsg::SetCachedCheckSums(const TCheckSumArray& sums) {
  TMsgGuard guard(FLock);
  FCheckSums = sums;
}

void TEmailMsg::ClearCheckSums() {
  TMsgGuard guard(FLock);
  FCheckSums.clear();
}

TEmailMsg::TBodyFlags TEmailMsg::GetBodyFlags() const {
  TMsgGuard guard(FLock);
  return FBodyFlags;
}

void TEmailMsg::SetBodyFlags(const TBodyFlags& flags) {
  TMsgGuard guard(FLock);
  FBodyFlags = flags;
}

// ---------------------------------------------------------------------------
// Processing claim

bool TEmailMsg::Lock(TClaimOwner owner, const std::string& text) {
  TMsgGuard guard(FLock);
  // A content-only message is nobody's to claim.
  return !FRecord || FRecord->Claim(owner, text);
}

void TEmailMsg::Unlock(TClaimOwner owner, const std::string& /*text*/) {
  TMsgGuard guard(FLock);
  if (FRecord) FRecord->Unclaim(owner);
}

bool TEmailMsg::RenewClaim(TClaimOwner owner) {
  return FRecord && FRecord->RenewClaim(owner);
}

bool TEmailMsg::IsLockedByOther() {
  return FRecord && FRecord->ClaimedByOther();
}

bool TEmailMsg::IsLocked() {
  return FLock.IsLocked();
}

bool TEmailMsg::ClaimAllowsCurrentThread() {
  TMsgGuard guard(FLock);
  return !FRecord || FRecord->ClaimAllowsCurrentThread();
}

TClaimOwner TEmailMsg::ClaimOwner() const {
  return FRecord ? FRecord->ClaimOwner() : kNoClaimOwner;
}

std::string TEmailMsg::ClaimText() const {
  return FRecord ? FRecord->ClaimText() : std::string();
}

}  // namespace halvorn
