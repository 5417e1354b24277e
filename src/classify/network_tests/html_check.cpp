/*
 * Searches the HTML part of a message for scripts, refreshes, external references, embedded
 * objects and frames, and passes when something it looks for is found. Evaluate copies the
 * switches, takes the decoded part out under the message's lock and scans it without that lock,
 * adding danger points and recording standard tests as it goes. The figures gather in a local
 * TFindings and are stored under the test's lock at the end. GetResultCode writes the stored
 * figures into the result code and BuildNNInputs reads them back from there, so the code has to be
 * fetched before the same test evaluates another message.
 */
#include "classify/network_tests/html_check.h"

#include <cstdio>
#include <utility>

#include "classify/content/html_check_scans.h"
#include "classify/framework/test_numbers.h"
#include "foundation/files/quor_ini_file.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "message/email_msg.h"
#include "message/email_msg_html.h"
#include "message/email_msg_part.h"

namespace halvorn {

namespace {

// Standard tests of this check without a name of their own.
constexpr std::int32_t kBackgroundImageTest = 728;
// Images of input elements and images named in styles share this number, so the record does not
// tell them apart.
constexpr std::int32_t kInputOrStyleImageTest = 730;
constexpr std::int32_t kImbeddedObjectTest = 732;
constexpr std::int32_t kFrameTest = 733;

constexpr int kHtmlExplanationLevel = 9;
constexpr int kDangerLevel = 11;
constexpr int kHtmlHeadlineLevel = 10;
constexpr int kHtmlOnly = 1;
constexpr int kReportColumns = 185;

// Key names the setting. Describe uses Sentence for the first switch that is on and appends Short
// for each later one.
struct THtmlSwitchText {
  const char* Key;
  const char* Sentence;
  const char* Short;
};

// The rows are indexed by TSwitch and must stay in its order. The keys are what saved settings are
// found by, so a changed spelling would leave a stored value unread. The first row needs no Short
// text because nothing can come before it in a description.
constexpr THtmlSwitchText kHtmlSwitches[THTMLCheck::kSwitchCount] = {
    {"CheckJavaScript", "email is HTML and contains Java Script", ""},
    {"CheckVBS", "email is HTML and contains Visual Basic Script", " or Visual Basic Script"},
    {"CheckPerlScript", "email is HTML and contains Perl Script", " or Perl Script"},
    {"Checkwmlscript", "email is HTML and contains Wireless Markup Language Script",
     " or Wireless Application Protocol Script"},
    {"CheckExternalRefs",
     "email is HTML and contains references to external elements such as images",
     " or references to external elements such as images"},
    {"CheckImbeddedObjects", "email is HTML and contains imbedded objects", " or imbedded objects"},
    {"CheckIFrames", "email is HTML and contains inline frames", " or inline frames"},
};

// The order must match the values BuildNNInputs returns, because the report pairs name, value and
// weight by index.
const char* const kInputNames[] = {"ExternalRefsCount", "ExternalImageRefsCount",
                                   "ExternalObjects",   "ExternalFrames",
                                   "ScriptsFound",      "FoundHtml"};

bool HtmlContains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A floating-point value in the shortest general form, up to 15 digits.
std::string FloatText(double value) {
  // The longest result has 22 characters (sign, 15 digits, point and an exponent such as e-308),
  // so 32 bytes hold it with its terminator.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

// What Evaluate reads of the message's HTML part, under the message's lock.
struct THtmlPart {
  bool Found = false;
  TStringList Decoded;
  TStringList Images;  // external image references, each Number its kind
};

// Fills lists of its own while the lock is held, so the caller can scan afterwards without it and
// never handles the message's part pointers. Found stays false when there is no HTML part. Images
// stays empty unless asked for, which is enough because it is read just when external references
// are checked.
THtmlPart ReadHtmlPart(TEmailMsg& msg, bool withImages) {
  THtmlPart part;
  TCriticalSectionGuard guard(msg.MessageLock());
  TEmailMsgPart* plain = nullptr;
  TEmailMsgPart* html = nullptr;
  msg.GetTextParts(plain, html);
  if (html == nullptr) return part;
  part.Found = true;
  html->DecodeToStringList(part.Decoded, false);
  if (withImages) html->GetExtImageRefUrls(part.Images);
  return part;
}

}  // namespace

const char* THTMLCheck::SwitchKey(TSwitch which) {
  return which >= 0 && which < kSwitchCount ? kHtmlSwitches[which].Key : "";
}

// Every switch starts on, so a new test looks for everything until settings are loaded or changed.
THTMLCheck::THTMLCheck()
    : TNNTest(6, "HTMLCheck NN",
              std::vector<std::string>(std::begin(kInputNames), std::end(kInputNames))) {
  for (bool& on : FSwitches) on = true;
}

bool THTMLCheck::Switch(TSwitch which) const {
  // An index out of range reads as off here and is ignored by SetSwitch, so neither touches memory
  // outside FSwitches.
  if (which < 0 || which >= kSwitchCount) return false;
  TCriticalSectionGuard guard(TestLock());
  return FSwitches[which];
}

void THTMLCheck::SetSwitch(TSwitch which, bool on) {
  if (which < 0 || which >= kSwitchCount) return;
  TCriticalSectionGuard guard(TestLock());
  FSwitches[which] = on;
}

// Returns all figures in one copy under one lock, so a reader cannot mix the counts of two
// messages.
THTMLCheck::TFindings THTMLCheck::Findings() const {
  TCriticalSectionGuard guard(TestLock());
  return FFindings;
}

bool THTMLCheck::ChecksNothing() const {
  TCriticalSectionGuard guard(TestLock());
  return !FSwitches[swJavaScript] && !FSwitches[swVBS] && !FSwitches[swPerlScript] &&
         !FSwitches[swWmlScript] && !FSwitches[swExternalRefs];
}

void THTMLCheck::SaveToIni(TQuorIniFile& ini) {
  TNNTest::SaveToIni(ini);
  const std::string section = SectionName();
  for (int i = 0; i < kSwitchCount; ++i)
    ini.WriteBool(section, kHtmlSwitches[i].Key, Switch(static_cast<TSwitch>(i)));
}

void THTMLCheck::LoadFromIni(TQuorIniFile& ini) {
  TNNTest::LoadFromIni(ini);
  const std::string section = SectionName();
  for (int i = 0; i < kSwitchCount; ++i) {
    bool on = false;
    // A switch changes only when its key could be read; otherwise it keeps its present value.
    if (ini.TryReadBool(section, kHtmlSwitches[i].Key, on)) SetSwitch(static_cast<TSwitch>(i), on);
  }
}

std::string THTMLCheck::Validate() {
  return Name().empty() ? std::string(kTestHasNoName) : std::string();
}

// With Java Script and Perl Script on, the text becomes "email is HTML and contains Java Script or
// Perl Script". With no switch on it describes any HTML mail, which is also what Evaluate then
// accepts.
std::string THTMLCheck::Describe() {
  std::string text;
  for (int i = 0; i < kSwitchCount; ++i) {
    if (!Switch(static_cast<TSwitch>(i))) continue;
    text += text.empty() ? kHtmlSwitches[i].Sentence : kHtmlSwitches[i].Short;
  }
  if (text.empty()) text = "email contains any inline HTML.  i.e. email is a web page.";
  return DescriptionWithReason(Validate(), text + ".");
}

bool THTMLCheck::Evaluate(TEmailMsg& msg, const std::atomic<bool>* abort) {
  bool answer = false;
  if (!BeginEvaluate(msg, abort, answer, ".")) return answer;
  // The switches are copied once, so a setting changed during the scan cannot make its parts
  // disagree. Switch() takes the test's lock itself for each one.
  bool on[kSwitchCount];
  for (int i = 0; i < kSwitchCount; ++i) on[i] = Switch(static_cast<TSwitch>(i));
  const std::string name = Name();
  TFindings f;
  TSimpleHtml lines;
  // Kept apart from the explanation because these lines go into the message's own general
  // information when the evaluation closes.
  TSimpleHtml danger;  // lines for the message's report
  auto explain = [&lines](const std::string& text) {
    lines.AddLine(text, kHtmlExplanationLevel, kHtmlKindAll, true);
  };
  auto explainDanger = [&lines](const std::string& text) {
    lines.AddLine(text, kDangerLevel, kHtmlOnly, true);
  };
  auto reportDanger = [&danger](const std::string& text) {
    danger.AddLine(text, kDangerLevel, kHtmlOnly, true);
  };
  auto yes = [&msg](std::int32_t number) { RecordStandardTestAt(msg, number, true); };
  // Used before a search, or when one finds nothing, to leave a no on record unless the standard
  // test already has an answer. A hit then records its yes.
  auto noIfUnknown = [&msg](std::int32_t number) { RecordStandardTestNoIfUnknown(msg, number); };

  // Does the scanning and returns the verdict. Scores and standard tests reach the message at
  // once, while the figures and texts wait in f, lines and danger for the closing step.
  auto judge = [&] {
    bool anySwitch = false;
    for (const bool s : on) anySwitch = anySwitch || s;
    const THtmlPart part = ReadHtmlPart(msg, on[swExternalRefs]);
    // Without an HTML part the test fails with all figures at zero, and none of the searches below
    // runs.
    if (!part.Found) return false;
    f.FoundHtml = 1;
    // With every switch off, the mere presence of HTML passes, and nothing is scored.
    if (!anySwitch) return true;
    bool result = false;
    // The search patterns below are written without blanks, as in "<metahttp-equiv=refresh",
    // because this text has lost its own.
    const std::string t = HtmlCheckText(part.Decoded);

    // A refresh fetches content from elsewhere as soon as the mail is shown.
    if (HtmlContains(t, "<metahttp-equiv=refresh")) {
      result = true;
      f.ScriptsFound = 1;
      msg.AddScore("Refresh redirection of input", 100);
      yes(TESTNUM_META_REFRESH);
      reportDanger(
          "100 danger points added to email due to HTML Meta refresh. (Email contents to be "
          "automatically downloaded from another server)");
    } else {
      RecordStandardTestAt(msg, TESTNUM_META_REFRESH, false);
    }

    auto eventScript = [&](int points) {
      result = true;
      f.ScriptsFound = 1;
      msg.AddScore("event attribute", points);
      yes(TESTNUM_ON_X_EVENT);
      reportDanger(std::to_string(points) + " danger points added to email due to HTML event script");
    };
    // The two finds exclude each other: a message with both an event handler and the script type
    // header gets 40 points, not 70.
    if (HtmlHasEventHandler(t)) {
      eventScript(40);
    } else if (HtmlContains(t, "<metahttp-equiv=content-script-type")) {
      eventScript(30);
    } else {
      noIfUnknown(TESTNUM_ON_X_EVENT);
    }

    // Shared by all the language checks. Each call adds its points, but ScriptsFound remains 1
    // however many languages are found.
    auto script = [&](const std::string& line, const std::string& scoreName, int points,
                      const std::string& what) {
      result = true;
      f.ScriptsFound = 1;
      yes(TESTNUM_SCRIPTS);
      explain(line);
      msg.AddScore(scoreName, points);
      explainDanger(std::to_string(points) + " danger points added to email due to HTML " + what);
    };
    // With all four languages on, a single general search replaces the separate ones and scores 40
    // once. With some of them off, each language scores for itself: for a "<script language=vbs>"
    // tag with Java Script and Visual Basic on but Perl off, the plain "<script" pattern gives 40
    // and the Visual Basic one 60, together 100.
    if (on[swJavaScript] && on[swVBS] && on[swPerlScript] && on[swWmlScript]) {
      noIfUnknown(TESTNUM_SCRIPTS);
      if (HtmlContains(t, "scriptlanguage=") || HtmlContains(t, "<script") ||
          HtmlTagHasWordThen(t, kHtmlScriptWords, ":"))
        script("Script found in email.", "HTML script", 40, "script");
    } else {
      if (on[swJavaScript]) {
        noIfUnknown(TESTNUM_SCRIPTS);
        static constexpr std::string_view kJava[] = {"javascript", "jscript"};
        if (HtmlContains(t, "scriptlanguage=javascript") ||
            HtmlContains(t, "scriptlanguage=jscript") || HtmlContains(t, "<script") ||
            HtmlTagHasWordThen(t, kJava, ":"))
          script("Java Script found in email.", "HTML java script", 40, "java script");
      }
      if (on[swVBS]) {
        noIfUnknown(TESTNUM_SCRIPTS);
        if (HtmlContains(t, "scriptlanguage=vbs") || HtmlContains(t, "scriptlanguage=vbscript"))
          script("Visual Basic Script found in email.", "HTML visual basic script", 60,
                 "visual basic script");
      }
      if (on[swPerlScript]) {
        noIfUnknown(TESTNUM_SCRIPTS);
        if (HtmlContains(t, "scriptlanguage=perlscript"))
          script("Perl Script found in email.", "HTML perl script", 10, "perl script");
      }
      if (on[swWmlScript]) {
        noIfUnknown(TESTNUM_SCRIPTS);
        if (HtmlContains(t, "scriptlanguage=wmlscript"))
          script("WML Script found in email.", "HTML WML script", 10, "WML script");
      }
    }

    if (on[swExternalRefs]) {
      noIfUnknown(TESTNUM_EXTERNAL_OBJ_REF);
      noIfUnknown(TESTNUM_EXTERNAL_IMAGE_REF);
      if (HtmlContains(t, "<link")) {
        result = true;
        // Counts one reference however many link tags the text holds, unlike the images, which are
        // counted one by one.
        ++f.ExternalRefsCount;
        msg.AddScore("External \"Link\" reference.", 10);
        yes(TESTNUM_LINK_EXT_REF);
        reportDanger(
            "10 danger points added to email due to external \"link\" reference. (Email content "
            "to be automatically downloaded from another server)");
      } else {
        noIfUnknown(TESTNUM_LINK_EXT_REF);
      }
      // An image raises both counters, so their difference remains the number of non-image finds.
      // A link and three images give 4 references, 3 of them images.
      for (int i = 0; i < part.Images.Count(); ++i) {
        const std::int64_t kind = part.Images.Numbers(i);
        if (!IsExternalImageRefKind(kind)) continue;
        result = true;
        ++f.ExternalImageRefsCount;
        ++f.ExternalRefsCount;
        yes(TESTNUM_EXTERNAL_IMAGE_REF);
        if (kind == irkBackground) {
          yes(kBackgroundImageTest);
          explain("References to external background image found in email.");
        } else if (kind == irkInputImage) {
          yes(kInputOrStyleImageTest);
          explain("References to external image for Input found in email.");
        } else if (kind == irkStyleUrl) {
          yes(kInputOrStyleImageTest);
        }
        // Points are given for the first external image alone, and the wording follows that
        // image's kind. Three images therefore add 5 points, not 15.
        if (f.ExternalImageRefsCount == 1) {
          msg.AddScore("HTML external image reference", 5);
          explainDanger(kind == irkBackground
                            ? "5 danger points added to email due to HTML external reference "
                              "for backgroud image"
                        : kind == irkInputImage
                            ? "5 danger points added to email due to HTML external reference "
                              "(<input type=image src=...)."
                        : kind == irkStyleUrl
                            ? "5 danger points added to email due to HTML external reference in "
                              "styles."
                            : "5 danger points added to email due to HTML external references");
        }
      }
    }

    if (on[swImbeddedObjects]) {
      noIfUnknown(kImbeddedObjectTest);
      // A closing tag is enough, so a stray end tag without its opening one also counts. Several
      // objects still make one reference and one award of 90 points.
      if (HtmlContains(t, "<object") || HtmlContains(t, "</object") || HtmlContains(t, "<applet") ||
          HtmlContains(t, "</applet") || HtmlContains(t, "<embed") || HtmlContains(t, "</embed")) {
        result = true;
        ++f.ExternalRefsCount;
        f.ExternalObjects = 1;
        yes(kImbeddedObjectTest);
        explain("Imbedded object found in email.");
        msg.AddScore("HTML imbedded objects", 90);
        explainDanger("90 danger points added to email due to HTML imbedded objects");
      }
    }

    if (on[swIFrames]) {
      noIfUnknown(kFrameTest);
      // Blanks are gone: a frameset tag with attributes is found by its end.
      if (HtmlContains(t, "<iframe") || HtmlContains(t, "<frameset>") ||
          HtmlContains(t, "</frameset>") || HtmlContains(t, "</iframe>")) {
        result = true;
        ++f.ExternalRefsCount;
        f.ExternalFrames = 1;
        yes(kFrameTest);
        explain("Inline frame found in email.");
        msg.AddScore("HTML imbedded frame", 90);
        explainDanger("90 danger points added to email due to HTML imbedded frame");
      }
    }
    return result;
  };

  // Publishes what the scan gathered. The test's lock and the message's lock are taken one after
  // the other, each in its own block, and not nested.
  auto close = [&](bool result) {
    // The figures of this message, published with its answer.
    {
      TCriticalSectionGuard guard(TestLock());
      FFindings = f;
    }
    if (danger.Count() > 0) {
      TCriticalSectionGuard guard(msg.MessageLock());
      danger.CopyFiltered(msg.GeneralInfo(), 255, kHtmlKindAll);
    }
    RecordStandardTest(msg, result);
    // These totals are added before the headline, which PutHeadlineFirst then places ahead of
    // every line collected so far.
    if (f.ExternalImageRefsCount > 0)
      explain(std::to_string(f.ExternalImageRefsCount) +
              " references to external image found in email.");
    if (f.ExternalRefsCount > f.ExternalImageRefsCount)
      explain(std::to_string(f.ExternalRefsCount - f.ExternalImageRefsCount) +
              " references to non-image external elements found in email.");
    CacheResult(msg, result);
    PutHeadlineFirst(lines,
                     std::string("email ") + (result ? "passed" : "failed") +
                         " HTML check test \"" + name + "\".<br>",
                     kHtmlHeadlineLevel);
    LogEvaluation(msg, result ? "passed HTML check test " : "Failed HTML check test ");
    // Runs after the headline is in place so that it is covered too. The danger lines already
    // copied to the message keep the level they were given.
    SetEveryLevel(lines, kHtmlExplanationLevel);
    // The lines are moved out here, so nothing may be added to them afterwards.
    PublishExplanation(std::move(lines));
  };
  return JudgeThenClose(judge, close);
}

// The figures come from the latest evaluation, whatever msgKey is. An empty base code is returned
// unchanged, without figures. The two-letter keys must stay the same as those BuildNNInputs looks
// up.
std::string THTMLCheck::GetResultCode(std::int32_t msgKey) {
  const std::string base = TNNTest::GetResultCode(msgKey);
  if (base.empty()) return base;
  const TFindings f = Findings();
  TStringList code;
  code.SetCommaText(base);
  code.Add("ER=" + std::to_string(f.ExternalRefsCount));
  code.Add("EI=" + std::to_string(f.ExternalImageRefsCount));
  code.Add("EO=" + std::to_string(f.ExternalObjects));
  code.Add("EF=" + std::to_string(f.ExternalFrames));
  code.Add("SF=" + std::to_string(f.ScriptsFound));
  code.Add("FH=" + std::to_string(f.FoundHtml));
  return code.CommaText();
}

// Reduces the counts to six yes or no inputs; a missing or unreadable entry counts as 0. A message
// with one inline frame has ER=1, EI=0, EF=1 and FH=1, which gives 1, 0, 0, 1, 0, 1. The values
// are widened to 64 bits so that the subtraction cannot overflow for extreme numbers in a code.
TVectorFloat THTMLCheck::BuildNNInputs(const std::string& resultCode) {
  auto value = [&resultCode](const char* name) {
    return static_cast<std::int64_t>(StrToIntDef(CommaTextValue(resultCode, name), 0));
  };
  const std::int64_t refs = value("ER");
  const std::int64_t images = value("EI");
  return {refs - images > 0 ? 1.0 : 0.0, images > 0 ? 1.0 : 0.0,       value("EO") > 0 ? 1.0 : 0.0,
          value("EF") > 0 ? 1.0 : 0.0,   value("SF") >= 1 ? 1.0 : 0.0, value("FH") >= 1 ? 1.0 : 0.0};
}

bool THTMLCheck::ShowCategoryProbabilities(const std::string& resultCode, TSimpleHtml& html) {
  const std::string font = "<font face=\"Courier New\">";
  html.AddLine(font, -1, kHtmlKindAll, true);
  const TVectorFloat inputs = BuildNNInputs(resultCode);
  const double output = Net().EvaluateInputs(inputs);
  const TQuorNeuralNet::TTeachFigures figures = Net().TeachFigures();
  // The report is built in a list of its own so that the column alignment works on these rows
  // alone and not on what the caller's html already holds.
  TSimpleHtml report;
  auto add = [&report](const std::string& text) { report.AddLine(text, 0, kHtmlKindAll, false); };
  add("<pre>");
  add("<br>THTMLCheck NN (Output = " + FloatText(output) + ")");
  add("PatternCount = " + std::to_string(figures.PatternCount));
  add("EpochCurrent = " + std::to_string(figures.EpochCurrent));
  add("EpochCount = " + std::to_string(figures.EpochCount));
  add("TeachError = " + FloatText(figures.TeachError));
  add("IdentError = " + FloatText(figures.IdentError));
  add("MaxTeachResidual = " + FloatText(figures.MaxTeachResidual));
  add("MidTeachResidual = " + FloatText(figures.MidTeachResidual));
  add("RecognizedTeachCount = " + std::to_string(figures.RecognizedTeachCount));
  add("Test ~ Value ~ Weight");
  for (int i = 0; i < 6; ++i)
    add(std::string(kInputNames[i]) + " ~ " + FloatText(inputs[static_cast<std::size_t>(i)]) +
        " ~ " + FloatText(Net().AverageInputWeight(i, 0)));
  // Needs all the rows, since they are separated by "~", and therefore runs after the loop and
  // before the report is copied.
  AlignTildeColumns(report, kReportColumns);
  add("</pre>");
  report.CopyFiltered(html, 255, kHtmlKindAll);
  html.AddLine("</font>", -1, kHtmlKindAll, true);
  return true;
}

void THTMLCheck::ResetStats() {
  TNNTest::ResetStats();
  // The network is initialised again along with the statistics, so both start over together.
  Net().Init();
}

}  // namespace halvorn
