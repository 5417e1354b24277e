// Reads any bytes as a web-mail listing body, of folders and of messages:
// the parsers must not fault, sizes and counts stay at or above 0, and no
// listing has more entries than the body has "<D:response" tags (counted in
// its lines joined, as the tokenizer joins them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/string_list.h"
#include "transport/httpmail_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  halvorn::TStringList body;
  body.SetText(text);
  std::string joined;
  for (int i = 0; i < body.Count(); ++i) joined += body[i];
  const std::string upper = halvorn::UpperCase1252(joined);
  std::size_t tags = 0;
  for (std::size_t at = upper.find("<D:RESPONSE"); at != std::string::npos;
       at = upper.find("<D:RESPONSE", at + 1))
    ++tags;

  halvorn::THttpMailMsgInfoList messages;
  if (!halvorn::ParseMessageListing(body, messages)) std::abort();
  if (messages.size() > tags) std::abort();
  for (const halvorn::THttpMailMsgInfo& info : messages)
    if (info.Size < 0) std::abort();

  halvorn::THttpMailDirectoryList folders;
  const bool any = halvorn::ParseFolderListing(body, folders);
  if (any != !folders.empty() || folders.size() > tags) std::abort();
  for (const halvorn::THttpMailDirectory& folder : folders)
    if (folder.UnreadCount < 0 || folder.VisibleCount < 0) std::abort();
  return 0;
}
