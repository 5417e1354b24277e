/*
 * Keeps a replaceable help handler and a replaceable URL opener behind one mutex, and falls back
 * to the desktop's services only for URLs.
 */
#include "platform/desktop_help.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <mutex>

namespace halvorn::platform {
namespace {

std::mutex GHelpLock;
HelpHandler GHelpHandler;
UrlOpener GUrlOpener;

}  // namespace

void SetHelpHandler(HelpHandler handler) {
  std::lock_guard<std::mutex> guard(GHelpLock);
  GHelpHandler = std::move(handler);
}

bool HasHelpHandler() {
  std::lock_guard<std::mutex> guard(GHelpLock);
  return static_cast<bool>(GHelpHandler);
}

bool CallHelpHandler(int helpContext) {
  HelpHandler handler;
  {
    // The handler is copied under the lock and called after its release, so it may itself call
    // SetHelpHandler without deadlocking on this non-recursive mutex.
    std::lock_guard<std::mutex> guard(GHelpLock);
    handler = GHelpHandler;
  }
  if (!handler) return false;
  handler(helpContext);
  return true;
}

bool OpenUrl(const std::string& url) {
  UrlOpener opener;
  {
    std::lock_guard<std::mutex> guard(GHelpLock);
    opener = GUrlOpener;
  }
  if (opener) return opener(url);
  // Strict parsing refuses a malformed address instead of repairing it, so it never reaches the
  // desktop.
  QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  if (!address.isValid()) return false;
  return QDesktopServices::openUrl(address);
}

void SetUrlOpener(UrlOpener opener) {
  std::lock_guard<std::mutex> guard(GHelpLock);
  GUrlOpener = std::move(opener);
}

}  // namespace halvorn::platform
