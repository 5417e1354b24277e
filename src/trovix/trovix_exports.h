// libtrovix.so: reads the message-folder files (".dbx") of Outlook Express
// for the address-book scan, which loads it at run time by file name.
//
// The library is a deliverable of its own: standard C++ and the system's file
// calls, nothing of Halvorn linked. Its only exported symbols are the nine
// functions below (everything else is built with hidden visibility).
//
// A handle stands for one reader (CDbxStore, dbx_store.h): made by OpenDbx,
// queried any number of times by one thread at a time, freed once by
// CloseDbx. Separate handles are independent.
//
// No exception leaves a function. Texts are single bytes, integers 32-bit
// signed. The four text functions produce the whole text T, then copy at most
// `size` bytes of it into `buffer`, filling the rest of the buffer up to
// `size` with NUL bytes when T is shorter; when T has `size` bytes or more the
// buffer is not terminated. They answer the length of T whatever `size` was;
// a NULL buffer or a size of 0 or less copies nothing and answers the length.
// A caller that gets `size` or more calls again with at least result + 1.
//
// Every query answers -1 for a NULL handle, for an index outside 0 to
// count - 1 (copying nothing), when the file cannot be read, and when memory
// runs out.
#pragma once

#define TROVIX_EXPORT extern "C" __attribute__((visibility("default")))

// Opens the folder file at `path` (read-only, close-on-exec, regular files
// only), recognises its kind and, for a message store, reads its whole index
// and each message's subject, sender name and sender address. Answers NULL
// when the file cannot be opened, is damaged (see dbx_store.h for what is
// refused) or memory runs out; nothing stays open then.
TROVIX_EXPORT void* OpenDbx(const char* path) noexcept;
// Closes the file and frees the reader; NULL does nothing.
TROVIX_EXPORT void CloseDbx(void* handle) noexcept;
// 0 message store, 1 folder list, 2 old mailbox ("JMF6"), 3 anything else.
TROVIX_EXPORT int GetType(void* handle) noexcept;
// The number of messages found in the index; 0 unless a message store.
TROVIX_EXPORT int GetItemCount(void* handle) noexcept;
// The file offset of message `index`'s info record.
TROVIX_EXPORT int GetIndex(void* handle, int index) noexcept;
// The sender's display name of message `index`.
TROVIX_EXPORT int GetSender(void* handle, int index, char* buffer, int size) noexcept;
// The sender's address of message `index`.
TROVIX_EXPORT int GetSenderAddress(void* handle, int index, char* buffer, int size) noexcept;
// The subject of message `index`.
TROVIX_EXPORT int GetSubject(void* handle, int index, char* buffer, int size) noexcept;
// The raw text of message `index`, read from the file at each call, up to its
// first NUL byte.
TROVIX_EXPORT int GetMsgText(void* handle, int index, char* buffer, int size) noexcept;

// The same functions as pointer types, for a caller that resolves them by name.
using TOpenDbxFn = void* (*)(const char*);
using TCloseDbxFn = void (*)(void*);
using TGetTypeFn = int (*)(void*);
using TGetItemCountFn = int (*)(void*);
using TGetIndexFn = int (*)(void*, int);
using TGetTextFn = int (*)(void*, int, char*, int);
