// The account forms: their exact text, what an HTML parser and a real browser
// make of them, and what the browser submits; they go into mail, so no
// password nor its digest is in them, only the program's signature.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/crypto/md5.h"
#include "foundation/threads/heartbeat.h"
#include "message/account_test_support.h"
#include "message/accounts.h"
#include "message/link_key.h"
#include "message/link_nonces.h"
#include "support/dns_test_servers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// The hidden field every account form starts with, its nonce written "N"
// (see test::WithoutLinkNonces).
std::string KeyField() { return "<input type=\"hidden\" name=\"LinkNonce\" value=\"N\">"; }


class AccountPagesTest : public ::testing::Test {
 protected:
  void SetUp() override { CategoryRequestPort = 6173; }
  void TearDown() override { CategoryRequestPort = 6173; }

  test::GlobalAccountsScope FScope;
  test::FakeDns FDns;
};

TEST_F(AccountPagesTest, PopFormOfAnOwnedAccount) {
  const TLocalAccountRef local = GlobalLocalAccounts().Add();
  local->SetUserId("alice");
  const TRemoteAccountRef account = local->RemoteAccounts->Add("ABCD1234");
  account->SetUserId("bob");
  account->SetPassword("secret");
  account->SetHost("pop.example.com\r\n192.0.2.7", false);
  account->Port = 995;
  // Each form signed for its command and the account, nothing of its
  // password in it.
  const auto identity = [](const char* command) {
    return "<p><input type=\"hidden\" name=\"QuorUserId\" value=\"alice\">\r\n"
           "<p><input type=\"hidden\" name=\"UniqueId\" value=\"ABCD1234\">\r\n"
           "<p><input type=\"hidden\" name=\"FormSig\" value=\"" +
           FormSignature(command, {{"QuorUserId", "alice"}, {"UniqueId", "ABCD1234"}}) + "\">\r\n";
  };
  EXPECT_EQ(test::WithoutLinkNonces(account->PopInfoForm()),
            "<form action=\"http://127.0.0.1:6173/PopUserInfo\" method=post>" + KeyField() + "\r\n"
            "<p>New UserId: <input type=\"text\" name=\"NewUserId\" value=\"bob\" size=\"36\">\r\n"
            "<p>New Password: <input type=\"password\" name=\"NewPassWord\" value=\"\" size=\"34\">\r\n"
            "<p>New Server Address: <input type=\"text\" name=\"NewServer\" value=\"pop.example.com\" size=\"30\">\r\n"
            "<p>Port: <input type=\"text\" name=\"NewPort\" value=\"995\" size=\"20\">\r\n" +
                identity("PopUserInfo") +
                "<input type=\"Submit\" value=\"Change Account Information\" align=\"MIDDLE\"> </form>"
                "<form action=\"http://127.0.0.1:6173/DeleteAccount\" method=get>" + KeyField() +
                identity("DeleteAccount") +
                "<input type=\"Submit\" value=\"Delete Account\" align=\"MIDDLE\">");
}

TEST_F(AccountPagesTest, FormsFollowTheAccount) {
  CategoryRequestPort = 8080;
  // Nobody owns this one: no owner field and no delete form.
  const TRemoteAccountRef orphan = std::make_shared<TRemoteAccount>("ORPHAN01");
  orphan->SetHost("192.0.2.7\r\n192.0.2.8", false);
  for (const std::string& form : {orphan->PopInfoForm(), orphan->WebmailInfoForm()}) {
    EXPECT_EQ(form.find("QuorUserId"), std::string::npos);
    EXPECT_EQ(form.find("DeleteAccount"), std::string::npos);
    EXPECT_NE(form.find("http://127.0.0.1:8080/"), std::string::npos);
    EXPECT_EQ(form.find("PasswordMD5"), std::string::npos);
    EXPECT_NE(form.find("name=\"FormSig\" value=\""), std::string::npos);
  }
  EXPECT_NE(orphan->PopInfoForm().find("name=\"NewServer\" value=\"192.0.2.7\""), std::string::npos);
  const std::string webmail = test::WithoutLinkNonces(orphan->WebmailInfoForm());
  EXPECT_EQ(webmail.rfind("<form action=\"http://127.0.0.1:8080/HotmailUserInfo\" method=post>" +
                              KeyField() + "\r\n",
                          0),
            0u);
  EXPECT_EQ(webmail.find("NewServer"), std::string::npos);
  EXPECT_EQ(webmail.find("NewPort"), std::string::npos);

  const TLocalAccountRef local = GlobalLocalAccounts().Add();
  local->SetUserId("alice");
  local->SetPassword("own password");
  local->SetSMTPUserId("smtp user");
  local->SetSMTPPassword("smtp password");
  local->SetSMTPServer("smtp.example.com");
  const std::string smtp = local->SmtpInfoForm();
  // The forms go into mail: no password in them, in any form.
  EXPECT_NE(smtp.find("name=NewPassWord value=\"\""), std::string::npos);
  EXPECT_EQ(smtp.find("smtp password"), std::string::npos);
  // Nor anything made from one: the form is authorised by its signature.
  for (const char* password : {"own password", "smtp password"}) {
    EXPECT_EQ(smtp.find(MD5HexUpper(password)), std::string::npos);
    EXPECT_EQ(smtp.find(LowerCase1252(MD5HexUpper(password))), std::string::npos);
  }
  EXPECT_EQ(smtp.find("PasswordMD5"), std::string::npos);
  EXPECT_NE(smtp.find("name=\"FormSig\" value=\"" +
                      FormSignature("SmtpUserInfo", {{"QuorUserId", "alice"}}) + "\""),
            std::string::npos);
  EXPECT_EQ(smtp.find("UniqueId"), std::string::npos);
}

// Values with every character that means something in HTML or in a URL, and 8-bit
// bytes, survive the page: html5lib reads each field back as the account
// holds it, and Chromium, submitting each form from a page with the charset
// the notices declare to a server on 127.0.0.1, sends exactly those bytes.
TEST_F(AccountPagesTest, ParsersAndABrowserReadTheValuesBack) {
  const std::string chromium = "/usr/bin/chromium";
  if (test::RunCommand({"test", "-x", chromium}).ExitCode != 0) GTEST_SKIP() << "no chromium";
  const std::string tricky = "a\"b&c<d>e+f%g h  i\xE9\x81\xA0\xFF";
  const TLocalAccountRef local = GlobalLocalAccounts().Add();
  local->SetUserId("alice " + tricky);
  local->SetPassword("own \"pw\" & <x>");
  local->SetSMTPUserId("smtp " + tricky);
  local->SetSMTPPassword("pw " + tricky);
  local->SetSMTPServer("smtp.example.com");
  const TRemoteAccountRef pop = local->RemoteAccounts->Add();
  pop->SetUserId("bob " + tricky);
  pop->SetPassword("\"quoted\" " + tricky + "\"");
  FDns.PTR = {{"192.0.2.7", {"mail.evil\"><script>alert(1)</script>.test"}}};
  pop->SetHost("192.0.2.7", true);  // a reverse name with markup in it
  const TRemoteAccountRef webmail = local->RemoteAccounts->Add();
  webmail->SetUserId("carol " + tricky);
  webmail->SetPassword("<" + tricky + ">");
  webmail->SetHost("Hotmail", false);

  struct Form {
    std::string Text;
    std::map<std::string, std::string> Fields;  // what every form of it carries
    std::map<std::string, std::string> Change;  // what only the change form carries
    std::string Password;  // of the account: nothing made from it may show
  };
  std::vector<Form> forms = {
      {"",
       {{"QuorUserId", local->UserId()}, {"UniqueId", pop->UniqueId()}},
       {{"NewUserId", pop->UserId()}, {"NewPassWord", ""},
        {"NewServer", pop->GetHostText(false)}, {"NewPort", "110"}},
       pop->Password()},
      {"",
       {{"QuorUserId", local->UserId()}, {"UniqueId", webmail->UniqueId()}},
       {{"NewUserId", webmail->UserId()}, {"NewPassWord", ""}},
       webmail->Password()},
      {"",
       {{"QuorUserId", local->UserId()}},
       {{"NewUserId", local->SMTPUserId()}, {"NewPassWord", ""},
        {"NewServer", "smtp.example.com"}, {"NewPort", "25"}},
       local->Password()},
  };
  ASSERT_EQ(pop->GetHostText(false), "mail.evil\"><script>alert(1)</script>.test");

  const std::string script = R"(
import html5lib, hashlib, http.server, os, socketserver, subprocess, sys, tempfile, threading, urllib.parse, shutil
pages, hashes = [], []
for line in sys.stdin.read().split('\n'):
    if line.startswith('PAGE '): pages.append(bytes.fromhex(line[5:]))
    if line.startswith('HASH '): hashes.append(bytes.fromhex(line[5:]))
for p in hashes:
    print('H', p.hex(), hashlib.md5(p).hexdigest().upper())
for n, page in enumerate(pages):
    doc = html5lib.parse(page.decode('latin-1'), namespaceHTMLElements=False)
    for f, form in enumerate(doc.iter('form')):
        print('F', n, f, form.get('action').encode('latin-1').hex(), form.get('method'))
        for i in form.iter('input'):
            if i.get('name') is not None:
                print('I', n, f, i.get('name'), i.get('value').encode('latin-1').hex())
got = []
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def reply(self, code, body=b'', location=None):
        self.send_response(code)
        self.send_header('Content-Type', 'text/html; charset=us-ascii')
        if location: self.send_header('Location', location)
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path.startswith('/page/'):
            self.reply(200, pages[int(self.path[6:])])
        elif self.path == '/done':
            self.reply(200, b'<html><body>done</body></html>')
        elif self.path.startswith('/favicon'):
            self.reply(404)
        else:
            got.append(('GET', self.path, ''))
            self.reply(302, location='/page/%d' % len(got) if len(got) < len(pages) else '/done')
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0'))).decode('latin-1')
        got.append(('POST', self.path, body))
        self.reply(302, location='/page/%d' % len(got) if len(got) < len(pages) else '/done')
server = socketserver.ThreadingTCPServer(('127.0.0.1', int(sys.argv[1])), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
# Chromium's single-instance socket goes under TMPDIR, and a socket name has
# 107 bytes at most: the test's own folder can be deeper than that.
profile = tempfile.mkdtemp(dir='/tmp')
try:
    subprocess.run([sys.argv[2], '--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
                    '--disable-background-networking', '--disable-component-update', '--disable-sync',
                    '--user-data-dir=' + profile + '/profile', '--virtual-time-budget=30000', '--dump-dom',
                    'http://127.0.0.1:%s/page/0' % sys.argv[1]],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=90,
                   env=dict(os.environ, TMPDIR=profile, HOME=profile))
except subprocess.TimeoutExpired:
    print('TIMEOUT')  # what arrived so far still follows
finally:
    shutil.rmtree(profile, ignore_errors=True)
for n, (method, path, body) in enumerate(got):
    target, _, query = path.partition('?')
    print('S', n, target, method, path.encode('latin-1').hex())
    if method == 'POST': query = body
    for name, value in urllib.parse.parse_qsl(query, keep_blank_values=True, encoding='latin-1'):
        print('V', n, name, value.encode('latin-1').hex())
)";
  // The forms carry the server's port.
  const std::uint16_t port = test::FreeLocalPort();
  ASSERT_NE(port, 0);
  CategoryRequestPort = port;
  forms[0].Text = pop->PopInfoForm();
  forms[1].Text = webmail->WebmailInfoForm();
  forms[2].Text = local->SmtpInfoForm();
  // One page per form to submit: the change forms, and the delete forms of
  // the two remote accounts.
  struct Page {
    std::size_t Form;
    int Index;  // which form of the text
  };
  const std::vector<Page> pages = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}};
  std::string input;
  for (const Page& page : pages) {
    const std::string html =
        "<html><head><meta charset=\"us-ascii\"></head><body>\r\n" + forms[page.Form].Text +
        "\r\n<script>document.forms[" + std::to_string(page.Index) + "].submit()</script>\r\n"
        "</body></html>";
    input += "PAGE " + test::HexOf(html) + "\n";
  }
  for (const Form& form : forms) input += "HASH " + test::HexOf(form.Password) + "\n";
  const test::CommandResult run = test::RunCommand(
      {test::PythonPath(), "-c", script, std::to_string(port), chromium}, input);
  ASSERT_EQ(run.ExitCode, 0) << run.Output;

  std::map<std::string, std::string> digests;                   // password -> Python's digest
  std::map<std::pair<int, int>, std::map<std::string, std::string>> parsed;  // (page, form) -> fields
  std::map<std::pair<int, int>, std::string> actions;
  std::vector<std::string> targets;
  std::vector<std::string> methods;  // as the browser sent each
  std::vector<std::string> paths;    // the request's address, from "/" on
  std::vector<std::map<std::string, std::string>> submitted;
  TStringList lines;
  lines.SetText(run.Output);
  for (int i = 0; i < lines.Count(); ++i) {
    TStringList f;
    SplitToList(lines[i], " ", f);
    const auto hex = [&](int k) { return k < f.Count() ? test::BytesFromHex(f[k]) : std::string(); };
    if (f[0] == "H") digests[hex(1)] = f[2];
    if (f[0] == "F") actions[{std::stoi(f[1]), std::stoi(f[2])}] = hex(3) + " " + f[4];
    if (f[0] == "I") parsed[{std::stoi(f[1]), std::stoi(f[2])}][f[3]] = hex(4);
    if (f[0] == "S") {
      targets.push_back(f[2]);
      methods.push_back(f[3]);
      paths.push_back(hex(4));
      submitted.emplace_back();
    }
    if (f[0] == "V") submitted[static_cast<std::size_t>(std::stoi(f[1]))][f[2]] = hex(3);
  }

  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  const char* commands[] = {"PopUserInfo", "DeleteAccount", "HotmailUserInfo", "DeleteAccount",
                            "SmtpUserInfo"};
  ASSERT_EQ(targets.size(), pages.size()) << run.Output;
  for (std::size_t n = 0; n < pages.size(); ++n) {
    SCOPED_TRACE(commands[n]);
    const Form& form = forms[pages[n].Form];
    std::map<std::string, std::string> expected = form.Fields;
    if (pages[n].Index == 0) expected.insert(form.Change.begin(), form.Change.end());
    // No digest of the password (Python's), in any case, anywhere in the
    // form; the signature of the command and the account's fields instead.
    ASSERT_EQ(digests.count(form.Password), 1u);
    EXPECT_EQ(form.Text.find(digests[form.Password]), std::string::npos);
    EXPECT_EQ(form.Text.find(LowerCase1252(digests[form.Password])), std::string::npos);
    std::vector<std::pair<std::string, std::string>> fixed = {{"QuorUserId", local->UserId()}};
    if (form.Fields.count("UniqueId")) fixed.emplace_back("UniqueId", form.Fields.at("UniqueId"));
    expected["FormSig"] = FormSignature(commands[n], fixed);
    const int page = static_cast<int>(n);
    const std::pair<int, int> key{page, pages[n].Index};
    // Each form has a nonce of its own, which lets its submission act once.
    ASSERT_EQ(parsed[key].count("LinkNonce"), 1u);
    expected["LinkNonce"] = parsed[key]["LinkNonce"];
    EXPECT_EQ(expected["LinkNonce"].size(), 32u);
    // A form with a password field is posted: what is typed there never
    // stands in the address (nor so in the history or a log of addresses).
    const bool change = pages[n].Index == 0;
    EXPECT_EQ(actions[key], base + commands[n] + (change ? " post" : " get"));
    EXPECT_EQ(methods[n], change ? "POST" : "GET");
    if (change) {
      EXPECT_EQ(paths[n], std::string("/") + commands[n]);
      EXPECT_EQ(submitted[n].count("NewPassWord"), 1u);
    }
    EXPECT_EQ(parsed[key], expected);
    EXPECT_EQ(targets[n], std::string("/") + commands[n]);
    EXPECT_EQ(submitted[n], expected);
    TStringList values;
    for (const auto& [name, value] : submitted[n]) values.Add(name + "=" + value);
    EXPECT_EQ(TakeFormNonce(commands[n], values), TFormNonceCheck::Valid);
    EXPECT_EQ(TakeFormNonce(commands[n], values), TFormNonceCheck::Stale);
    std::vector<std::string> names;
    for (const auto& [name, value] : fixed) names.push_back(name);
    EXPECT_TRUE(FormSignatureValid(commands[n], values, names));
  }
}

}  // namespace
}  // namespace halvorn
