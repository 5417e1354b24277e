#include "trovix/trovix_exports.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "trovix/dbx_store.h"

namespace {

halvorn::CDbxStore* StoreOf(void* handle) { return static_cast<halvorn::CDbxStore*>(handle); }

// The copy convention of the four text functions (trovix_exports.h).
int CopyTroveText(std::string_view text, char* buffer, int size) {
  if (buffer != nullptr && size > 0) {
    const std::size_t room = static_cast<std::size_t>(size);
    const std::size_t copied = text.size() < room ? text.size() : room;
    std::memcpy(buffer, text.data(), copied);
    if (copied < room) std::memset(buffer + copied, 0, room - copied);
  }
  // A text read from a file of 2 GB or more could outgrow the result.
  return text.size() > 0x7FFFFFFF ? -1 : static_cast<int>(text.size());
}

template <typename Field>
int TroveFieldText(void* handle, int index, char* buffer, int size, Field field) noexcept {
  halvorn::CDbxStore* store = StoreOf(handle);
  if (store == nullptr || !store->ValidIndex(index)) return -1;
  return CopyTroveText(field(*store, index), buffer, size);
}

}  // namespace

void* OpenDbx(const char* path) noexcept {
  try {
    return new halvorn::CDbxStore(path);
  } catch (...) {
    return nullptr;
  }
}

void CloseDbx(void* handle) noexcept { delete StoreOf(handle); }

int GetType(void* handle) noexcept {
  halvorn::CDbxStore* store = StoreOf(handle);
  return store == nullptr ? -1 : store->Type();
}

int GetItemCount(void* handle) noexcept {
  halvorn::CDbxStore* store = StoreOf(handle);
  return store == nullptr ? -1 : store->ItemCount();
}

int GetIndex(void* handle, int index) noexcept {
  halvorn::CDbxStore* store = StoreOf(handle);
  if (store == nullptr || !store->ValidIndex(index)) return -1;
  return static_cast<int>(store->RecordOffset(index));
}

int GetSender(void* handle, int index, char* buffer, int size) noexcept {
  return TroveFieldText(handle, index, buffer, size,
                        [](const halvorn::CDbxStore& s, int i) -> std::string_view { return s.Sender(i); });
}

int GetSenderAddress(void* handle, int index, char* buffer, int size) noexcept {
  return TroveFieldText(handle, index, buffer, size, [](const halvorn::CDbxStore& s, int i) -> std::string_view {
    return s.SenderAddress(i);
  });
}

int GetSubject(void* handle, int index, char* buffer, int size) noexcept {
  return TroveFieldText(handle, index, buffer, size,
                        [](const halvorn::CDbxStore& s, int i) -> std::string_view { return s.Subject(i); });
}

int GetMsgText(void* handle, int index, char* buffer, int size) noexcept {
  halvorn::CDbxStore* store = StoreOf(handle);
  if (store == nullptr || !store->ValidIndex(index)) return -1;
  try {
    const std::size_t room = buffer != nullptr && size > 0 ? static_cast<std::size_t>(size) : 0;
    const std::int64_t length = store->CopyMsgText(index, buffer, room);
    // A text read from a file of 2 GB or more could outgrow the result.
    return length > 0x7FFFFFFF ? -1 : static_cast<int>(length);
  } catch (...) {
    return -1;
  }
}
