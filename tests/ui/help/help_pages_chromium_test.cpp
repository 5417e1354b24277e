// The help pages as a browser shows them: headless Chromium, in a network
// namespace of the test's own, opens every installed page from its file and
// through the link server. Each loads with a title, every link and picture
// resolves within the set (of the same kind of address), and the browser
// asks for nothing but file addresses and the link server on 127.0.0.1.
// html5lib parses each page strictly.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/files/install_folders.h"
#include "foundation/time/clock.h"
#include "message/link_key.h"
#include "processing/link/link_server.h"
#include "processing/link/serving_client.h"
#include "support/network_namespace.h"
#include "support/test_support.h"
#include "ui/help/help_pages.h"

namespace halvorn {
namespace {

constexpr char kHelpChromium[] = "/usr/bin/chromium";

// Opens each page twice (file, then link server) and prints one line per
// fault found, then "pages N".
constexpr const char* kHelpPagesInChromium = R"PY(
import os, urllib.parse
import html5lib
chromium, root, port = sys.argv[2], sys.argv[3], int(sys.argv[4])
files = sorted(os.path.relpath(os.path.join(base, name), root)
               for base, dirs, names in os.walk(root) for name in names)
rels = [rel for rel in files if rel.endswith((".htm", ".html"))]
bad = []
for rel in rels:
    try:
        html5lib.HTMLParser(strict=True).parse(open(os.path.join(root, rel), "rb").read())
    except Exception as error:
        bad.append("html5lib %s: %s" % (rel, error))
server = "http://127.0.0.1:%d/" % port
bases = {"file": "file://" + urllib.parse.quote(root) + "/", "http": server + "Help/"}
look = """(() => ({
  title: document.title,
  href: location.href,
  links: [...document.querySelectorAll('[href],[src]')].map(
      e => new URL(e.getAttribute('href') || e.getAttribute('src'), document.baseURI).href),
  images: [...document.images].map(i => [i.src, i.complete && i.naturalWidth > 0])
}))()"""
opened = 0
with cdp.Browser(chromium) as b:
    b.page("Network.enable")
    for kind, base in bases.items():
        within = {base + urllib.parse.quote(rel) for rel in files}
        pages = {base + urllib.parse.quote(rel): rel for rel in rels}
        for url, rel in pages.items():
            b.open(url)
            opened += 1
            seen = b.evaluate(look)
            if not seen["title"].strip():
                bad.append("%s %s: no title" % (kind, rel))
            if seen["href"] != url:
                bad.append("%s %s: shown as %s" % (kind, rel, seen["href"]))
            for link in seen["links"]:
                if urllib.parse.urldefrag(link)[0] not in within:
                    bad.append("%s %s: leaves the set: %s" % (kind, rel, link))
            for src, shown in seen["images"]:
                if not shown:
                    bad.append("%s %s: picture not shown: %s" % (kind, rel, src))
    for event in b.events:
        method, params = event.get("method"), event.get("params", {})
        if method == "Network.requestWillBeSent":
            url = params["request"]["url"]
            if not (url.startswith("file://") or url.startswith(server)):
                bad.append("asked for " + url)
        elif method == "Network.responseReceived":
            response = params["response"]
            if response["url"].startswith(bases["http"]) and response["status"] != 200:
                bad.append("status %d for %s" % (response["status"], response["url"]))
print("\n".join(bad + ["pages %d" % opened]))
)PY";

TEST(HelpPagesInChromium, EveryPageLoadsFromItsFileAndTheLinkServerWithinTheSet) {
  HALVORN_IN_OWN_NETWORK_NAMESPACE(true);
  if (test::RunCommand({"test", "-x", kHelpChromium}).ExitCode != 0) GTEST_SKIP() << "no chromium";
  if (test::RunPython("import html5lib\n").ExitCode != 0) GTEST_SKIP() << "no html5lib";
  test::TempFolder root;
  test::ScopedEnv home("HALVORN_HOME", root.Sub("home"));
  ResetFolderCachesForTests();
  test::ServingApp();
  ASSERT_EQ(InstallHelpPages(), "");
  SetLinkKeyForTesting("0123456789abcdef0123456789abcdef");
  TCategorizeHttpServer server;
  server.SetPort(0);
  server.HelpPages = [](const std::string& name) { return ServedHelpPage(name); };
  ASSERT_EQ(server.SetActive(true), "");

  // The browser runs on a thread while this one serves its requests: a
  // hundred loads on a loaded machine may take minutes.
  std::atomic<bool> done{false};
  test::CommandResult result;
  std::thread browser([&] {
    result = test::RunCommand(test::PythonModuleCommand(
        "chromium_pipe", "cdp", kHelpPagesInChromium,
        {kHelpChromium, HelpFolder(), std::to_string(server.BoundPort())}));
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  browser.join();
  server.SetActive(false);
  SetLinkKeyForTesting("");
  ResetFolderCachesForTests();

  // Every page of the set and the wildcards page, twice over, and no fault.
  EXPECT_EQ(result.ExitCode, 0) << result.Output;
  EXPECT_EQ(result.Output, "pages " + std::to_string(2 * (HelpPages().size() + 1)) + "\n");
}

}  // namespace
}  // namespace halvorn
