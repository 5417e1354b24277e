// The canonical form of a body URL and its host made the long way, through
// the URL object, for checking UrlWithoutScheme's and HostOfUrl's direct
// cuts against (tests and the fuzz target).
#pragma once

#include <exception>
#include <string>

#include "foundation/text/text_normalisation.h"
#include "message/quor_url.h"

namespace halvorn::test {

// Empty when the object raises, as UrlWithoutScheme answers then.
inline std::string ReferenceUrlWithoutScheme(const std::string& url) try {
  TQuorUrl parsed;
  parsed.SetUrl(url, true);
  std::string text = parsed.Host;
  if (parsed.Port != 80) text += ":" + std::to_string(parsed.Port);
  if (!parsed.Path.empty()) text += "/" + parsed.Path;
  if (!parsed.Document.empty()) text += "/" + parsed.Document;
  text = UrlEncode(text);
  const std::string query = parsed.GetQuery(true);
  if (!query.empty()) text += "?" + query;
  return text;
} catch (const std::exception&) {
  return {};
}

// The host the URL object finds; empty when it raises.
inline std::string ReferenceHostOfUrl(const std::string& url) try {
  TQuorUrl parsed;
  parsed.SetUrl(url);
  return parsed.Host;
} catch (const std::exception&) {
  return {};
}

}  // namespace halvorn::test
