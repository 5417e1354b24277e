// The protection action: its stored section, the security level, a table of
// messages, findings, settings and modes against what the action removed,
// the note it wrote (links read back), the holds, the trash and standard
// test 772; the walk over the parts; the tagged subject read back by the
// message's own decoder and by Python's email package; and the results read
// by Python's email package.
#include "processing/protection_action.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "classify/quorvantis_test.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/text_compression.h"
#include "foundation/threads/heartbeat.h"
#include "message/email_info.h"
#include "message/email_msg.h"
#include "message/mime_words.h"
#include "message/msg_category.h"
#include "message/quor_url.h"
#include "processing/default_rule_set.h"
#include "processing_test_support.h"
#include "support/message_parts.h"
#include "support/string_list_helpers.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::Lines;
using Q = TQuorvantisAction;

// ---------------------------------------------------------------------------
// Storage

std::string SavedAction(TAction& action) {
  // The ini object is a go-between in memory: the action writes its section into it and
  // SaveToStream gives back the text, so a test can compare key order, spacing and line ends as
  // well as values.
  TQuorIniFile ini("");
  action.SaveToIni(ini);
  return ini.SaveToStream();
}

// The reverse of SavedAction. The tests name the action before they call this, because the section
// heading in the text carries the action's name ("Action-Quorvantis Action").
void LoadAction(TAction& action, const std::string& text) {
  TQuorIniFile ini("");
  ini.LoadFromStream(text);
  action.LoadFromIni(ini);
}

// Builds the exact text a saved action should have: heading, class name, then the keys in the
// order given, CRLF line ends and a closing blank line. The order of the pairs matters, since the
// result is compared as a whole string and not key by key.
std::string Section(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string text = "[Action-Quorvantis Action]\r\nClassName=TQuorvantisAction\r\n";
  for (const auto& [key, value] : keys) text += key + "=" + value + "\r\n";
  return text + "\r\n";
}

// The keys of an action nobody has changed, in the order they are written. A new setting in the
// class that is saved to the section needs its pair here and in ChangedKeys, at the same position.
std::vector<std::pair<std::string, std::string>> DefaultKeys() {
  std::vector<std::pair<std::string, std::string>> keys = {
      {"WebBugs", "1"},          {"SpamAction", "1"},        {"SpamSubjModifier", "[SPAM]"},
      {"OnlySubscribedBulk", "0"}, {"DelBannedSender", "0"}, {"DelBannedSubj", "0"},
      {"PornoAction", "0"},      {"SexAction", "0"},         {"ProfanityAction", "0"},
      {"MiscPhrasesAction", "2"}, {"AttachmentBlocking", "1"}, {"HtmlBlocking", "1"}};
  // Tests 1 to 20 are on and 21 to 24 off, which is the same state as security level 20. These
  // keys stand between HtmlBlocking and SpamThreshold in the stored section.
  for (int n = 1; n <= 24; ++n) keys.emplace_back("SecurityTest" + std::to_string(n), n <= 20 ? "1" : "0");
  keys.emplace_back("SpamThreshold", "76");
  return keys;
}

// Values chosen to expose a key that is dropped or tidied up on the way: the subject modifier ends
// in a space that must survive, and ProfanityAction is 7, outside the 0 to 2 the other rows use,
// and must come back as 7.
std::vector<std::pair<std::string, std::string>> ChangedKeys() {
  std::vector<std::pair<std::string, std::string>> keys = {
      {"WebBugs", "0"},          {"SpamAction", "2"},        {"SpamSubjModifier", "{Junk} "},
      {"OnlySubscribedBulk", "1"}, {"DelBannedSender", "1"}, {"DelBannedSubj", "1"},
      {"PornoAction", "1"},      {"SexAction", "2"},         {"ProfanityAction", "7"},
      {"MiscPhrasesAction", "0"}, {"AttachmentBlocking", "3"}, {"HtmlBlocking", "0"}};
  // Each third test is on (3, 6, up to 24). The pattern has holes, so it cannot be rebuilt from a
  // level alone; the single switches have to be stored and read.
  for (int n = 1; n <= 24; ++n) keys.emplace_back("SecurityTest" + std::to_string(n), n % 3 == 0 ? "1" : "0");
  keys.emplace_back("SpamThreshold", "90");
  return keys;
}

// Defaults, every key changed, and the section a placeholder kept: each
// loads into the class and is written back byte for byte, without
// "AllowRepeatedApplications".
TEST(ProtectionActionStorage, SectionsRoundTripByteForByte) {
  Q fresh;
  fresh.SetName(kDefaultActionName);
  EXPECT_EQ(SavedAction(fresh), Section(DefaultKeys()));
  EXPECT_FALSE(fresh.AllowRepeatedApplications());
  EXPECT_EQ(fresh.Validate(), "");
  EXPECT_EQ(fresh.Describe(),
            "This action performs the default processing actions for security, anti-spam and "
            "privacy protection.\r\nYou can change it's behavior using the options on the "
            "\"Processing\" tab.");

  // The same string serves as input and as expected output, so a key the loader skips shows up as
  // its default in the saved text and fails the comparison.
  const std::string changed = Section(ChangedKeys());
  Q loaded;
  loaded.SetName(kDefaultActionName);
  LoadAction(loaded, changed);
  EXPECT_EQ(SavedAction(loaded), changed);
  const TProtectionSettings s = loaded.Settings();
  EXPECT_FALSE(s.WebBugs);
  EXPECT_EQ(s.SpamSubjModifier, "{Junk} ");
  EXPECT_EQ(s.ProfanityAction, 7);
  // Test 24 is the highest of the multiples of three switched on, so the level reads 24 although
  // sixteen lower tests are off.
  EXPECT_EQ(loaded.GetSecurityLevel(), 24);

  // A missing or unreadable key keeps the value the action has.
  Q partial;
  // The level is set to 3 before loading, and the text holds no SecurityTest keys, so a loader
  // that fell back to the defaults would give 20 instead of 3. SpamThreshold=x cannot be read as a
  // number and leaves 76 in place, while the valid HtmlBlocking=2 after it is still taken.
  partial.SetName(kDefaultActionName);
  partial.SetSecurityLevel(3);
  LoadAction(partial,
             "[Action-Quorvantis Action]\r\nClassName=TQuorvantisAction\r\nSpamThreshold=x\r\n"
             "AllowRepeatedApplications=1\r\nHtmlBlocking=2\r\n");
  EXPECT_EQ(partial.Settings().SpamThreshold, 76);
  EXPECT_EQ(partial.Settings().HtmlBlocking, 2);
  EXPECT_EQ(partial.GetSecurityLevel(), 3);
  // The text sets AllowRepeatedApplications=1, yet the action still answers false: the key is not
  // taken from the section.
  EXPECT_FALSE(partial.AllowRepeatedApplications());

  // Written by the placeholder before the class was bound, read by the class.
  const std::string list = "[ActionList]\r\nAction0=Action-Quorvantis Action\r\n\r\n";
  std::string kept;
  {
    // While this object lives, the class name is bound to no class, so the list has to build a
    // placeholder from the same section. The inner block ends its life before the second list
    // loads; without that block the second list would build a placeholder too.
    TScopedActionClassBinding unbound(Q::kClassName, nullptr);
    TActionList placeholders;
    TQuorIniFile ini("");
    ini.LoadFromStream(list + changed);
    placeholders.LoadFromIni(ini, "Global");
    // Makes sure the placeholder path was really taken. If the class had been built here, the rest
    // of the test would only repeat the round trip above.
    ASSERT_NE(std::dynamic_pointer_cast<TPlaceholderAction>(placeholders.Items(0)), nullptr);
    TQuorIniFile out("");
    placeholders.SaveToIni(out, "Global");
    kept = out.SaveToStream();
  }
  TActionList classes;
  TQuorIniFile ini("");
  ini.LoadFromStream(kept);
  classes.LoadFromIni(ini, "Global");
  // The text the placeholder wrote must be accepted by the class itself, and an ASSERT is used
  // because a failed cast makes the comparison below pointless.
  ASSERT_NE(std::dynamic_pointer_cast<Q>(classes.Items(0)), nullptr);
  TQuorIniFile out("");
  classes.SaveToIni(out, "Global");
  EXPECT_EQ(out.SaveToStream(), list + changed);
}

// The level is the number of the highest test that is on, and holes below it do not count. With
// level 20 and tests 20 and 19 switched off it reads 18; with level 24 and tests 1 to 3 off it
// stays 24; from level 0 with test 7 switched on it is 7. With no test on it is 0.
TEST(ProtectionActionStorage, SecurityLevelWithGaps) {
  const struct {
    int Level;
    std::vector<int> Extra;  // switched on after SetSecurityLevel
    std::vector<int> Off;    // switched off after it
    int Expected;
  } rows[] = {
      {0, {}, {}, 0},        {1, {}, {}, 1},         {20, {}, {}, 20},    {24, {}, {}, 24},
      {0, {7}, {}, 7},       {20, {}, {20, 19}, 18}, {1, {24}, {}, 24},   {24, {}, {1, 2, 3}, 24},
      {20, {}, {1}, 20},     {-5, {}, {}, 0},        {99, {}, {}, 24},    {0, {0, 25}, {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Level);
    Q action;
    EXPECT_EQ(action.GetSecurityLevel(), 20) << "a new action";
    // A level outside 0 to 24 is brought into range: -5 acts as 0 and 99 as 24. The action starts
    // at level 20, so rows with a lower level also show that the tests above the new level are
    // switched off.
    action.SetSecurityLevel(row.Level);
    for (int n : row.Extra) action.SetSecurityTest(n, true);
    for (int n : row.Off) action.SetSecurityTest(n, false);
    EXPECT_EQ(action.GetSecurityLevel(), row.Expected);
    // Works out the expected switches independently of the class: first the clamped level, then
    // the extra tests, then those switched off, in the same order as the calls above. A test named
    // in both lists would therefore end up off.
    const int clamped = std::clamp(row.Level, 0, 24);
    for (int n = 1; n <= 24; ++n) {
      bool expected = n <= clamped;
      for (int e : row.Extra) expected = expected || e == n;
      for (int o : row.Off) expected = expected && o != n;
      EXPECT_EQ(action.SecurityTest(n), expected) << n;
    }
    // Numbers outside 1 to 24 read as off, even in the row that tries to switch on 0 and 25; such
    // a call changes nothing.
    EXPECT_FALSE(action.SecurityTest(0));
    EXPECT_FALSE(action.SecurityTest(25));
  }
}

// ---------------------------------------------------------------------------
// Fixtures

std::string Header(const std::string& subject, const std::string& type) {
  // The block ends with the empty line that closes a header, so callers can append a body or a
  // first delimiter directly. A multipart type must bring its boundary along in `type`.
  return "From: Sender <sender@example.org>\r\nTo: user@example.com\r\nSubject: " + subject +
         "\r\nMessage-ID: <fixture@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
         "\r\n\r\n";
}

// A file; an inline one names itself in its type only, as a disposition
// with parameters does not read as inline.
std::string FilePart(const std::string& name, const std::string& disposition = "attachment") {
  const std::string shown =
      disposition == "inline" ? disposition : disposition + "; filename=\"" + name + "\"";
  // Each part starts with its own delimiter line and ends with CRLF, so parts can be strung
  // together in any number before the closing "--B--". The boundary is fixed, so the result fits
  // only into a multipart that uses "B". The payload contains the file name, which gives each file
  // different bytes and lets a mixed-up part be noticed.
  return "--B\r\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: " + shown +
         "\r\n\r\n" + Base64Encode("payload of " + name) + "\r\n";
}

std::string Mixed(const Lines& files, const std::string& subject = "Fixture") {
  // The text body comes first, so the files are the parts after it. An empty list gives a message
  // with a body and no attachment, which the phrase, sender and spam rows use.
  std::string text = Header(subject, "multipart/mixed; boundary=\"B\"") +
                     "--B\r\nContent-Type: text/plain\r\n\r\nHello there.\r\n";
  for (const std::string& file : files) text += file;
  return text + "--B--\r\n";
}

// The image address is external, but nothing here looks for it: rows that need a web bug, a script
// or HTML state it in their findings. No part has a file name, so the expected attachment list is
// empty, and the subject is "Web bug", which rows must repeat because it differs from the default.
const std::string kHtmlWithBug =
    Header("Web bug", "multipart/alternative; boundary=\"B\"") +
    "--B\r\nContent-Type: text/plain\r\n\r\nLook.\r\n"
    "--B\r\nContent-Type: text/html\r\n\r\n<html><body><p>Look.</p>"
    "<img src=\"http://tracker.example.net/bug.gif\"></body></html>\r\n--B--\r\n";

std::string Related(const std::string& name) {
  // The file is inline, as in a message whose HTML shows its own pictures. Whether it counts as
  // risky is decided by the risk level a row or the findings table gives it, not by this text.
  return Header("Related", "multipart/related; boundary=\"B\"") +
         "--B\r\nContent-Type: text/html\r\n\r\n<html><body><img src=\"cid:x\"></body></html>\r\n" +
         FilePart(name, "inline") + "--B--\r\n";
}

// What the attachment scoring would have found, by file name.
using TPartSetter = std::function<void(TEmailMsgPart&)>;
// Lets the action be tested without running the scoring: Message looks up each attachment name and
// applies the setter. The number in a name is the test the file is meant to meet first, so "t5
// .exe", with risk 3 and several spaces, is caught by test 5 before test 6. Names are matched
// exactly, double spaces included, and "t2one.doc" has a single virus vote, which is not enough
// for test 2.
const std::map<std::string, TPartSetter>& Findings() {
  static const std::map<std::string, TPartSetter> findings = {
      {"t1.doc", [](TEmailMsgPart& p) { p.QchVirus = true; }},
      {"t2.doc", [](TEmailMsgPart& p) { p.SearchRec.Counts.Virus = 2; }},
      {"t2one.doc", [](TEmailMsgPart& p) { p.SearchRec.Counts.Virus = 1; }},
      {"t3.pif", [](TEmailMsgPart& p) { p.FileRiskLevel = 3; }},
      {"t4.txt.exe", [](TEmailMsgPart& p) { p.HiddenExtension = true; }},
      {"t5  .exe", [](TEmailMsgPart& p) { p.ConsecutiveSpaces = true; p.FileRiskLevel = 3; }},
      {"t6.exe", [](TEmailMsgPart& p) { p.FileRiskLevel = 3; }},
      {"t6b.scr", [](TEmailMsgPart& p) { p.FileRiskLevel = 3; }},
      {"t7  .vbs", [](TEmailMsgPart& p) { p.ConsecutiveSpaces = true; p.FileRiskLevel = 2; }},
      {"t8  .doc", [](TEmailMsgPart& p) { p.ConsecutiveSpaces = true; p.FileRiskLevel = 1; }},
      {"t9.jpg", [](TEmailMsgPart& p) { p.SafeMimeUnsafeType = true; }},
      {"t10.a.b", [](TEmailMsgPart& p) { p.MultipleExtensions = true; }},
      {"t14.zip", [](TEmailMsgPart& p) { p.DifferingExtensions = true; }},
      {"t15.hta", [](TEmailMsgPart& p) { p.FileRiskLevel = 2; }},
      {"t16.js", [](TEmailMsgPart& p) { p.FileRiskLevel = 2; }},
      {"t18.doc", [](TEmailMsgPart& p) { p.MultipleFileNames = true; }},
      {"t19.xls", [](TEmailMsgPart& p) { p.FileRiskLevel = 1; }},
      {"t20  x.txt", [](TEmailMsgPart& p) { p.ConsecutiveSpaces = true; p.FileRiskLevel = 0; }},
      {"t21.doc", [](TEmailMsgPart& p) { p.FileRiskLevel = 1; }},
      {"safe.txt", [](TEmailMsgPart& p) { p.FileRiskLevel = 0; }},
      {"a&b.exe", [](TEmailMsgPart& p) { p.FileRiskLevel = 3; }},
      {"risky.exe", [](TEmailMsgPart& p) { p.FileRiskLevel = 3; }},
      {"harmless.gif", [](TEmailMsgPart& p) { p.FileRiskLevel = 0; }},
  };
  return findings;
}

// The attachment names left in the message, in tree order.
Lines AttachmentNames(TEmailMsg& msg) {
  Lines names;
  // The lock is held for the whole walk, so the part tree cannot change under the callback.
  TCriticalSectionGuard guard(msg.MessageLock());
  test::ForEachPart(msg.GetParts(), [&](TEmailMsgPart& part) {
    std::string name;
    // The header is tested for null before it is used. Preambles and parts without a file name are
    // passed over, so text bodies and multipart containers do not appear in the result.
    if (part.Header() != nullptr && !part.IsPreamble() && part.Header()->GetAttachmentName(name))
      names.push_back(name);
  });
  return names;
}

// The fixture's own file names, in the order the test rows list them.
const Lines kEveryKind = {
    FilePart("t1.doc"),      FilePart("t2.doc"),   FilePart("t2one.doc"),
    FilePart("t3.pif", "inline"), FilePart("t4.txt.exe"), FilePart("t5  .exe"),
    FilePart("t6.exe"),      FilePart("t7  .vbs"), FilePart("t8  .doc"),
    FilePart("t9.jpg"),      FilePart("t10.a.b"),  FilePart("t14.zip"),
    FilePart("t15.hta", "inline"), FilePart("t16.js"), FilePart("t18.doc"),
    FilePart("t19.xls", "inline"), FilePart("t20  x.txt"), FilePart("t21.doc"),
    FilePart("safe.txt")};

// ---------------------------------------------------------------------------
// The note, its links read back

// "level/kind text", with each local link replaced by what it names:
// BACKUP(ext), DECODE (a short link that resolves to a backup link of the
// message), TOGGLE(test). The links' other keys are checked here.
Lines NoteLines(TEmailMsg& msg) {
  Lines lines;
  // Held across all notes, because the links in them are resolved through the same message while
  // the lines are being read.
  TCriticalSectionGuard guard(msg.MessageLock());
  for (int n = 0; n < msg.AdditionalInfo().Count(); ++n) {
    TSimpleHtml& note = msg.AdditionalInfo().Items(n);
    for (int i = 0; i < note.Count(); ++i) {
      std::string text = note[i];
      // A leading line break is layout only and is cut off, so the expected lines need not say
      // which lines begin with one.
      if (text.rfind("<br>", 0) == 0) text = text.substr(4);
      // Replaces one link per round and then searches the changed text from the start. The loop
      // ends because no replacement contains the local address again.
      for (std::size_t at; (at = text.find("http://127.0.0.1")) != std::string::npos;) {
        // In an anchor the link runs up to the closing '>'. In the plain text form no '>' follows,
        // find returns npos, and the minimum turns that into the end of the line.
        const std::size_t end = std::min(text.find('>', at), text.size());
        TQuorUrl link;
        link.SetUrl(text.substr(at, end - at));
        // A link to a document other than the three below stays visible as "?name", matches no
        // expected line and so fails the comparison instead of slipping through.
        std::string shown = "?" + link.Document;
        if (link.Document == "GetBackup") {
          EXPECT_EQ(link.Values("UserId"), kSingleUserName);
          // Message gives each fixture this backup name, so a link that points to another file is
          // noticed even though the shortened text leaves the name out.
          EXPECT_EQ(link.Values("File"), "backup-1.eml");
          shown = "BACKUP(" + link.Values("FileExt") + ")";
        } else if (link.Document == "ToggleTest") {
          EXPECT_EQ(link.Values("UserId"), kSingleUserName);
          // The link offered in a note switches a test off, hence the value 0; which test it is
          // goes into the shortened text and is compared there.
          EXPECT_EQ(link.Values("Value"), "0");
          shown = "TOGGLE(" + link.Values("Test") + ")";
        } else if (link.Document == "Decode") {
          std::string target;
          // The short link is resolved through the message's own record. The whole link text is
          // needed as the key, which is why it is cut out again before `text` is changed. The
          // target has to be a backup link as well.
          msg.WithInfo([&](TEmailInfo& info) { EXPECT_TRUE(info.ResolveLink(text.substr(at, end - at), target)); });
          TQuorUrl backup;
          backup.SetUrl(target);
          EXPECT_EQ(backup.Document, "GetBackup");
          shown = "DECODE(" + backup.Values("FileExt") + ")";
        }
        // `at` and `end` are positions in the old text, so prefix and rest are both taken from it
        // before the assignment replaces it.
        text = text.substr(0, at) + shown + text.substr(end);
      }
      // The level and kind stand in front of the text, so a line with the right words but the
      // wrong level or kind also fails, for example "5/0" against "1/0".
      lines.push_back(std::to_string(note.GetLevel(i)) + "/" + std::to_string(note.GetKind(i)) +
                      " " + text);
    }
  }
  return lines;
}

// Builders of the expected note lines.
Lines Deleted(const std::string& name, const std::string& reason, const char* extra = nullptr) {
  // The red font tag is opened here, but the closing tag belongs to `reason`, so each caller must
  // end its reason with it. `extra` is a second line outside the colour, given for tests such as
  // 9, 10, 14 and 20.
  Lines lines = {"1/0 <font color=red> Halvorn <b>deleted</b> the attachment \"" + name +
                 "\" from this e-mail because " + reason};
  if (extra != nullptr) lines.push_back(std::string("1/0 ") + extra);
  return lines;
}
Lines Links(const std::string& word, const std::string& ext = {}) {
  // The pair appears together: kind 1 is the clickable form with the full backup link, kind 2 the
  // plain form with a short link. Both must name the same extension; with ".exe" they read
  // BACKUP(.exe) and DECODE(.exe), and with none the brackets are empty.
  return {"1/1 The original email with " + word + " intact can be found <a href=BACKUP(" + ext +
              ")>here</a>.",
          "1/2 The original email with " + word + " intact can be found here:DECODE(" + ext + ")"};
}
Lines Off(const std::string& test, const char* what = "test") {
  // The line has no plain text twin. In the table, attachment deletions carry it in Power User
  // mode but not in Lite, while the conversions of tests 12, 17 and 22 and the web bug removal
  // carry it in Lite as well. The name is a test number or "WebBugs".
  return {"1/1 (Click <a href=TOGGLE(" + test + ")>here</a> to disable this " + what + ".)"};
}
// Joins the groups in the order given, which is the order the note must have. An empty group adds
// nothing, and that is how a test with no finding is left out.
Lines Join(std::initializer_list<Lines> groups) {
  Lines all;
  for (const Lines& group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}

const char* const kVeryHighExt = "it has a very dangerous file extension.</font>";

// The note of kEveryKind where each part goes to the first test it meets;
// `twelve` is what test 12 adds, in its place among the tests.
Lines EveryKindDeletedInLite(const Lines& twelve = {}) {
  // The groups follow the test numbers and not the order of the parts in the message: each test
  // walks the whole message before the next one starts. The links name an extension where the
  // reason rests on the file type, so "t4.txt.exe" gives ".exe" but "t10.a.b" gives none. Of two
  // spaces in a name the second is written as a non-breaking one. "t2one.doc" and "safe.txt" are
  // absent because they stay.
  return Join({
      Deleted("t1.doc", "it was flagged as a virus by Halvorn.</font>"), Links("attachment"),
      Deleted("t2.doc", "it was classified as a virus by 2 users.</font>"), Links("attachment"),
      Deleted("t3.pif",
              "it's danger level is very high and it was set to be opened when the email was "
              "viewed.</font>"),
      Links("attachment", ".pif"),
      Deleted("t4.txt.exe",
              "it has a benign file extension hiding a very dangerous file extension. (Common "
              "virus writer's trick).</font>"),
      Links("attachment", ".exe"),
      Deleted("t5 &nbsp;.exe",
              "it has a very dangerous file extension and multiple spaces in the file "
              "name.</font>"),
      Links("attachment", ".exe"),
      Deleted("t6.exe", kVeryHighExt), Links("attachment", ".exe"),
      Deleted("t7 &nbsp;.vbs",
              "it has a dangerous file extension and multiple spaces in the file name.</font>"),
      Links("attachment", ".vbs"),
      Deleted("t8 &nbsp;.doc",
              "it has a moderately dangerous file extension and multiple spaces in the file "
              "name.</font>"),
      Links("attachment", ".doc"),
      Deleted("t9.jpg", "it's MIME type indicates a lower risk than it's file extension.</font>",
              "i.e. The type of file that is attached is in question and it's danger level is "
              "ambiguous."),
      Links("attachment"),
      Deleted("t10.a.b", "it has more than one file extension.</font>",
              "i.e. Your email program may not show you it's true file type."),
      Links("attachment"), twelve,
      Deleted("t14.zip", "it has two different names with different file extensions.</font>",
              "i.e. The file type of the attachment is ambiguous and should be treated with "
              "caution."),
      Links("attachment"),
      Deleted("t15.hta",
              "it's file type is dangerous and it was set to be opened when the e-mail was "
              "viewed.</font>"),
      Links("attachment", ".hta"),
      Deleted("t16.js", "it's file type is dangerous.</font>"), Links("attachment", ".js"),
      Deleted("t18.doc", "it has more than one name.</font>"), Links("attachment"),
      Deleted("t19.xls",
              "it's file type is moderately dangerous and it was set to be opened when the "
              "e-mail was viewed.</font>"),
      Links("attachment", ".xls"),
      Deleted("t20 &nbsp;x.txt", "it's name contains multiple space characters.</font>",
              "This is a trick sometimes used to obscure the true type of the file."),
      Links("attachment"),
      Deleted("t21.doc", "it's file type is moderately dangerous.</font>"),
      Links("attachment", ".doc"),
  });
}

// ---------------------------------------------------------------------------
// The table

struct TRow {
  // One case of the table. A null function leaves that part of the set-up alone: no settings
  // changed, no findings added, nothing prepared. The expected fields default to the outcome of a
  // message the action lets through, so a row states only what differs.
  const char* Name;
  std::string Text;
  int Mode = kUiModeLite;
  std::function<void(TProtectionSettings&)> Settings = nullptr;
  std::function<void(TProtectionFindings&)> Found = nullptr;
  std::function<void(TEmailMsg&)> Prepare = nullptr;  // side record, verdict
  // Expected.
  Lines Left;                      // attachment names left
  Lines Note;                      // NoteLines
  // Kept apart from Trashed because both can be set: a message may be held by one check and then
  // deleted by a later one, and its held text is still there.
  Lines Held;                      // the held-mail text's lines; empty: not held
  const char* Trashed = nullptr;   // the delete reason; null: not in the trash
  // The default fits the messages built by Mixed. Rows with the web bug or related message must
  // give their own subject, even if nothing touches it.
  const char* Subject = "Fixture";  // decoded subject afterwards
  // The test starts from "unknown", so the default "no" demands that the action has really written
  // an answer.
  TTrite Over = kTriteNo;          // standard test 772
};

// Spam and personal mail share 100 percent, while bulk is independent of both. Spam(f, 50, 100)
// therefore keeps spam below the threshold of 76 and puts bulk above it, which lets the bulk check
// be seen alone.
void Spam(TProtectionFindings& f, int spam, int bulk = 0) {
  f.Probability.SetPercentage(Mc_CommercialSpam, spam);
  f.Probability.SetWeight(Mc_CommercialSpam, 1);
  f.Probability.SetPercentage(Mc_Personal, 100 - spam);
  f.Probability.SetWeight(Mc_Personal, 1);
  f.Probability.SetPercentage(Mc_Bulk, bulk);
  f.Probability.SetWeight(Mc_Bulk, 1);
}

std::function<void(TEmailMsg&)> StandardTests(std::vector<int> yes, bool whitelisted = false) {
  // The list is captured by value because the function runs long after the row was built. The
  // answers are put straight into the message's record, so the lists of banned senders and
  // subjects are not needed.
  return [yes, whitelisted](TEmailMsg& msg) {
    msg.WithInfo([&](TEmailInfo& info) {
      for (int n : yes) info.SetStandardTest(n, kTriteYes);
    });
    if (whitelisted) msg.SetUserWanted(kTriteYes, true);
  };
}

std::function<void(TProtectionSettings&)> Only(std::vector<int> tests,
                                               std::function<void(TProtectionSettings&)> more = nullptr) {
  // Clears all the switches first, so the result does not depend on the defaults, then switches on
  // those listed. `more` runs last and can change other settings or override the switches. The
  // array counts from 0 and the tests from 1, so test 6 is element 5 and a listed number must be
  // at least 1.
  return [tests, more](TProtectionSettings& s) {
    s.SecurityTests.fill(false);
    for (int n : tests) s.SecurityTests[static_cast<std::size_t>(n - 1)] = true;
    if (more) more(s);
  };
}

// Rows leave the expectations after the last one they give at the defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
std::vector<TRow> Rows() {
  const Lines safeOnly = {"safe.txt"};
  // The names in the same order as the parts of kEveryKind, for the row where nothing is removed.
  // A file added there has to be added here too.
  const Lines everyName = {"t1.doc", "t2.doc", "t2one.doc", "t3.pif", "t4.txt.exe", "t5  .exe",
                           "t6.exe", "t7  .vbs", "t8  .doc", "t9.jpg", "t10.a.b", "t14.zip",
                           "t15.hta", "t16.js", "t18.doc", "t19.xls", "t20  x.txt", "t21.doc",
                           "safe.txt"};
  // What test 12 writes when external objects were found. It is passed into the list of deletions
  // because test 12 runs between tests 10 and 14.
  const Lines objects = Join({{"1/0 <font color=red> Quorvantis converted this email to plain text "
                               "because the HTML contained imbedded objects.</font>",
                               "1/0 i.e. Executable code was set to be downloaded when this email "
                               "was viewed."},
                              Links("objects"), Off("12")});
  std::vector<TRow> rows;
  // Lite defaults: every attachment test but 23 and the HTML tests but 24
  // run with their switches off; each part goes to the first test it meets.
  rows.push_back({"lite defaults, switches off", Mixed(kEveryKind), kUiModeLite, Only({}),
                  [](TProtectionFindings& f) { f.Html.ExternalObjects = 1; }, nullptr,
                  {"t2one.doc", "safe.txt"}, EveryKindDeletedInLite(objects)});
  // Advanced mode with the defaults: the same, 23 and 24 not run.
  rows.push_back({"advanced defaults", Mixed(kEveryKind), kUiModeAdvanced, nullptr,
                  [](TProtectionFindings& f) { f.Html.FoundHtml = 1; }, nullptr,
                  {"t2one.doc", "safe.txt"}, EveryKindDeletedInLite()});
  // Blocking levels 3 and 2: only the switched-on test runs; two parts meet
  // test 6 (very high, and very high with spaces).
  rows.push_back({"levels 3/2, test 6 only", Mixed(kEveryKind), kUiModeLite,
                  Only({6}, [](TProtectionSettings& s) { s.AttachmentBlocking = 3; s.HtmlBlocking = 2; }),
                  [](TProtectionFindings& f) { f.Html.ExternalObjects = 1; }, nullptr,
                  {"t1.doc", "t2.doc", "t2one.doc", "t3.pif", "t4.txt.exe", "t7  .vbs",
                   "t8  .doc", "t9.jpg", "t10.a.b", "t14.zip", "t15.hta", "t16.js", "t18.doc",
                   "t19.xls", "t20  x.txt", "t21.doc", "safe.txt"},
                  Join({Deleted("t6.exe", kVeryHighExt), Links("attachment", ".exe"),
                        Deleted("t5 &nbsp;.exe", kVeryHighExt), Links("attachment", ".exe")})});
  // The counterpart of the first row. The switches are cleared there too, but at blocking level 1
  // Lite runs the tests regardless; Power User mode goes by the switches, so nothing is removed
  // and nothing is noted.
  rows.push_back({"power user, every test off", Mixed(kEveryKind), kUiModePowerUser, Only({}),
                  [](TProtectionFindings& f) {
                    // Several HTML findings are raised at once, so the empty note shows that the
                    // tests did not run and not that they had no cause.
                    f.Html.ExternalObjects = f.Html.ExternalFrames = f.Html.ScriptsFound = 1;
                    f.Html.FoundHtml = 1;
                  },
                  nullptr, everyName, {}});
  // Power User, test 6 on: two deletions, two sets of links, two disable lines.
  rows.push_back({"power user, two parts meet test 6",
                  Mixed({FilePart("t6.exe"), FilePart("safe.txt"), FilePart("t6b.scr")}),
                  kUiModePowerUser, Only({6}), nullptr, nullptr, safeOnly,
                  Join({Deleted("t6b.scr", kVeryHighExt), Links("attachment", ".scr"), Off("6"),
                        Deleted("t6.exe", kVeryHighExt), Links("attachment", ".exe"), Off("6")})});
  // Test 11 repeats test 10, its link naming 10.
  rows.push_back({"test 11 is test 10", Mixed({FilePart("t10.a.b")}), kUiModePowerUser, Only({11}),
                  nullptr, nullptr, {},
                  Join({Deleted("t10.a.b", "it has more than one file extension.</font>",
                                "i.e. Your email program may not show you it's true file type."),
                        Links("attachment"), Off("10")})});
  // An attachment name is escaped in the note.
  rows.push_back({"name escaped", Mixed({FilePart("a&b.exe")}), kUiModeLite, nullptr, nullptr,
                  nullptr, {},
                  Join({Deleted("a&amp;b.exe", kVeryHighExt), Links("attachment", ".exe")})});
  // Test 23 in Power User: every file goes, the note, one set of links.
  rows.push_back({"power user, test 23", Mixed({FilePart("safe.txt"), FilePart("t21.doc")}),
                  kUiModePowerUser, Only({23}), nullptr, nullptr, {},
                  Join({{"1/0 <font color=red> Halvorn <b>deleted</b> the attachment \"t21.doc\" from "
                         "this e-mail because your security settings cause any attachments to be "
                         "deleted.</font>",
                         "1/0 <font color=red> Halvorn <b>deleted</b> the attachment \"safe.txt\" "
                         "from this e-mail because your security settings cause any attachments to "
                         "be deleted.</font>",
                         "1/0 Note: This is a higher level of security than most people desire."},
                        Links("attachment"), Off("23")})});
  // Test 24 (maximum level) in Power User and in Lite.
  rows.push_back({"power user, test 24", kHtmlWithBug, kUiModePowerUser, Only({24}),
                  [](TProtectionFindings& f) { f.Html.FoundHtml = 1; }, nullptr, {},
                  Join({{"1/0 Quorvantis converted this email into plain text because security was "
                         "turned up to it's maximum level."},
                        Links("formatting"), Off("24", "feature")}),
                  {}, nullptr, "Web bug"});
  // Same finding and same switch as the row before, but in Lite the note has neither the
  // explanation nor the disable line, just the links to the original.
  rows.push_back({"lite, test 24 on", kHtmlWithBug, kUiModeLite, Only({24}),
                  [](TProtectionFindings& f) { f.Html.FoundHtml = 1; }, nullptr, {},
                  Links("formatting"), {}, nullptr, "Web bug"});
  // Test 17: the meta refresh wins over scripts.
  rows.push_back({"meta refresh", kHtmlWithBug, kUiModeLite, nullptr,
                  [](TProtectionFindings& f) { f.Html.ScriptsFound = 1; }, StandardTests({791}), {},
                  Join({{"1/0 <font color=red> Quorvantis converted this email to plain text because "
                         "the HTML contained a command to download it's content from an unknown "
                         "server.</font>"},
                        Links("Meta Refresh command"), Off("17")}),
                  {}, nullptr, "Web bug"});
  // Test 22: a risky part of multipart/related wraps the message; harmless
  // parts only note it.
  rows.push_back({"related, risky", Related("risky.gif"), kUiModeLite,
                  Only({}, [](TProtectionSettings& s) { s.AttachmentBlocking = 3; }), nullptr,
                  [](TEmailMsg& msg) {
                    // "risky.gif" has no entry in Findings, so the level is set by hand, under the
                    // lock. The row uses attachment blocking 3 with all switches off; at level 1
                    // an inline file of this risk would be deleted by test 19, and test 22 would
                    // not find it.
                    TCriticalSectionGuard guard(msg.MessageLock());
                    test::ForEachPart(msg.GetParts(),
                                      [](TEmailMsgPart& p) { p.FileRiskLevel = 1; });
                  },
                  {"risky.gif"},
                  Join({{"1/0 <font color=red> Quorvantis converted this email into plain text "
                         "because it's content type is Multipart/Related.</font>",
                         "1/0 This causes attached files to be opened on viewing"},
                        Links("attachment"), Off("22")}),
                  {}, nullptr, "Related"});
  // The message is left as it was, so no links to a backup and no disable line are offered; the
  // note is a single line at level 11.
  rows.push_back({"related, harmless", Related("harmless.gif"), kUiModeLite, Only({}), nullptr,
                  nullptr, {"harmless.gif"},
                  {"11/0 Quorvantis did not convert this email into plain text even though it's "
                   "content type is Multipart/Related (causes attached files to be opened on "
                   "viewing) because all attached file types were harmless."},
                  {}, nullptr, "Related"});
  // Web bugs.
  rows.push_back({"web bug removed", kHtmlWithBug, kUiModeLite, nullptr,
                  [](TProtectionFindings& f) { f.Html.ExternalImageRefsCount = 1; }, nullptr, {},
                  Join({{"1/0 Quorvantis detected and removed 1 WebBugs from this non-whitelisted "
                         "email.",
                         "5/0 WebBugs are references to images which can confirm your email address "
                         "to spammers and allow them to place cookies on your computer."},
                        Links("images"), Off("WebBugs")}),
                  {}, nullptr, "Web bug"});
  // The images stay although two were found, because the user wants this mail. The two lines are
  // at level 11, where the removal in the row above is reported at level 1.
  rows.push_back({"web bug whitelisted", kHtmlWithBug, kUiModePowerUser, nullptr,
                  [](TProtectionFindings& f) { f.Html.ExternalImageRefsCount = 2; },
                  StandardTests({}, true), {},
                  {"11/0 Viewing this email will cause images to be downloaded.",
                   "11/0 Quorvantis has left these images intact because the email was whitelisted."},
                  {}, nullptr, "Web bug"});
  // The finding is the same as in the removal row and only the setting differs, so the empty note
  // is due to the setting.
  rows.push_back({"web bugs off", kHtmlWithBug, kUiModeLite,
                  [](TProtectionSettings& s) { s.WebBugs = false; },
                  [](TProtectionFindings& f) { f.Html.ExternalImageRefsCount = 1; }, nullptr, {}, {},
                  {}, nullptr, "Web bug"});
  // Phrases and banned senders.
  rows.push_back({"porn allowed, swear word held", Mixed({}), kUiModeLite,
                  [](TProtectionSettings& s) { s.PornoAction = 2; },
                  [](TProtectionFindings& f) {
                    // The position in Phrases is the list the phrase came from: 0 pornographic, 1
                    // sexual, 2 swear words, 3 miscellaneous. Here 0 and 3 are let through because
                    // their action is 2, the latter by default, and the swear word is held because
                    // its action is 0.
                    f.Phrases[0] = "xxx";
                    f.Phrases[2] = "darn";
                    f.Phrases[3] = "misc";
                  },
                  nullptr, {}, {},
                  {"The phrase \"darn\" from your swear words list was found in the email and it was "
                   "not whitelisted."}});
  // A hold does not end the run: the banned sender check holds the message first, and the phrase
  // check after it still moves it to the trash. The held text remains readable.
  rows.push_back({"porn deleted, banned sender held first", Mixed({}), kUiModeLite,
                  [](TProtectionSettings& s) { s.PornoAction = 1; },
                  [](TProtectionFindings& f) { f.Phrases[0] = "xxx"; }, StandardTests({765}), {}, {},
                  {"The sender of this email was found in your banned senders list."},
                  "From banned sender"});
  rows.push_back({"whitelisted, banned sender and phrases", Mixed({}), kUiModeLite,
                  [](TProtectionSettings& s) { s.DelBannedSender = true; },
                  [](TProtectionFindings& f) {
                    // Findings that would hold or delete other mail. On a whitelisted message the
                    // phrases are merely noted at level 10, the miscellaneous one included
                    // although its action is 2, and the banned sender, banned subject and spam
                    // leave no trace. The first phrase contains markup to show that it is escaped.
                    f.Phrases = {"<p>", "sexy", "darn", "misc"};
                    Spam(f, 100);
                  },
                  StandardTests({765, 766, 769}, true), {},
                  {"10/0 The phrase \"&lt;p&gt;\" from your Pornographc phrases list was found in the "
                   "email. However the email was allowed through because it was whitelisted.",
                   "10/0 The phrase \"sexy\" from your Sexual phrases list was found in the email. "
                   "However the email was allowed through because it was whitelisted.",
                   "10/0 The phrase \"darn\" from your swear words list was found in the email. "
                   "However the email was allowed through because it was whitelisted.",
                   "10/0 The phrase \"misc\" from your miscellaneous banned words list was found in "
                   "the email. However the email was allowed through because it was whitelisted."}});
  // With the default settings none of the five deletes. Each adds its line to the held text, and
  // "Also:" is put in once, after the first line, however many follow.
  rows.push_back({"every banned check holds", Mixed({}), kUiModeLite, nullptr, nullptr,
                  StandardTests({765, 766, 767, 768, 769}), {}, {},
                  {"The sender of this email was found in your banned senders list.", "Also:",
                   "The return address of this email was found in your banned senders list.",
                   "The X-Sender of this email was found in your banned senders list.",
                   "The sender Return Path of this email was found in your banned senders list.",
                   "The Subject line of this email was found in your banned subjects list."}});
  // Deletion by the sender check does not stop the subject check, which still adds its line
  // because banned subjects are held by default.
  rows.push_back({"sender deleted, then subject held", Mixed({}), kUiModeLite,
                  [](TProtectionSettings& s) { s.DelBannedSender = true; }, nullptr,
                  StandardTests({766, 769}), {}, {},
                  {"The Subject line of this email was found in your banned subjects list."},
                  "Subject is banned."});
  // Spam and bulk.
  rows.push_back({"subject held, spam deleted", Mixed({}), kUiModeLite,
                  [](TProtectionSettings& s) { s.SpamAction = 2; },
                  [](TProtectionFindings& f) { Spam(f, 100); }, StandardTests({769}), {}, {},
                  {"The Subject line of this email was found in your banned subjects list."},
                  "Spam probability threshold exceeded", "Fixture", kTriteYes});
  // The comparison is strict: 100 is not above a threshold of 100, so the message is neither held
  // nor marked as over the threshold in standard test 772.
  rows.push_back({"spam equal to the threshold", Mixed({}), kUiModeLite,
                  [](TProtectionSettings& s) { s.SpamThreshold = 100; },
                  [](TProtectionFindings& f) { Spam(f, 100); }, nullptr, {}, {}});
  // The default spam action is 1, which holds. 100 is above the default threshold of 76, and both
  // numbers appear in the held text.
  rows.push_back({"spam held", Mixed({}), kUiModeLite, nullptr,
                  [](TProtectionFindings& f) { Spam(f, 100); }, nullptr, {}, {},
                  {"The probability that this email is Spam is 100% this exceeds the current "
                   "threshold value of 76%"},
                  nullptr, "Fixture", kTriteYes});
  // Action 0 delivers the message with the modifier set directly before the subject. No space is
  // added between them; a user who wants one must put it into the modifier.
  rows.push_back({"spam tagged", Mixed({}), kUiModeLite,
                  [](TProtectionSettings& s) { s.SpamAction = 0; },
                  [](TProtectionFindings& f) { Spam(f, 100); }, nullptr, {}, {}, {}, nullptr,
                  "[SPAM]Fixture", kTriteYes});
  // Both probabilities are at 100, yet standard test 772 says "no": for whitelisted mail the
  // threshold is not counted as exceeded.
  rows.push_back({"whitelisted spam", Mixed({}), kUiModeLite, nullptr,
                  [](TProtectionFindings& f) { Spam(f, 100, 100); }, StandardTests({}, true), {},
                  {}, {}, nullptr, "Fixture", kTriteNo});
  // Bulk mail uses the spam threshold and the spam action, here 1 for holding. Standard test 772
  // stays "no" because it speaks of spam, which is at 50.
  rows.push_back({"bulk held", Mixed({}), kUiModeLite,
                  [](TProtectionSettings& s) { s.OnlySubscribedBulk = true; },
                  [](TProtectionFindings& f) { Spam(f, 50, 100); }, nullptr, {}, {},
                  {"The probability that this email is Bulk is 100% this exceeds the current "
                   "threshold value of 76% and you have not explicitly subscribed to it."}});
  // The same probabilities as the row above with OnlySubscribedBulk at its default of off, so bulk
  // mail passes whatever its probability.
  rows.push_back({"bulk not asked for", Mixed({}), kUiModeLite, nullptr,
                  [](TProtectionFindings& f) { Spam(f, 50, 100); }, nullptr, {}, {}});
  // An action of 5 deletes, so the bulk check does not ask for exactly 2.
  rows.push_back({"bulk deleted", Mixed({}), kUiModeLite,
                  [](TProtectionSettings& s) { s.OnlySubscribedBulk = true; s.SpamAction = 5; },
                  [](TProtectionFindings& f) { Spam(f, 50, 100); }, nullptr, {}, {}, {},
                  "Bulk probability threshold exceeded"});
  return rows;
}
#pragma GCC diagnostic pop

class ProtectionActionTest : public test::ProcessingTest {
 protected:
  // The mode is shared state outside the fixture and most rows change it. Putting Lite back here
  // keeps a test that ends early through an ASSERT from changing the mode for those that follow.
  ~ProtectionActionTest() override { UiMode.store(kUiModeLite); }

  // A message in the unprocessed-incoming queue with a backup, the part
  // findings of its file names set.
  TEmailMsgRef Message(const std::string& text) {
    // The order matters: the parts exist only after the text is set, and their findings can be
    // filled in only then.
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText(text);
    // The links in the note are built from this name, and NoteLines checks that they carry it.
    msg->SetInfoValue(TEmailInfoKey::BackupFile, "backup-1.eml");
    TCriticalSectionGuard guard(msg->MessageLock());
    test::ForEachPart(msg->GetParts(), [](TEmailMsgPart& part) {
      std::string name;
      if (part.Header() == nullptr || !part.Header()->GetAttachmentName(name)) return;
      // A name without an entry keeps the values the part already has, which is how "in1.doc" and
      // "risky.gif" get their level from the tests themselves.
      const auto found = Findings().find(name);
      if (found != Findings().end()) found->second(part);
    });
    return msg;
  }

  // The held-mail text, also of a message held and then moved to the trash.
  static Lines HeldLines(TEmailMsg& msg) {
    // The reasons are stored as one comma-separated value, and the string list splits it again
    // with its quoting undone, so a reason may contain spaces or quotes. A message that was never
    // held gives an empty list.
    TStringList lines;
    lines.SetCommaText(msg.GetInfoValue(TEmailInfoKey::PendholdText));
    Lines out;
    for (int i = 0; i < lines.Count(); ++i) out.push_back(lines[i]);
    return out;
  }
};

// Each row gets a fresh message and a fresh action, so no row depends on another. EXPECT is used
// for nearly all checks, so one failing row still lets the others run.
TEST_F(ProtectionActionTest, TableOfMessagesFindingsSettingsAndModes) {
  for (const TRow& row : Rows()) {
    SCOPED_TRACE(row.Name);
    TEmailMsgRef msg = Message(row.Text);
    if (row.Prepare) row.Prepare(*msg);
    Q action;
    if (row.Settings) action.ChangeSettings(row.Settings);
    TProtectionFindings findings;
    // Gives rows without probabilities a firm start: spam 0, personal 100, bulk 0, all with
    // weight. The row's own function runs afterwards and may overwrite it.
    Spam(findings, 0);
    if (row.Found) row.Found(findings);
    UiMode.store(row.Mode);
    // The return value says that the message is gone from the normal path: it is true for rows
    // that end in the trash and false for held, tagged or changed messages.
    const bool consumed = action.PerformWith(*msg, findings);
    EXPECT_EQ(AttachmentNames(*msg), row.Left);
    EXPECT_EQ(NoteLines(*msg), row.Note);
    EXPECT_EQ(HeldLines(*msg), row.Held);
    EXPECT_EQ(msg->IsInTrash(), row.Trashed != nullptr);
    // Being held and being in the trash exclude each other. A row with both expectations must end
    // in the trash, with the held text as the only sign of the earlier hold.
    EXPECT_EQ(msg->IsInPendhold(), !row.Held.empty() && row.Trashed == nullptr);
    EXPECT_EQ(consumed, row.Trashed != nullptr);
    if (row.Trashed != nullptr) {
      EXPECT_EQ(msg->DeleteReason(), row.Trashed);
    }
    std::string subject;
    msg->GetHeader()->GetSubject(subject);
    EXPECT_EQ(subject, row.Subject);
    // Starts as "unknown", so an answer the action failed to record matches neither "yes" nor
    // "no".
    TTrite over = kTriteUnknown;
    msg->WithInfo([&](TEmailInfo& info) { over = info.StandardTest(772); });
    EXPECT_EQ(over, row.Over);
    // Step 7: the test's probability, held to 0..100, under its name.
    TCriticalSectionGuard guard(msg->MessageLock());
    // An ASSERT, because the next line reads entry 0 and needs it to exist.
    ASSERT_EQ(msg->Probabilities().Count(), 1);
    EXPECT_EQ(msg->Probabilities().Items(0).Name, "Quorvantis Test");
  }
}

// The walk: every part present at a test's start is examined once, in the
// order top-level last to first, children before their part, and a part
// removed by one test is not seen by the next.
TEST_F(ProtectionActionTest, EachTestExaminesEveryPartOnceInWalkOrder) {
  const std::string text =
      Header("Nested", "multipart/mixed; boundary=\"B\"") +
      "--B\r\nContent-Type: text/plain\r\n\r\nHi\r\n" + FilePart("t6.exe") +
      "--B\r\nContent-Type: multipart/mixed; boundary=\"C\"\r\n\r\n"
      "--C\r\nContent-Type: application/octet-stream; name=\"in1.doc\"\r\n"
      "Content-Disposition: attachment; filename=\"in1.doc\"\r\n\r\nx\r\n"
      "--C\r\nContent-Type: application/octet-stream; name=\"in2.doc\"\r\n"
      "Content-Disposition: attachment; filename=\"in2.doc\"\r\n\r\ny\r\n--C--\r\n" +
      FilePart("t6b.scr") + "--B--\r\n";
  // The message nests a second multipart between two top-level files, so the order of siblings and
  // the order of parent and child can be told apart. The inner files are written out by hand
  // because FilePart uses the outer boundary.
  TEmailMsgRef msg = Message(text);
  // Names are noted by address before the action runs, since removed parts cannot be asked
  // afterwards. The addresses serve as keys and are not followed later.
  std::map<const TEmailMsgPart*, std::string> names;
  {
    TCriticalSectionGuard guard(msg->MessageLock());
    int unnamed = 0;
    test::ForEachPart(msg->GetParts(), [&](TEmailMsgPart& part) {
      std::string name;
      // The preamble test comes first, so the header of a preamble is never asked for. Parts
      // without a name are numbered in tree order: #0 is the outer preamble, #1 the text, #2 the
      // inner multipart and #3 its preamble.
      if (part.IsPreamble() || !part.Header()->GetAttachmentName(name))
        name = "#" + std::to_string(unnamed++);
      names[&part] = name;
    });
    test::ForEachPart(msg->GetParts(), [&](TEmailMsgPart& part) {
      // "in1.doc" has no entry in Findings, so it gets its high risk here. With "t6.exe" and
      // "t6b.scr" that makes three parts for test 6, one of them nested.
      if (names[&part] == "in1.doc") part.FileRiskLevel = 3;
    });
  }
  std::map<int, Lines> examined;
  TProtectionFindings findings;
  // The action calls this for each part a test looks at, which makes the walk visible. A part
  // created while the action runs is not in the map and would show as "new part".
  findings.Examined = [&](int test, const TEmailMsgPart* part) {
    examined[test].push_back(names.count(part) ? names[part] : "new part");
  };
  Q action;
  UiMode.store(kUiModePowerUser);
  // Three tests with different effects: 3 wants an inline file and finds none, 6 removes the risky
  // ones, and 23 removes whatever files remain.
  action.ChangeSettings(Only({3, 6, 23}));
  EXPECT_FALSE(action.PerformWith(*msg, findings));
  ASSERT_EQ(names.size(), 8u) << "preamble, text, three files, the inner multipart and its preamble";
  // Test 3 finds nothing; test 6 removes three parts; test 23 walks what is
  // left and removes every file.
  EXPECT_EQ(examined[3],
            (Lines{"t6b.scr", "#3", "in1.doc", "in2.doc", "#2", "t6.exe", "#1", "#0"}));
  // Test 3 removed nothing, so test 6 must start from the same parts. It removes some while
  // walking, and still each part is seen once.
  EXPECT_EQ(examined[6], examined[3]);
  // The three files test 6 removed are no longer offered. The inner multipart, #2, is still
  // examined after its remaining children.
  EXPECT_EQ(examined[23], (Lines{"#3", "in2.doc", "#2", "#1", "#0"}));
  EXPECT_EQ(AttachmentNames(*msg), Lines{});
}

// Perform acts only for the built-in test, and reads its findings.
TEST_F(ProtectionActionTest, PerformReadsTheBuiltInTestOnly) {
  TEmailMsgRef msg = Message(Mixed({FilePart("t6.exe")}));
  Q action;
  // A test that answers yes but is not the built-in one. The action must not act on that answer:
  // the risky file stays, no probability is recorded and no note is written.
  auto scripted = test::MakeScriptedTest("Other", true);
  EXPECT_FALSE(action.Perform(*msg, *scripted, "", "Rule"));
  EXPECT_EQ(AttachmentNames(*msg), Lines{"t6.exe"});
  TCriticalSectionGuard guard(msg->MessageLock());
  EXPECT_EQ(msg->Probabilities().Count(), 0);
  EXPECT_EQ(msg->AdditionalInfo().Count(), 0);
}

// Python's email package reads the results: every one parses without
// defects, the files left decode to the original bytes, conversions give the
// intended tree, the links read back, and tagged subjects in three charsets
// decode to the tag and the original subject.
TEST_F(ProtectionActionTest, PythonReadsTheResults) {
  // The file is the message itself, not a part of a multipart. Deleting it must still leave a
  // valid message, and the row expects a multipart with a text part in its place.
  const std::string single =
      "From: a@example.org\r\nSubject: Only a file\r\nMIME-Version: 1.0\r\n"
      "Content-Type: application/octet-stream; name=\"t6.exe\"\r\n"
      "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"t6.exe\"\r\n"
      "\r\n" + Base64Encode("MZ payload") + "\r\n";
  const auto spam = [](TProtectionFindings& f) { Spam(f, 100); };
  const auto tag = [](TProtectionSettings& s) { s.SpamAction = 0; };
  const struct {
    const char* Case;
    std::string Text;
    int Mode;
    std::function<void(TProtectionSettings&)> Settings;
    std::function<void(TProtectionFindings&)> Found;
    // The fields are separated by '|' and include the content types in tree order, the files left,
    // the links and whether the subject is the same or tagged. Files and links are listed in text
    // order and each link once, so "Toggle:19:" stands before "Toggle:1:" because '9' sorts before
    // ':'.
    const char* Expected;  // the script's line after "case|"
  } rows[] = {
      {"every kind", Mixed(kEveryKind), kUiModePowerUser, nullptr,
       [](TProtectionFindings& f) { f.Html.ExternalObjects = 1; },
       "0|multipart/mixed multipart/alternative text/plain text/html application/octet-stream "
       "application/octet-stream application/octet-stream|True|safe.txt,t21.doc,t2one.doc|"
       "Backup:backup-1.eml: Backup:backup-1.eml:.doc Backup:backup-1.eml:.exe "
       "Backup:backup-1.eml:.hta Backup:backup-1.eml:.js Backup:backup-1.eml:.pif "
       "Backup:backup-1.eml:.vbs Backup:backup-1.eml:.xls Toggle:10:0:SingleUser "
       "Toggle:12:0:SingleUser Toggle:14:0:SingleUser Toggle:15:0:SingleUser "
       "Toggle:16:0:SingleUser Toggle:18:0:SingleUser Toggle:19:0:SingleUser "
       "Toggle:1:0:SingleUser Toggle:20:0:SingleUser Toggle:2:0:SingleUser "
       "Toggle:3:0:SingleUser Toggle:4:0:SingleUser Toggle:5:0:SingleUser "
       "Toggle:6:0:SingleUser Toggle:7:0:SingleUser Toggle:8:0:SingleUser "
       "Toggle:9:0:SingleUser|same"},
      {"web bug", kHtmlWithBug, kUiModeLite, nullptr,
       [](TProtectionFindings& f) { f.Html.ExternalImageRefsCount = 1; },
       "0|multipart/alternative text/plain text/html|True||Backup:backup-1.eml: "
       "Toggle:WebBugs:0:SingleUser|same"},
      {"converted", kHtmlWithBug, kUiModePowerUser, Only({24}),
       [](TProtectionFindings& f) { f.Html.FoundHtml = 1; },
       "0|multipart/alternative text/plain text/html|True||Backup:backup-1.eml: "
       "Toggle:24:0:SingleUser|same"},
      // Test 23 after test 24 made the body plain text: the body is no file.
      {"converted, every file", kHtmlWithBug, kUiModePowerUser, Only({23, 24}),
       [](TProtectionFindings& f) { f.Html.FoundHtml = 1; },
       "0|multipart/alternative text/plain text/html|True||Backup:backup-1.eml: "
       "Toggle:24:0:SingleUser|same"},
      {"single file", single, kUiModeLite, nullptr, nullptr,
       "0|multipart/mixed text/plain|True|||same"},
      {"related", Related("risky.exe"), kUiModeLite,
       Only({}, [](TProtectionSettings& s) { s.AttachmentBlocking = 3; }), nullptr,
       "0|multipart/mixed multipart/alternative text/plain text/html message/rfc822 "
       "multipart/related text/html application/octet-stream|True|risky.exe|"
       "Backup:backup-1.eml: Toggle:22:0:SingleUser|same"},
      {"utf-8 subject", Mixed({}, "=?UTF-8?B?w6l0w6kgZ2FnbsOpIOKCrCDwn5iA?="), kUiModeLite, tag, spam,
       "0|multipart/mixed text/plain|True|||tagged"},
      {"iso-8859-1 subject", Mixed({}, "=?ISO-8859-1?Q?caf=E9_cr=E8me?= and more"), kUiModeLite,
       tag, spam, "0|multipart/mixed text/plain|True|||tagged"},
      {"iso-2022-jp subject", Mixed({}, "=?ISO-2022-JP?B?GyRCJEgkSiRrGyhC?="), kUiModeLite, tag,
       spam, "0|multipart/mixed text/plain|True|||tagged"},
      {"long subject",
       Mixed({}, "=?utf-8?B?" +
                     Base64Encode("\xC3\xA9t\xC3\xA9 " + std::string(60, 'a') + " \xE2\x82\xAC " +
                                  std::string(50, 'b') + " end") +
                     "?="),
       kUiModeLite, tag, spam, "0|multipart/mixed text/plain|True|||tagged"},
  };
  test::TempFolder folder;
  std::string input;
  Lines expected;
  for (const auto& row : rows) {
    TEmailMsgRef msg = Message(row.Text);
    Q action;
    if (row.Settings) action.ChangeSettings(row.Settings);
    TProtectionFindings findings;
    if (row.Found) row.Found(findings);
    UiMode.store(row.Mode);
    action.PerformWith(*msg, findings);
    {
      // The notes as the notice would place them.
      TCriticalSectionGuard guard(msg->MessageLock());
      // All notes of the message are gathered into one, each line with its level and kind, so that
      // the links in them end up in the saved message where the script can find them.
      TSimpleHtml notes;
      for (int i = 0; i < msg->AdditionalInfo().Count(); ++i) {
        const TSimpleHtml& note = msg->AdditionalInfo().Items(i);
        for (int k = 0; k < note.Count(); ++k)
          notes.AddLine(note[k], note.GetLevel(k), note.GetKind(k), false);
      }
      msg->InsertUserText(notes, true, false);
    }
    // The original is written beside the result so that the script can compare file contents and
    // subject with what came in. The case name becomes part of the path and must be usable as a
    // file name.
    const std::string before = folder.Path() + "/" + row.Case + ".before.eml";
    const std::string after = folder.Path() + "/" + row.Case + ".after.eml";
    ASSERT_TRUE(test::WriteFileBytes(before, row.Text));
    ASSERT_TRUE(msg->SaveToNamedFile(after));
    // One line per case with '|' between the fields, so neither the case name nor the folder may
    // contain that character. The lines are collected and the script is started once for all
    // cases.
    input += std::string(row.Case) + "|" + before + "|" + after + "\n";
    expected.push_back(std::string(row.Case) + "|" + row.Expected);
  }
  const test::CommandResult result =
      test::RunCommand({test::PythonPath(), test::DataPath("protection_action_check.py")}, input);
  // The script's output is shown on failure, and the test stops here because the lines of a failed
  // run would only hide the cause.
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  // Compares whole lists, so the script has to answer the cases in the order they were sent, with
  // one line for each.
  EXPECT_EQ(test::OutputLines(result.Output), expected);
}

}  // namespace
}  // namespace halvorn
