#include "message/mailing_list.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "foundation/crypto/random_source.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/numbers.h"
#include "foundation/text/string_list.h"
#include "foundation/text/text_helpers.h"

namespace halvorn {

namespace {

using TAnswer = std::function<bool(TMailingList&)>;

std::mutex& AnswerMutex() {
  static std::mutex mutex;
  return mutex;
}

// Held as a shared pointer so that a question runs on its own copy, outside
// the mutex, while the answer is being replaced.
std::shared_ptr<const TAnswer>& Answer() {
  static std::shared_ptr<const TAnswer> answer;
  return answer;
}

}  // namespace

const TMailingListHeaderField kMailingListHeaderFields[15] = {
    {"List_Software", &TMailingListFields::List_Software},
    {"List_Digest", &TMailingListFields::List_Digest},
    {"List_Help", &TMailingListFields::List_Help},
    {"List_Subscribe", &TMailingListFields::List_Subscribe},
    {"List_Unsubscribe", &TMailingListFields::List_Unsubscribe},
    {"List_Post", &TMailingListFields::List_Post},
    {"List_Owner", &TMailingListFields::List_Owner},
    {"List_Archive", &TMailingListFields::List_Archive},
    {"List_ID", &TMailingListFields::List_ID},
    {"Mailing_List", &TMailingListFields::Mailing_List},
    {"Precedence", &TMailingListFields::Precedence},
    {"Errors_To", &TMailingListFields::Errors_To},
    {"X_BeenThere", &TMailingListFields::X_BeenThere},
    {"X_Return_Path", &TMailingListFields::X_Return_Path},
    {"Sender", &TMailingListFields::Sender},
};

namespace {

// What a differing header field takes off the score of 80; the weights add
// up to 80, so the score never falls below 0. The list id is compared apart.
// A field that names the list (an address or a page of its own) can make two
// fingerprints one list; the others (the list software, the digest flag,
// the precedence) are the same for thousands of lists.
struct TScoredField {
  std::string TMailingListFields::*Field;
  int Weight;
  bool NamesTheList;
};
constexpr TScoredField kScoredFields[] = {
    {&TMailingListFields::List_Post, 15, true},
    {&TMailingListFields::X_BeenThere, 15, true},
    {&TMailingListFields::List_Subscribe, 10, true},
    {&TMailingListFields::List_Unsubscribe, 9, true},
    {&TMailingListFields::Sender, 5, true},
    {&TMailingListFields::X_Return_Path, 5, true},
    {&TMailingListFields::Mailing_List, 4, true},
    {&TMailingListFields::List_Digest, 4, false},
    {&TMailingListFields::Errors_To, 4, true},
    {&TMailingListFields::List_Help, 3, true},
    {&TMailingListFields::List_Archive, 3, true},
    {&TMailingListFields::List_Software, 1, false},
    {&TMailingListFields::List_Owner, 1, true},
    {&TMailingListFields::Precedence, 1, false},
};
constexpr int kBaseScore = 80;

constexpr unsigned NamingFieldsMask() {
  unsigned mask = 0;
  for (std::size_t i = 0; i < std::size(kScoredFields); ++i)
    if (kScoredFields[i].NamesTheList) mask |= 1u << i;
  return mask;
}

constexpr int WeightsTogether() {
  int sum = 0;
  for (const TScoredField& field : kScoredFields) sum += field.Weight;
  return sum;
}
static_assert(WeightsTogether() == kBaseScore);

// The weight of the fields that agree, by the agreement of fields 0-7 and
// 8-15 (a bit each; the key's two lanes past the 14 fields weigh nothing).
struct TAgreementWeights {
  std::array<std::uint8_t, 256> Low{};
  std::array<std::uint8_t, 256> High{};
};
constexpr TAgreementWeights MakeAgreementWeights() {
  TAgreementWeights weights;
  for (int bits = 0; bits < 256; ++bits)
    for (std::size_t i = 0; i < std::size(kScoredFields); ++i)
      if ((bits >> (i % 8) & 1) != 0)
        (i < 8 ? weights.Low : weights.High)[static_cast<std::size_t>(bits)] +=
            static_cast<std::uint8_t>(kScoredFields[i].Weight);
  return weights;
}
constexpr TAgreementWeights kAgreementWeights = MakeAgreementWeights();

// A match key's signature of an upper-cased text: 0 exactly when it is empty.
std::uint32_t MatchSignature(std::string_view folded) {
  if (folded.empty()) return 0;
  return static_cast<std::uint32_t>(std::hash<std::string_view>()(folded)) | 1u;
}
// UpperCase1252 of the text, written over `out`: a key made again over an
// older one keeps its strings' room.
void UpperCaseInto(std::string& out, std::string_view text) {
  out.assign(text);
  UpperCaseInPlace1252(out);
}

constexpr int kSameListScore = 100;
// The shortest subject piece or shared field text worth keeping.
constexpr int kMinSharedText = 4;

constexpr std::uint32_t kHighestUniqueId = 2147483646;

// The text between the first `open` and the next `close` after it; false
// when either is missing.
bool Between(std::string_view text, std::string_view open, char close, std::string_view& piece) {
  const std::size_t from = text.find(open);
  if (from == std::string_view::npos) return false;
  const std::size_t start = from + open.size();
  const std::size_t to = text.find(close, start);
  if (to == std::string_view::npos) return false;
  piece = text.substr(start, to - start);
  return true;
}

// Between "<" and ">" when both are there, else the whole; trimmed. Every
// table walk reads two for each list it compares.
std::string_view ListIdOf(std::string_view listId) {
  const std::size_t open = listId.find('<');
  if (open != std::string_view::npos) {
    const std::size_t close = listId.find('>', open + 1);
    if (close != std::string_view::npos) return TrimTextView(listId.substr(open + 1, close - open - 1));
  }
  return TrimTextView(listId);
}

// The text after "mailto:" (any case) up to the next ">".
std::string MailtoAddress(std::string_view field) {
  // Every "mailto:" ends at a colon, and the first to end is the first to
  // begin: only the colons are looked at.
  constexpr std::string_view kMailto = "mailto:";
  std::size_t colon = field.find(':', kMailto.size() - 1);
  while (colon != std::string_view::npos &&
         !SameText1252(field.substr(colon + 1 - kMailto.size(), kMailto.size()), kMailto))
    colon = field.find(':', colon + 1);
  if (colon == std::string_view::npos) return {};
  const std::string_view rest = field.substr(colon + 1);
  const std::size_t to = rest.find('>');
  if (to == std::string_view::npos) return {};
  return std::string(rest.substr(0, to));
}

// The List-Unsubscribe entry that begins with the letter, in either case.
std::string UnsubscribeEntry(std::string_view field, char lower, char upper) {
  for (const char letter : {lower, upper}) {
    std::string_view piece;
    const char open[] = {'<', letter};
    if (Between(field, std::string_view(open, 2), '>', piece))
      return TrimText(std::string(1, letter) + std::string(piece));
  }
  return {};
}

}  // namespace

TMailingList::TMailingList() {
  UniqueId = static_cast<std::uint32_t>(RandomRange(1, kHighestUniqueId));
  RestampLocked();
}

namespace {
std::atomic<std::uint64_t> heldListChanges{0};
}  // namespace

void TMailingList::RestampLocked() {
  // One counter for every list: a list made where a freed one lay never
  // carries that one's stamp.
  static std::atomic<std::uint64_t> stamps{0};
  FStamp.store(stamps.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
  if (FHeld.load(std::memory_order_relaxed)) heldListChanges.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t TMailingList::HeldListChanges() {
  return heldListChanges.load(std::memory_order_acquire);
}

void TMailingList::MakeMatchKeyLocked(TMailingListMatchKey& key) const {
  if (!key.Texts) key.Texts = std::make_unique<TMailingListMatchTexts>();
  TMailingListMatchTexts& texts = *key.Texts;
  static_assert(std::tuple_size_v<decltype(texts.Fields)> == std::size(kScoredFields));
  key.Stamp = Stamp();
  texts.Id.assign(ListIdOf(List_ID));
  UpperCaseInto(texts.FoldedId, texts.Id);
  key.IdSignature = MatchSignature(texts.FoldedId);
  texts.SubjectLineSubstring = SubjectLineSubstring;
  key.HasSubjectPiece = !SubjectLineSubstring.empty();
  for (std::size_t i = 0; i < std::size(kScoredFields); ++i) {
    // Most of a message's list fields are empty: those need no folding.
    const std::string& text = this->*kScoredFields[i].Field;
    if (text.empty()) {
      texts.Fields[i].clear();
      key.Signatures[i] = 0;
      continue;
    }
    UpperCaseInto(texts.Fields[i], text);
    key.Signatures[i] = MatchSignature(texts.Fields[i]);
  }
}

unsigned TMailingList::NamingFields() {
  return NamingFieldsMask();
}

int TMailingList::MatchScoreOfKeys(const TMailingListMatchKey& known,
                                   const TMailingListMatchKey& other) {
  // Texts are equal, case ignored, exactly when their upper-cased forms are;
  // unequal signatures tell unequal texts, equal ones are read to be sure.
  if (known.IdSignature != 0 && known.IdSignature == other.IdSignature &&
      known.Texts->FoldedId == other.Texts->FoldedId)
    return kSameListScore;
  // Two lists that each give their id, and not the same one, are two lists
  // however alike their other fields (a list's id is its name, RFC 2919).
  if (known.IdSignature != 0 && other.IdSignature != 0) return 0;
  // The weights add up to the base score: the fields that agree make it.
  // Lanes with equal signatures agree when both are empty, and otherwise when
  // their texts are equal.
  unsigned agree = 0, empty = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int block = 0; block < 4; ++block) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(known.Signatures.data()) + block);
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(other.Signatures.data()) + block);
    agree |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b))))
             << (4 * block);
    empty |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, zero))))
             << (4 * block);
  }
#else
  for (std::size_t i = 0; i < known.Signatures.size(); ++i) {
    agree |= static_cast<unsigned>(known.Signatures[i] == other.Signatures[i]) << i;
    empty |= static_cast<unsigned>(known.Signatures[i] == 0) << i;
  }
#endif
  for (unsigned check = agree & ~empty; check != 0; check &= check - 1) {
    const int i = __builtin_ctz(check);
    if (known.Texts->Fields[static_cast<std::size_t>(i)] != other.Texts->Fields[static_cast<std::size_t>(i)])
      agree &= ~(1u << i);
  }
  // Fields both lack say nothing of which list it is: without one naming
  // field of the same text, two lists are not alike at all.
  if ((agree & ~empty & NamingFieldsMask()) == 0) return 0;
  return WeightOfAgreement(agree);
}

int TMailingList::WeightOfAgreement(unsigned agree) {
  return kAgreementWeights.Low[agree & 0xFF] + kAgreementWeights.High[(agree >> 8) & 0xFF];
}

TTrite TMailingList::Subscribed() const {
  TCriticalSectionGuard guard(FLock);
  return FSubscribed;
}

void TMailingList::SetSubscribed(TTrite value) {
  TCriticalSectionGuard guard(FLock);
  FSubscribed = value;
}

bool TMailingList::IsEmptyLocked() const {
  for (const TMailingListHeaderField& field : kMailingListHeaderFields)
    if (!(this->*field.Field).empty()) return false;
  return true;
}

bool TMailingList::NamesAList() const {
  TCriticalSectionGuard guard(FLock);
  if (!ListIdOf(List_ID).empty()) return true;
  for (const TScoredField& field : kScoredFields)
    if (field.NamesTheList && !(this->*field.Field).empty()) return true;
  return false;
}

bool TMailingList::IsEmpty() const {
  TCriticalSectionGuard guard(FLock);
  return IsEmptyLocked();
}

std::string TMailingList::GetListIdLocked() const {
  return std::string(ListIdOf(List_ID));
}

std::string TMailingList::GetListId() const {
  TCriticalSectionGuard guard(FLock);
  return GetListIdLocked();
}

std::string TMailingList::GetSenderNameLocked() const {
  std::string_view piece;
  return Between(Sender, "\"", '"', piece) ? TrimText(piece) : std::string();
}

std::string TMailingList::GetSenderName() const {
  TCriticalSectionGuard guard(FLock);
  return GetSenderNameLocked();
}

std::string TMailingList::GetSenderAddressLocked() const {
  std::string_view piece;
  return Between(Sender, "<", '>', piece) ? TrimText(piece) : std::string();
}

std::string TMailingList::GetSenderAddress() const {
  TCriticalSectionGuard guard(FLock);
  return GetSenderAddressLocked();
}

std::string TMailingList::GetPostAddress() const {
  TCriticalSectionGuard guard(FLock);
  return MailtoAddress(List_Post);
}

std::string TMailingList::GetSubscribeAddress() const {
  TCriticalSectionGuard guard(FLock);
  std::string address = MailtoAddress(List_Subscribe);
  const std::size_t query = address.find('?');
  if (query != std::string::npos) address.resize(query);
  return address;
}

std::string TMailingList::GetUnsubscribeUrl() const {
  TCriticalSectionGuard guard(FLock);
  return UnsubscribeEntry(List_Unsubscribe, 'h', 'H');
}

std::string TMailingList::GetUnsubscribeMailto() const {
  TCriticalSectionGuard guard(FLock);
  return UnsubscribeEntry(List_Unsubscribe, 'm', 'M');
}

std::string TMailingList::GetDisplayName() const {
  TCriticalSectionGuard guard(FLock);
  if (!UserSuppliedName.empty()) return UserSuppliedName;
  // A list of a table changes the fields the name is drawn from only
  // through Assign, MergeFrom and FromCommaText, which forget the name: its
  // mail asks for the name with every message, and a merge mostly leaves
  // those fields as they were.
  const bool held = FHeld.load(std::memory_order_relaxed);
  if (held && FDisplayNameKnown) return FDisplayName;
  std::string name = DisplayNameLocked();
  if (held) {
    FDisplayName = name;
    FDisplayNameKnown = true;
  }
  return name;
}

std::string TMailingList::DisplayNameLocked() const {
  std::string name = GetListIdLocked();
  if (name.empty()) name = X_BeenThere;
  if (name.empty()) name = GetSenderNameLocked();
  if (name.empty()) name = GetSenderAddressLocked();
  if (name.empty()) {
    TStringList fields;
    for (const TMailingListHeaderField& field : kMailingListHeaderFields)
      if (field.Field != &TMailingListFields::Precedence) fields.Add(this->*field.Field);
    CommonSubstringsOfList(fields, kMinSharedText, false, name);
  }
  return name.empty() ? std::string(kUnnamedMailingList) : name;
}

std::string TMailingList::GetDescription() const {
  TCriticalSectionGuard guard(FLock);
  if (!UserSuppliedDiscription.empty()) return UserSuppliedDiscription;
  const std::size_t open = List_ID.find('<');
  if (open == std::string::npos) return GetSenderNameLocked();
  std::string text = List_ID.substr(0, open);
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  return TrimText(text);
}

int TMailingList::MatchScore(const TMailingList& other) const {
  // The table's walks score by the keys: one rule for both.
  TMailingListMatchKey mine, theirs;
  {
    TCriticalSectionGuard guard(FLock);
    MakeMatchKeyLocked(mine);
  }
  other.MakeMatchKeyLocked(theirs);
  return MatchScoreOfKeys(mine, theirs);
}

void TMailingList::Assign(const TMailingList& other) {
  if (&other == this) return;
  TMailingListFields fields;
  TTrite subscribed;
  {
    TCriticalSectionGuard guard(other.FLock);
    fields = other;
    subscribed = other.FSubscribed;
  }
  TCriticalSectionGuard guard(FLock);
  static_cast<TMailingListFields&>(*this) = std::move(fields);
  FSubscribed = subscribed;
  FDisplayNameKnown = false;
  RestampLocked();
}

bool TMailingList::MergeFrom(const TMailingList& fingerprint) {
  TCriticalSectionGuard guard(FLock);
  const std::string& subject = fingerprint.FLastSubject;
  bool fieldsChanged = false;
  for (const TMailingListHeaderField& field : kMailingListHeaderFields) {
    // A message's fingerprint never carries a Sender: the one the user
    // typed in stays, with the display name and the approved addresses the
    // processing draws from it.
    if (field.Field == &TMailingListFields::Sender && fingerprint.Sender.empty()) continue;
    std::string& mine = this->*field.Field;
    const std::string& theirs = fingerprint.*field.Field;
    if (mine == theirs) continue;
    mine = theirs;
    FDisplayNameKnown = false;
    fieldsChanged = true;
  }
  if (SubjectLineSubstring.empty() || subject.find(SubjectLineSubstring) == std::string::npos) {
    // Reply and forward markers ("Re:", "Fw:") are left out: every list's
    // replies share them, and a list that learnt "Re: " would claim the
    // replies of every other list.
    // The piece is written over the old one, which neither subject is.
    LongestCommonSubstring(StripShortPrefixesView(subject), StripShortPrefixesView(FLastSubject),
                           kMinSharedText, SubjectLineSubstring, false);
  }
  FLastSubject = subject;
  if (MsgCount < std::numeric_limits<std::int32_t>::max()) ++MsgCount;
  RestampLocked();
  return fieldsChanged;
}

std::string TMailingList::ToCommaText() const {
  TCriticalSectionGuard guard(FLock);
  TStringList items;
  for (const TMailingListHeaderField& field : kMailingListHeaderFields)
    items.Add(std::string(field.Key) + "=" + this->*field.Field);
  items.Add("SubjectLineSubstring=" + SubjectLineSubstring);
  items.Add("UserSuppliedName=" + UserSuppliedName);
  items.Add("UserSuppliedDiscription=" + UserSuppliedDiscription);
  items.Add("MsgCount=" + std::to_string(MsgCount));
  items.Add("UniqueId=" + std::to_string(UniqueId));
  items.Add(std::string("Subscribed=") + TriteToChar(FSubscribed));
  return items.CommaText();
}

void TMailingList::FromCommaText(const std::string& text) {
  TStringList items;
  items.SetCommaText(text);
  TCriticalSectionGuard guard(FLock);
  for (const TMailingListHeaderField& field : kMailingListHeaderFields)
    this->*field.Field = items.Values(field.Key);
  SubjectLineSubstring = items.Values("SubjectLineSubstring");
  UserSuppliedName = items.Values("UserSuppliedName");
  UserSuppliedDiscription = items.Values("UserSuppliedDiscription");
  MsgCount = StrToIntDef(items.Values("MsgCount"), 0);
  std::int64_t id = 0;
  if (ParseTrimmedDecimal(items.Values("UniqueId"), 1, kHighestUniqueId, id))
    UniqueId = static_cast<std::uint32_t>(id);
  FSubscribed = TextToTrite(items.Values("Subscribed"));
  FDisplayNameKnown = false;
  RestampLocked();
}

bool DefaultLooksLikeMailingList(TMailingList& fingerprint) {
  TCriticalSectionGuard guard(fingerprint.FLock);
  if (fingerprint.IsEmptyLocked()) return false;
  for (const std::string* field :
       {&fingerprint.List_Software, &fingerprint.List_Digest, &fingerprint.List_Help,
        &fingerprint.List_Subscribe, &fingerprint.List_Unsubscribe, &fingerprint.List_Post,
        &fingerprint.List_Owner, &fingerprint.List_Archive, &fingerprint.List_ID,
        &fingerprint.Mailing_List})
    if (!field->empty()) return true;
  return LowerCase1252(fingerprint.Precedence) == "list";
}

bool LooksLikeMailingList(TMailingList& fingerprint) {
  std::shared_ptr<const TAnswer> answer;
  {
    std::lock_guard<std::mutex> lock(AnswerMutex());
    answer = Answer();
  }
  return answer ? (*answer)(fingerprint) : DefaultLooksLikeMailingList(fingerprint);
}

void SetLooksLikeMailingList(std::function<bool(TMailingList&)> answer) {
  std::shared_ptr<const TAnswer> installed;
  if (answer) installed = std::make_shared<const TAnswer>(std::move(answer));
  std::lock_guard<std::mutex> lock(AnswerMutex());
  Answer() = std::move(installed);
}

}  // namespace halvorn
