#include "message/link_nonces.h"

#include <deque>
#include <mutex>

#include "foundation/text/code_page_1252.h"
#include "foundation/time/clock.h"
#include "message/link_key.h"

namespace halvorn {

namespace {

constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kMaxNonces = 4096;
constexpr double kLifeDays = 30.0 / (24 * 60);

struct TNonce {
  std::string Value;
  TDateTime Expires = 0;
  bool Confirmation = false;
  std::string Command;
  std::vector<std::pair<std::string, std::string>> Fixed;
  TStoredLinkRequest Request;
};

struct TNonceStore {
  std::mutex Lock;
  std::deque<TNonce> Nonces;  // oldest first
};

TNonceStore& Store() {
  static TNonceStore store;
  return store;
}

// Drops the expired ones and makes room for one more. Lock held.
void Prune(TNonceStore& store, TDateTime now) {
  std::erase_if(store.Nonces, [now](const TNonce& nonce) { return nonce.Expires <= now; });
  while (store.Nonces.size() >= kMaxNonces) store.Nonces.pop_front();
}

std::string Issue(TNonce nonce) {
  nonce.Value = RandomHexSecret(kNonceBytes);
  const TDateTime now = NowUtc();
  nonce.Expires = now + kLifeDays;
  TNonceStore& store = Store();
  std::lock_guard<std::mutex> guard(store.Lock);
  Prune(store, now);
  store.Nonces.push_back(std::move(nonce));
  return store.Nonces.back().Value;
}

// The live nonce of the value, or end. Lock held.
std::deque<TNonce>::iterator Find(TNonceStore& store, std::string_view value) {
  const TDateTime now = NowUtc();
  for (auto it = store.Nonces.begin(); it != store.Nonces.end(); ++it)
    if (SameSecret(it->Value, value)) return it->Expires > now ? it : store.Nonces.end();
  return store.Nonces.end();
}

}  // namespace

std::string IssueFormNonce(std::string_view command,
                           std::vector<std::pair<std::string, std::string>> fixedFields) {
  TNonce nonce;
  nonce.Command = command;
  nonce.Fixed = std::move(fixedFields);
  return Issue(std::move(nonce));
}

TFormNonceCheck TakeFormNonce(std::string_view command, const TStringList& values) {
  if (values.IndexOfName(kLinkNonceName) < 0) return TFormNonceCheck::Absent;
  const std::string presented = LowerCase1252(values.Values(kLinkNonceName));
  TNonceStore& store = Store();
  std::lock_guard<std::mutex> guard(store.Lock);
  const auto it = Find(store, presented);
  if (it == store.Nonces.end() || it->Confirmation || it->Command != command)
    return TFormNonceCheck::Stale;
  for (const auto& [name, value] : it->Fixed) {
    const int index = values.IndexOfName(name);
    if (index < 0 || values.ValueFromIndex(index) != value) return TFormNonceCheck::Stale;
  }
  store.Nonces.erase(it);
  return TFormNonceCheck::Valid;
}

std::string IssueConfirmationNonce(TStoredLinkRequest request) {
  TNonce nonce;
  nonce.Confirmation = true;
  nonce.Command = request.Command;
  nonce.Request = std::move(request);
  return Issue(std::move(nonce));
}

bool TakeConfirmation(std::string_view value, TStoredLinkRequest& request) {
  const std::string presented = LowerCase1252(value);
  TNonceStore& store = Store();
  std::lock_guard<std::mutex> guard(store.Lock);
  const auto it = Find(store, presented);
  if (it == store.Nonces.end() || !it->Confirmation) return false;
  request = std::move(it->Request);
  store.Nonces.erase(it);
  return true;
}

void ForgetLinkNoncesForTesting() {
  TNonceStore& store = Store();
  std::lock_guard<std::mutex> guard(store.Lock);
  store.Nonces.clear();
}

}  // namespace halvorn
