// The message-editing actions: every branch of Validate and Describe; their
// sections in the rules file (changed values round trip, bare sections load
// the values a missing key stands for); and a table of messages written by
// Python's email package, each row an action with its settings against the
// consumed flag, the explanation and the notes line for line, the queue the
// message stays in, and the result as Python's email package reads it back.
#include "processing/editing_actions.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classify/framework/test_base.h"
#include "foundation/files/quor_ini_file.h"
#include "message/email_msg.h"
#include "message/simple_html.h"
#include "processing_test_support.h"
#include "support/list_text.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using Lines = std::vector<std::string>;

// A test whose explanation the test sets: two lines at their own levels
// and kinds, the way a test writes them.
class TWordsTest : public TTest {
 public:
  // The name is part of the expected results: generated notes quote it, as in "due to the test
  // "Spam words"".
  TWordsTest() { SetName("Spam words"); }
  std::string ClassName() const override { return "TWordsTest"; }
  std::string GetTypeName() override { return "Words Test"; }
  std::string Validate() override { return {}; }
  std::string Describe() override { return "the body holds spam words"; }
  std::string GetNote() override { return {}; }
  // Answers true whatever the message holds and does not look at the stop flag, so the rows depend
  // on the action alone. The two published lines have different levels, 4 and 6, and different
  // kinds. A TReportAction has to replace both levels with its own and keep the kinds: with detail
  // level 8 they come out as "8/0 <br>Found 3 spam words" and "8/1 <br><b>free</b>, ...".
  bool Evaluate(TEmailMsg& msg, const std::atomic<bool>*) override {
    TSimpleHtml lines;
    lines.AddLine("Found 3 spam words", 4, kHtmlKindAll, true);
    lines.AddLine("<b>free</b>, <b>offer</b>, <b>now</b>", 6, kHtmlKindHtml, true);
    PublishExplanation(std::move(lines));
    CacheResult(msg, true);
    return true;
  }
};

// "level/kind text" for each line.
Lines Tagged(const TSimpleHtml& html) {
  // Joins level, kind and text so that one comparison of string vectors covers all three and a
  // failure prints readable lines. A line "<br>x" at level 1 and kind 0 becomes "1/0 <br>x".
  Lines lines;
  for (int i = 0; i < html.Count(); ++i)
    lines.push_back(std::to_string(html.GetLevel(i)) + "/" + std::to_string(html.GetKind(i)) + " " +
                    html[i]);
  return lines;
}

// Makes an action with its class's own settings and only the name set. Passing an empty name gives
// the nameless action that the "no name" rows of the Validate table need.
template <class T>
std::shared_ptr<T> Named(const std::string& name = "Edit") {
  auto action = std::make_shared<T>();
  action->SetName(name);
  return action;
}

// The braces fill the settings by position, so the order tag, value, append must stay that of the
// settings struct. The tag is handed on exactly as given, with blanks or colons, because the rows
// test how the action treats such names.
std::shared_ptr<TModifyTagAction> TagAction(std::string tag, std::string value, bool append,
                                            const std::string& name = "Edit") {
  auto action = Named<TModifyTagAction>(name);
  action->SetSettings({std::move(tag), std::move(value), append});
  return action;
}

// With append false the value goes in front of the subject, with true behind it. No blank is added
// in either case: "[SPAM]" before "Weekly report" gives "[SPAM]Weekly report", which is why the
// appending rows bring a leading blank of their own.
std::shared_ptr<TModifySubjectLineAction> SubjectAction(std::string value, bool append,
                                                        const std::string& name = "Edit") {
  auto action = Named<TModifySubjectLineAction>(name);
  action->SetSettings({std::move(value), append});
  return action;
}

// The location selects where the text goes: 0 the notes, 1 attachment information, 2 match
// information, 3 categories, 4 general information. Other numbers are accepted here too, and the
// rows with -1 and 7 rely on that. The level is given to each line the report writes.
std::shared_ptr<TReportAction> ReportAction(std::string userText, bool testText, int location,
                                            int level, const std::string& name = "Edit") {
  auto action = Named<TReportAction>(name);
  action->SetSettings({std::move(userText), testText, location, level});
  return action;
}

// The plainText flag asks for the plain text of the wrapped mail to be shown inline. An empty user
// text leaves the wording to the action, which then names the rule's comments or the test.
std::shared_ptr<TMakeAttachmentAction> WrapAction(std::string userText, bool plainText,
                                                  const std::string& name = "Edit") {
  auto action = Named<TMakeAttachmentAction>(name);
  action->SetSettings({std::move(userText), plainText});
  return action;
}

// Serves the two actions whose only setting used here is the user text, set directly and not
// through a settings struct. The rules file does not carry this text, as the round trip below
// shows.
template <class T>
std::shared_ptr<T> WithUserText(const std::string& userText) {
  auto action = Named<T>();
  action->SetUserText(userText);
  return action;
}

// ---------------------------------------------------------------------------
// Validate and Describe

constexpr const char* kIncomplete = "THIS ACTION IS INCOMPLETE/INVALID because ";

// Needs no message and no processing fixture, since both methods answer from the action's settings
// alone. An invalid action is still described in full: the prefix, the reason, a full stop and a
// line break come before the usual description. A nameless tag action thus reads "THIS ACTION IS
// INCOMPLETE/INVALID because has no name." and then "Set header tag ...".
TEST(EditingActions, ValidateAndDescribeEveryBranch) {
  // The description of a wrapping action is put together from up to three parts, and their order
  // is fixed: this sentence first, then the inline part, then the explanation part.
  const std::string wrap =
      "Convert the e-mail to an attachment.  This means that any HTML contents will not run "
      "automatically when opened.";
  // Present only when the plain text is to be included, whether or not there is a user text.
  const std::string inlinePlain =
      "\r\nThe inline portion of the e-mail will be converted to plain text and displayed inline.";
  // Stands for a missing user text. With "Careful" as the user text, a sentence quoting it takes
  // this place.
  const std::string generated =
      "\r\nAn automatically generated explanation will also be added to e-mail.";
  // Each row holds one finished action and what its two methods answer. Some bad-looking settings
  // are valid on purpose: " X-Tag: " passes because surrounding blanks and a trailing colon are
  // not held against the name, while "X Tag" and "X:Tag" are refused. A report location outside 0
  // to 4 is no reason for refusal either; its category is just described as "".
  const struct {
    const char* Case;
    TActionRef Action;
    // Reason is the bare text from Validate, without the prefix. Description repeats it inside the
    // full sentence, so changing the wording of a reason means changing both.
    std::string Reason, Description;
  } rows[] = {
      {"tag set", TagAction("X-Tag", "yes", false), "", "Set header tag \"X-Tag\" to \"yes\"."},
      {"tag append", TagAction("X-Tag", "yes", true), "",
       "Append \"yes\" to header tag \"X-Tag\"."},
      {"tag no name", TagAction("X-Tag", "yes", false, ""), "has no name",
       std::string(kIncomplete) + "has no name.\r\nSet header tag \"X-Tag\" to \"yes\"."},
      {"tag no tag", TagAction("", "", true), "tag to modify has not been specified",
       std::string(kIncomplete) +
           "tag to modify has not been specified.\r\nAppend \"\" to header tag \"\"."},
      {"tag no value", TagAction("X-Tag", "", false),
       "value to assign to tag has not been specified",
       std::string(kIncomplete) +
           "value to assign to tag has not been specified.\r\nSet header tag \"X-Tag\" to \"\"."},
      // A name that would write no header field of its own.
      {"tag with a blank", TagAction("X Tag", "yes", false),
       "tag to modify is not a valid header name",
       std::string(kIncomplete) +
           "tag to modify is not a valid header name.\r\nSet header tag \"X Tag\" to \"yes\"."},
      {"tag with a colon inside", TagAction("X:Tag", "yes", false),
       "tag to modify is not a valid header name",
       std::string(kIncomplete) +
           "tag to modify is not a valid header name.\r\nSet header tag \"X:Tag\" to \"yes\"."},
      {"tag 8-bit", TagAction("X-T\xE9g", "yes", false), "tag to modify is not a valid header name",
       std::string(kIncomplete) +
           "tag to modify is not a valid header name.\r\nSet header tag \"X-T\xE9g\" to \"yes\"."},
      {"tag with its colon", TagAction(" X-Tag: ", "yes", false), "",
       "Set header tag \" X-Tag: \" to \"yes\"."},
      {"subject add", SubjectAction("[SPAM]", false), "",
       "Add \"[SPAM]\" to the begining of the subject line."},
      {"subject append", SubjectAction(" (bulk)", true), "", "Append \" (bulk)\" to subject line."},
      {"subject no name", SubjectAction("[SPAM]", true, ""), "has no name",
       std::string(kIncomplete) + "has no name.\r\nAppend \"[SPAM]\" to subject line."},
      // This reason ends in a full stop of its own, and the prefix adds one.
      {"subject no value", SubjectAction("", false),
       "new value for subject line has not been supplied.",
       std::string(kIncomplete) +
           "new value for subject line has not been supplied..\r\nAdd \"\" to the begining of the "
           "subject line."},
      {"report text only", ReportAction("Look", false, 0, 2), "",
       "Add text \"Look\" to e-mail. In the category \"Additional information\". Detail level is "
       "2"},
      {"report both", ReportAction("Look", true, 3, 9), "",
       "Add an automatically generated report to e-mail. As well as the text \"Look\". In the "
       "category \"Quorvantis Categories \". Detail level is 9"},
      {"report generated", ReportAction("", true, 1, 0), "",
       "Add an automatically generated report to e-mail. In the category \"Attachment "
       "information\". Detail level is 0"},
      {"report match", ReportAction("", true, 2, 5), "",
       "Add an automatically generated report to e-mail. In the category \"Match information\". "
       "Detail level is 5"},
      {"report general", ReportAction("", true, 4, 5), "",
       "Add an automatically generated report to e-mail. In the category \"General information\". "
       "Detail level is 5"},
      {"report location outside", ReportAction("", true, 7, 5), "",
       "Add an automatically generated report to e-mail. In the category \"\". Detail level is 5"},
      {"report negative location", ReportAction("", true, -1, 5), "",
       "Add an automatically generated report to e-mail. In the category \"\". Detail level is 5"},
      {"report nothing", ReportAction("", false, 0, 2),
       "no user text was supplied and automaticly generated text was not requested",
       std::string(kIncomplete) +
           "no user text was supplied and automaticly generated text was not requested.\r\nAdd "
           "text \"\" to e-mail. In the category \"Additional information\". Detail level is 2"},
      {"report no name", ReportAction("Look", false, 0, 2, ""), "has no name",
       std::string(kIncomplete) +
           "has no name.\r\nAdd text \"Look\" to e-mail. In the category \"Additional "
           "information\". Detail level is 2"},
      {"wrap plain generated", WrapAction("", true), "", wrap + inlinePlain + generated},
      {"wrap user text", WrapAction("Careful", false), "",
       wrap + "\r\nThe following text will also be added to the incoming e-mail: \"Careful\"."},
      {"wrap no name", WrapAction("", false, ""), "has no name",
       std::string(kIncomplete) + "has no name.\r\n" + wrap + generated},
      {"delete", Named<TDeleteAttachmentsAction>(), "",
       "Permanently delete all email attachments."},
      {"delete with text", WithUserText<TDeleteAttachmentsAction>("Removed."), "",
       "Permanently delete all email attachments.\r\nAnd add the following explanation to body of "
       "the e-mail:\r\nRemoved."},
      // The name is not checked by these two.
      {"delete no name", Named<TDeleteAttachmentsAction>(""), "",
       "Permanently delete all email attachments."},
      {"plain", Named<TMakePlainTextAction>(""), "",
       "Remove any formatting (HTML) and convert the contents of the e-mail into plain text."},
      {"plain with text", WithUserText<TMakePlainTextAction>("No HTML here."), "",
       "Remove any formatting (HTML) and convert the contents of the e-mail into plain "
       "text.\r\nAnd add the following explanation to body of the e-mail:\r\nNo HTML here."},
  };
  // Only non-fatal checks are used, so one run reports every row that differs, each with its case
  // name.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Case);
    EXPECT_EQ(row.Action->Validate(), row.Reason);
    EXPECT_EQ(row.Action->Describe(), row.Description);
  }
}

// ---------------------------------------------------------------------------
// The rules file

// Each class's keys with values a section without them does not stand for,
// in the order they are written; the table binds the classes to their names.
TEST(EditingActions, ChangedSectionsRoundTripAndBareSectionsLoadTheMissingValues) {
  // Written exactly as the list saves itself, with the same key order, the blank line after each
  // section and CRLF line ends, because the saved text is later compared with it as a whole. The
  // last two sections have no UserText key: the strip and plain actions do not save theirs.
  const std::string changed =
      "[ActionList]\r\nAction0=Action-Tag\r\nAction1=Action-Subject\r\nAction2=Action-Report\r\n"
      "Action3=Action-Wrap\r\nAction4=Action-Strip\r\nAction5=Action-Plain\r\n\r\n"
      "[Action-Tag]\r\nClassName=TModifyTagAction\r\nAllowRepeatedApplications=1\r\n"
      "TagToModify=X-Rule-Tag\r\nValue=tagged by a rule\r\nAppend=0\r\n\r\n"
      "[Action-Subject]\r\nClassName=TModifySubjectLineAction\r\nAllowRepeatedApplications=0\r\n"
      "Value=[Junk]\r\nAppend=1\r\n\r\n"
      "[Action-Report]\r\nClassName=TReportAction\r\nAllowRepeatedApplications=1\r\n"
      "UserText=Read the report first\r\nIncludeTestText=0\r\nLocation=3\r\nDetailLevel=7\r\n\r\n"
      "[Action-Wrap]\r\nClassName=TMakeAttachmentAction\r\nAllowRepeatedApplications=0\r\n"
      "UserText=Wrapped by a rule\r\nIncludePlainText=0\r\n\r\n"
      "[Action-Strip]\r\nClassName=TDeleteAttachmentsAction\r\nAllowRepeatedApplications=1\r\n\r\n"
      "[Action-Plain]\r\nClassName=TMakePlainTextAction\r\nAllowRepeatedApplications=1\r\n\r\n";
  TActionList list;
  test::LoadListText(list, changed);
  ASSERT_EQ(list.Count(), 6);
  // The positions follow Action0 to Action5 of the list section. A cast yields null when the
  // ClassName key produced another class, so these lines also check the binding of class names to
  // classes.
  auto tag = std::dynamic_pointer_cast<TModifyTagAction>(list.Items(0));
  auto subject = std::dynamic_pointer_cast<TModifySubjectLineAction>(list.Items(1));
  auto report = std::dynamic_pointer_cast<TReportAction>(list.Items(2));
  auto wrap = std::dynamic_pointer_cast<TMakeAttachmentAction>(list.Items(3));
  // Must stop the test here, as the pointers are dereferenced from now on.
  ASSERT_TRUE(tag && subject && report && wrap);
  ASSERT_NE(std::dynamic_pointer_cast<TDeleteAttachmentsAction>(list.Items(4)), nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<TMakePlainTextAction>(list.Items(5)), nullptr);
  // The fields are checked one by one in addition to the round trip. Two keys swapped in both
  // loading and saving would still reproduce the text, but would show up here.
  EXPECT_EQ(tag->Settings().TagToModify, "X-Rule-Tag");
  EXPECT_FALSE(tag->Settings().Append);
  EXPECT_TRUE(subject->Settings().Append);
  EXPECT_EQ(report->Settings().Location, 3);
  EXPECT_EQ(report->Settings().DetailLevel, 7);
  EXPECT_FALSE(report->Settings().IncludeTestText);
  EXPECT_FALSE(wrap->Settings().IncludePlainText);
  // Saving has to give back the input byte for byte, so no key may be lost, added or moved.
  EXPECT_EQ(test::SaveListText(list), changed);

  // Bare sections over actions that held other values: the missing values,
  // not the held ones, and no empty text written.
  std::string bare =
      "[Action-Tag]\r\nClassName=TModifyTagAction\r\n"
      "[Action-Subject]\r\nClassName=TModifySubjectLineAction\r\n"
      "[Action-Report]\r\nClassName=TReportAction\r\nLocation=x\r\nDetailLevel=\r\n"
      "[Action-Wrap]\r\nClassName=TMakeAttachmentAction\r\n"
      "[Action-Strip]\r\nClassName=TDeleteAttachmentsAction\r\n"
      "[Action-Plain]\r\nClassName=TMakePlainTextAction\r\n";
  // These two texts are set only in memory, which lets the checks at the end show that a reload
  // clears them instead of leaving them as they were.
  auto strip = std::dynamic_pointer_cast<TDeleteAttachmentsAction>(list.Items(4));
  auto plain = std::dynamic_pointer_cast<TMakePlainTextAction>(list.Items(5));
  strip->SetUserText("editor only");
  plain->SetUserText("editor only");
  // The sections are loaded into the existing action objects and not through the list, so the bare
  // text needs no [ActionList] section. The objects still hold the changed values from above, and
  // whatever a load failed to reset would appear in the saved text.
  TQuorIniFile ini("");
  ini.LoadFromStream(bare);
  for (const TActionRef& action : list.Snapshot()) action->LoadFromIni(ini);
  // Each absent key has fallen back to its missing value: Append to 1 for the tag action but 0 for
  // the subject action, IncludeTestText and IncludePlainText to 1. The unreadable "Location=x" and
  // the blank DetailLevel count as absent and give 0 and 2. Empty texts such as TagToModify, Value
  // and UserText are left out when saving.
  EXPECT_EQ(
      test::SaveListText(list),
      "[ActionList]\r\nAction0=Action-Tag\r\nAction1=Action-Subject\r\nAction2=Action-Report\r\n"
      "Action3=Action-Wrap\r\nAction4=Action-Strip\r\nAction5=Action-Plain\r\n\r\n"
      "[Action-Tag]\r\nClassName=TModifyTagAction\r\nAllowRepeatedApplications=1\r\n"
      "Append=1\r\n\r\n"
      "[Action-Subject]\r\nClassName=TModifySubjectLineAction\r\nAllowRepeatedApplications=0\r\n"
      "Append=0\r\n\r\n"
      "[Action-Report]\r\nClassName=TReportAction\r\nAllowRepeatedApplications=1\r\n"
      "IncludeTestText=1\r\nLocation=0\r\nDetailLevel=2\r\n\r\n"
      "[Action-Wrap]\r\nClassName=TMakeAttachmentAction\r\nAllowRepeatedApplications=0\r\n"
      "IncludePlainText=1\r\n\r\n"
      "[Action-Strip]\r\nClassName=TDeleteAttachmentsAction\r\nAllowRepeatedApplications=1\r\n\r\n"
      "[Action-Plain]\r\nClassName=TMakePlainTextAction\r\nAllowRepeatedApplications=1\r\n\r\n");
  EXPECT_EQ(strip->UserText(), "");
  EXPECT_EQ(plain->UserText(), "");
  // A new tag action is not appending; one loaded without the key is.
  EXPECT_FALSE(TModifyTagAction().Settings().Append);
  // The changed section had set Append to 0, so the 1 seen here can only come from the bare load.
  EXPECT_TRUE(tag->Settings().Append);
}

// ---------------------------------------------------------------------------
// The table

struct TRow {
  // Also the key that joins a row to Python's output line. It must therefore be unique in the
  // table and contain no "|" character, since the name is taken as everything before the first
  // one.
  const char* Case;
  // The base name of a message in the temporary folder: "plain" stands for plain.eml there.
  // Several rows share a message, and each reads it afresh.
  const char* Fixture;
  // A factory and not a finished action, so the action is made only when the row's turn comes and
  // building the table creates none.
  std::function<TActionRef()> Make;
  // The rule's comments as given to Perform. When there are some, generated texts say "due to the
  // rule:" and show them on a line of their own; when there are none they name the test. A user
  // text replaces both, which the rows with the comments "Ignored" check.
  const char* Comments;
  // The action's own account of what it did, as Tagged writes it. It is empty when the action
  // changed nothing because the tag was no valid header name.
  Lines Explanation;
  Lines Notes;       // every note's lines, in order
  Lines Fragment;    // the report fragment a TReportAction row fills
  // Fields separated by "|": the number of defects, the content types in order, the subject,
  // X-Rule-Tag, the count of deleted attachments, the mark of a converted mail, the character set
  // check, the attachment names and the body with its lines joined by " / ". An absent header
  // reads "-". The single word "PLAIN" is no such line but asks for the looser checks at the end
  // of the table test.
  std::string Read;  // what Python reads, after "case|"
};

// Where a TReportAction row's lines went: the four fragments it may fill.
Lines FragmentLines(TEmailMsg& msg) {
  // Puts the four fragments into one list and closes each with "--", so the place of a line among
  // the separators tells which fragment holds it. A text in the category fragment has two
  // separators before it and two after it: {"--", "--", "1/0 ...", "--", "--"}. Changing the order
  // of the fragments changes the expected lists of the report rows.
  Lines lines;
  // Held until the end, because the loop works on pointers to fragments inside the message.
  TCriticalSectionGuard guard(msg.MessageLock());
  for (TSimpleHtml* fragment :
       {&msg.AttachmentInfo(), &msg.MatchInfo(), &msg.CategoryInfo(), &msg.GeneralInfo()}) {
    for (const std::string& line : Tagged(*fragment)) lines.push_back(line);
    lines.push_back("--");
  }
  return lines;
}

// Strings the lines of all notes together in order, without marking where one note ends. Reports
// with location 0 arrive here and not in the four fragments, so those rows expect kNoFragments
// beside filled notes.
Lines EditingNoteLines(TEmailMsg& msg) {
  Lines lines;
  TCriticalSectionGuard guard(msg.MessageLock());
  // The message lock covers the count and the reading of the items, so the list of notes stays the
  // same between them.
  for (int n = 0; n < msg.AdditionalInfo().Count(); ++n)
    for (const std::string& line : Tagged(msg.AdditionalInfo().Items(n))) lines.push_back(line);
  return lines;
}

// Four empty fragments still give four separators.
const Lines kNoFragments = {"--", "--", "--", "--"};
const std::string kAll = "0|text/plain|";  // no defects, one plain part

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Builds the table in groups, one per action class. Explanation, notes and fragments are what the
// action reports to the user, and Read is what another mail parser finds in the saved file, so a
// row fails when an action claims a change it did not make. In the row "attachments deleted", for
// instance, two names are explained, the header count reads 2, and nested.txt is still among the
// attachment names.
std::vector<TRow> EditingRows() {
  const std::string mixedTypes =
      "0|multipart/mixed text/plain application/pdf image/gif multipart/mixed text/plain "
      "application/octet-stream|";
  std::vector<TRow> rows;
  // ---- TModifyTagAction
  rows.push_back({"tag created",
                  "plain",
                  [] { return TagAction("X-Rule-Tag", "yes", false); },
                  "",
                  {"5/0 <br>Created a new tag \"X-Rule-Tag\" with the value \"yes\""},
                  {},
                  kNoFragments,
                  kAll + "Weekly report|yes|-|-|ascii||Hello there. / See you."});
  // Appending to a header the message lacks creates it.
  rows.push_back({"tag appended, missing header",
                  "plain",
                  [] { return TagAction("X-Rule-Tag", "yes", true); },
                  "",
                  {"5/0 <br>Created a new tag \"X-Rule-Tag\" with the value \"yes\""},
                  {},
                  kNoFragments,
                  kAll + "Weekly report|yes|-|-|ascii||Hello there. / See you."});
  // Appended to the decoded value, directly, and encoded again.
  rows.push_back(
      {"tag appended to an encoded value",
       "tagged",
       [] { return TagAction("X-Rule-Tag", " \xE2\x9C\x93", true); },
       "",
       {"5/0 <br>Appended \" \xE2\x9C\x93\" to the original value \"caf\xC3\xA9\" of "
        "the tag: X-Rule-Tag"},
       {},
       kNoFragments,
       kAll + "Weekly report|caf\xC3\xA9 \xE2\x9C\x93|-|-|ascii||Hello there. / See you."});
  // The header is found without regard to letter case, "x-rule-tag" for X-Rule-Tag, while the
  // explanation repeats the name as it was typed. The old value is shown decoded and not in its
  // encoded form.
  rows.push_back(
      {"tag replaced",
       "tagged",
       [] { return TagAction("x-rule-tag", "new", false); },
       "",
       {"5/0 <br>Replaced the value \"caf\xC3\xA9\" with \"new\" for the tag: x-rule-tag"},
       {},
       kNoFragments,
       kAll + "Weekly report|new|-|-|ascii||Hello there. / See you."});
  // A tag the header cannot take changes nothing.
  rows.push_back({"tag not a field name",
                  "plain",
                  [] { return TagAction("X Tag", "yes", false); },
                  "",
                  {},
                  {},
                  kNoFragments,
                  kAll + "Weekly report|-|-|-|ascii||Hello there. / See you."});
  // A trailing colon typed with the name is no part of it.
  rows.push_back({"tag typed with its colon",
                  "plain",
                  [] { return TagAction("X-Rule-Tag:", "yes", false); },
                  "",
                  {"5/0 <br>Created a new tag \"X-Rule-Tag:\" with the value \"yes\""},
                  {},
                  kNoFragments,
                  kAll + "Weekly report|yes|-|-|ascii||Hello there. / See you."});
  // The sender's value is shown, not run, in the HTML report.
  rows.push_back({"tag value escaped",
                  "plain",
                  [] { return TagAction("Message-ID", ".x", true); },
                  "",
                  {"5/0 <br>Appended \".x\" to the original value \"&lt;fixture@example.org&gt;\" "
                   "of the tag: Message-ID"},
                  {},
                  kNoFragments,
                  kAll + "Weekly report|-|-|-|ascii||Hello there. / See you."});
  // ---- TModifySubjectLineAction
  rows.push_back({"subject tagged",
                  "plain",
                  [] { return SubjectAction("[SPAM]", false); },
                  "",
                  {"5/0 <br>Added \"[SPAM]\" to the begining of the subject line"},
                  {},
                  kNoFragments,
                  kAll + "[SPAM]Weekly report|-|-|-|ascii||Hello there. / See you."});
  // The tag is appended to the decoded subject and the whole is encoded again, so Python must read
  // one continuous text. The expected literal is broken after \x9F because the following "e" is a
  // hexadecimal digit and would otherwise be taken into the escape.
  rows.push_back({"subject appended, UTF-8 B",
                  "utf8_b",
                  [] { return SubjectAction(" [SPAM]", true); },
                  "",
                  {"5/0 <br>Appended \" [SPAM]\" to the subject line"},
                  {},
                  kNoFragments,
                  kAll + "Gr\xC3\xBC\xC3\x9F"
                         "e aus K\xC3\xB6ln \xE2\x82\xAC [SPAM]|-|-|-|ascii||"
                         "Hello there. / See you."});
  // The original is in Latin-1 with Q encoding, but the result is compared as UTF-8, so the
  // accented letters must come through the change of the subject unharmed.
  rows.push_back({"subject tagged, Latin-1 Q",
                  "latin1_q",
                  [] { return SubjectAction("[SPAM]", false); },
                  "",
                  {"5/0 <br>Added \"[SPAM]\" to the begining of the subject line"},
                  {},
                  kNoFragments,
                  kAll + "[SPAM]Caf\xC3\xA9 cr\xC3\xA8me|-|-|-|ascii||Hello there. / See you."});
  // Long enough to be folded into several words, none splitting a character.
  rows.push_back({"subject appended, long", "long_utf8",
                  [] { return SubjectAction(" \xE2\x82\xAC [SPAM]", true); }, "",
                  {"5/0 <br>Appended \" \xE2\x82\xAC [SPAM]\" to the subject line"}, {},
                  kNoFragments,
                  kAll + "\xC3\xA9t\xC3\xA9 " + std::string(60, 'a') + " \xE2\x82\xAC " +
                      std::string(50, 'b') +
                      " end \xE2\x82\xAC [SPAM]|-|-|-|ascii||Hello there. / See you."});
  // A message without a subject gets one that consists of the added text alone, and the
  // explanation is worded as if there had been one.
  rows.push_back({"subject tagged, none there",
                  "no_subject",
                  [] { return SubjectAction("[SPAM]", false); },
                  "",
                  {"5/0 <br>Added \"[SPAM]\" to the begining of the subject line"},
                  {},
                  kNoFragments,
                  kAll + "[SPAM]|-|-|-|ascii||Hello there. / See you."});
  // ---- TReportAction
  rows.push_back(
      {"report, user text, notes",
       "plain",
       [] { return ReportAction("Check the sender", false, 0, 3); },
       "",
       {"5/0 <br>Added the following text into the email: <blockquote>", "3/0 <br><font size=-1>",
        "3/0 <br>Check the sender", "3/0 <br></font></blockquote>"},
       {"3/0 <br><font size=-1>", "3/0 <br>Check the sender", "3/0 <br></font>"},
       kNoFragments,
       kAll + "Weekly report|-|-|-|ascii||Hello there. / See you."});
  // The test's explanation, an empty line, the user's text; kinds stay.
  rows.push_back(
      {"report, both, match information",
       "plain",
       [] { return ReportAction("Check the sender", true, 2, 8); },
       "",
       {"5/0 <br>Added the following text into the email: <blockquote>", "8/0 <br><font size=-1>",
        "8/0 <br>Found 3 spam words", "8/1 <br><b>free</b>, <b>offer</b>, <b>now</b>", "8/0 <br>",
        "8/0 <br>Check the sender", "8/0 <br></font></blockquote>"},
       {},
       {"--", "8/0 <br><font size=-1>", "8/0 <br>Found 3 spam words",
        "8/1 <br><b>free</b>, <b>offer</b>, <b>now</b>", "8/0 <br>", "8/0 <br>Check the sender",
        "8/0 <br></font>", "--", "--", "--"},
       kAll + "Weekly report|-|-|-|ascii||Hello there. / See you."});
  // Without a user text the generated lines are still followed by the empty line that separates
  // the two parts. Detail level 2 replaces the levels 4 and 6 the test gave its lines. The
  // explanation encloses the text in a blockquote, which the fragment lacks, so their last lines
  // differ. Location 1 is the first fragment, hence its lines stand before the first separator.
  rows.push_back(
      {"report, generated, attachment information",
       "plain",
       [] { return ReportAction("", true, 1, 2); },
       "",
       {"5/0 <br>Added the following text into the email: <blockquote>", "2/0 <br><font size=-1>",
        "2/0 <br>Found 3 spam words", "2/1 <br><b>free</b>, <b>offer</b>, <b>now</b>", "2/0 <br>",
        "2/0 <br></font></blockquote>"},
       {},
       {"2/0 <br><font size=-1>", "2/0 <br>Found 3 spam words",
        "2/1 <br><b>free</b>, <b>offer</b>, <b>now</b>", "2/0 <br>", "2/0 <br></font>", "--", "--",
        "--", "--"},
       kAll + "Weekly report|-|-|-|ascii||Hello there. / See you."});
  // With generated text not requested, none of the test's words may appear, only the user's "x".
  // Location 3 is the third fragment, so two separators come first.
  rows.push_back(
      {"report, categories",
       "plain",
       [] { return ReportAction("x", false, 3, 1); },
       "",
       {"5/0 <br>Added the following text into the email: <blockquote>", "1/0 <br><font size=-1>",
        "1/0 <br>x", "1/0 <br></font></blockquote>"},
       {},
       {"--", "--", "1/0 <br><font size=-1>", "1/0 <br>x", "1/0 <br></font>", "--", "--"},
       kAll + "Weekly report|-|-|-|ascii||Hello there. / See you."});
  // The last of the four fragments: three separators come before its lines and one after them.
  rows.push_back(
      {"report, general",
       "plain",
       [] { return ReportAction("x", false, 4, 1); },
       "",
       {"5/0 <br>Added the following text into the email: <blockquote>", "1/0 <br><font size=-1>",
        "1/0 <br>x", "1/0 <br></font></blockquote>"},
       {},
       {"--", "--", "--", "1/0 <br><font size=-1>", "1/0 <br>x", "1/0 <br></font>", "--"},
       kAll + "Weekly report|-|-|-|ascii||Hello there. / See you."});
  // Location 7: nothing reaches the message; the explanation lists it all.
  rows.push_back({"report, location 7",
                  "plain",
                  [] { return ReportAction("x", false, 7, 1); },
                  "",
                  {"5/0 <br>Added the following text into the email: <blockquote>",
                   "1/0 <br><font size=-1>", "1/0 <br>x", "1/0 <br></font></blockquote>"},
                  {},
                  kNoFragments,
                  kAll + "Weekly report|-|-|-|ascii||Hello there. / See you."});
  // ---- TMakeAttachmentAction
  rows.push_back({"wrapped, comments of two lines",
                  "html",
                  [] { return WrapAction("", true); },
                  "Spam\r\nfrom a list",
                  {"1/0 <br><font color=red> Halvorn converted this e-mail into an attachment due "
                   "to the rule:</font>",
                   "1/0 <br>Spam\r\nfrom a list"},
                  {"1/0 <br><font color=red> Halvorn converted this e-mail into an attachment due "
                   "to the rule:</font>",
                   "1/0 <br>Spam\r\nfrom a list"},
                  kNoFragments,
                  "0|multipart/mixed text/plain message/rfc822 text/html|Weekly "
                  "report|-|-|-|ascii||Halvorn has converted this e-mail into an attachment due to "
                  "the rule: / Spam / from a list / The plain text of the attached e-mail is as "
                  "follows:"});
  // The user text wins over the rule's comments and stands alike in the explanation, the note and
  // the new body. The wrapped mail keeps its whole structure behind message/rfc822, so its three
  // attachment names are still found. As the plain text was not requested, the body ends after the
  // user text.
  rows.push_back({"wrapped, user text",
                  "mixed",
                  [] { return WrapAction("Wrapped by a rule", false); },
                  "Ignored",
                  {"1/0 <br>Wrapped by a rule"},
                  {"1/0 <br>Wrapped by a rule"},
                  kNoFragments,
                  "0|multipart/mixed text/plain message/rfc822 multipart/mixed text/plain "
                  "application/pdf image/gif multipart/mixed text/plain "
                  "application/octet-stream|Weekly report|-|-|-|ascii|report.pdf,logo.gif,"
                  "nested.txt|Wrapped by a rule"});
  // Without comments the wording falls back to the test's name. The note carries it as red HTML,
  // whereas the body of the new mail has a plain sentence of slightly different wording.
  rows.push_back({"wrapped, by the test",
                  "alternative",
                  [] { return WrapAction("", false); },
                  "",
                  {"1/0 <br><font color=red> Halvorn converted this e-mail into an attachment due "
                   "to the test \"Spam words\".</font>"},
                  {"1/0 <br><font color=red> Halvorn converted this e-mail into an attachment due "
                   "to the test \"Spam words\".</font>"},
                  kNoFragments,
                  "0|multipart/mixed text/plain message/rfc822 multipart/alternative text/plain "
                  "text/html|Weekly report|-|-|-|ascii||Halvorn has converted this e-mail into an "
                  "attachment due to the test \"Spam words\"."});
  // ---- TDeleteAttachmentsAction
  // The top-level file and the inline picture go, last first; the file in
  // the nested multipart stays.
  rows.push_back({"attachments deleted",
                  "mixed",
                  [] { return Named<TDeleteAttachmentsAction>(); },
                  "",
                  {"5/0 <br> - logo.gif", "5/0 <br> - report.pdf"},
                  {"1/0 <br><font color=red> Halvorn deleted 2 attachments (logo.gif,report.pdf) "
                   "from this e-mail due to the test \"Spam words\".</font>",
                   "0/0 <br>"},
                  kNoFragments,
                  "0|multipart/mixed text/plain multipart/mixed text/plain "
                  "application/octet-stream|Weekly report|-|2|-|ascii|nested.txt|The following 2 "
                  "attached files were deleted by Halvorn. See report for backup with attachments "
                  "intact. / [\"logo.gif\"] / [\"report.pdf\"] / Hello there."});
  // The name, read as the message model cleans it ("<" and ">" go), is
  // escaped in the HTML lines and reads back as it is in the body.
  rows.push_back({"attachment deleted, by the rule, name escaped",
                  "one_file",
                  [] { return Named<TDeleteAttachmentsAction>(); },
                  "Executables",
                  {"5/0 <br> - ab&amp;c.exe"},
                  {"1/0 <br><font color=red> Halvorn deleted 1 attachments (ab&amp;c.exe) "
                   "from this e-mail due to the rule:</font>",
                   "1/0 <br>Executables", "0/0 <br>"},
                  kNoFragments,
                  "0|multipart/mixed text/plain|One file|-|1|-|ascii||The following attached file "
                  "was deleted by Halvorn. See report for backup with attachments intact. / "
                  "[\"ab&c.exe\"] / Hello there."});
  // The user text replaces the generated note and the comments. The list of deleted files in the
  // body and the explanation are not affected by it.
  rows.push_back({"attachment deleted, user text",
                  "one_file",
                  [] { return WithUserText<TDeleteAttachmentsAction>("Files removed."); },
                  "Ignored",
                  {"5/0 <br> - ab&amp;c.exe"},
                  {"1/0 <br>Files removed.", "0/0 <br>"},
                  kNoFragments,
                  "0|multipart/mixed text/plain|One file|-|1|-|ascii||The following attached file "
                  "was deleted by Halvorn. See report for backup with attachments intact. / "
                  "[\"ab&c.exe\"] / Hello there."});
  // A file that is the signed content of the message: the seal goes with
  // it, and the list still reaches the reader.
  rows.push_back({"signed file deleted",
                  "signed_file",
                  [] { return Named<TDeleteAttachmentsAction>(); },
                  "",
                  {"5/0 <br> - signed.pdf"},
                  {"1/0 <br><font color=red> Halvorn deleted 1 attachments (signed.pdf) from this "
                   "e-mail due to the test \"Spam words\".</font>",
                   "0/0 <br>"},
                  kNoFragments,
                  "0|text/plain|Signed file|-|1|-|ascii||The following "
                  "attached file was deleted by Halvorn. See report for backup with attachments "
                  "intact. / [\"signed.pdf\"]"});
  // Nothing to delete: the header says 0, no note.
  rows.push_back({"no attachments",
                  "alternative",
                  [] { return Named<TDeleteAttachmentsAction>(); },
                  "",
                  {"5/0 <br>No files were deleted."},
                  {},
                  kNoFragments,
                  "0|multipart/alternative text/plain text/html|Weekly report|-|0|-|ascii||Hello "
                  "there."});
  // ---- TMakePlainTextAction
  rows.push_back(
      {"made plain",
       "alternative",
       [] { return Named<TMakePlainTextAction>(); },
       "",
       {"5/0 <br>Email was converted into plain text."},
       {"1/0 <br><font color=red> Halvorn converted this e-mail to plain text due to the "
        "test \"Spam words\".</font>",
        "0/0 <br>"},
       kNoFragments,
       "PLAIN"});
  // Here the explanation quotes the user text too, inside its own blockquote. The note holds that
  // text alone, without the rule's comments, followed by the empty line at level 0.
  rows.push_back({"made plain, by the rule, with user text",
                  "html",
                  [] { return WithUserText<TMakePlainTextAction>("No HTML."); },
                  "HTML mail",
                  {"5/0 <br>Email was converted into plain text along with the following "
                   "explantaion: <Blockquote>No HTML.</Blockquote>"},
                  {"1/0 <br>No HTML.", "0/0 <br>"},
                  kNoFragments,
                  "PLAIN"});
  // The same message and comments as the row before, but without a user text: the generated
  // sentence comes back and the comments follow on a line of their own.
  rows.push_back(
      {"made plain, by the rule",
       "html",
       [] { return Named<TMakePlainTextAction>(); },
       "HTML mail",
       {"5/0 <br>Email was converted into plain text."},
       {"1/0 <br><font color=red> Halvorn converted this e-mail to plain text due to the "
        "rule:</font>",
        "1/0 <br>HTML mail", "0/0 <br>"},
       kNoFragments,
       "PLAIN"});
  // Plain already: only the explanation line.
  rows.push_back({"plain already",
                  "plain",
                  [] { return Named<TMakePlainTextAction>(); },
                  "",
                  {"5/0 <br>Email was converted into plain text."},
                  {},
                  kNoFragments,
                  kAll + "Weekly report|-|-|-|ascii||Hello there. / See you."});
  return rows;
}
#pragma GCC diagnostic pop

// Supplies the message repository and the rule lists that the table and the rule engine test both
// work on.
class EditingActionsTable : public test::ProcessingTest {};

// Takes each row through the same steps: a stored message, the action performed twice, comparison
// in memory, and saving. Python is started only twice, once to write all the source messages and
// once at the end to read all the results, so that the number of rows does not multiply its
// starting time.
TEST_F(EditingActionsTable, MessagesSettingsAndResultsAsPythonReadsThem) {
  // Holds the source messages for the whole loop, so it has to live until the last row has read
  // its own.
  test::TempFolder folder;
  const test::CommandResult made = test::RunCommand(
      {test::PythonPath(), test::DataPath("editing_actions_fixtures.py"), folder.Path()});
  // Without the source messages no row could run, so the test ends here and shows what the script
  // printed.
  ASSERT_EQ(made.ExitCode, 0) << made.Output;

  // One line per row, "case|file name", given to the checking script as its input.
  std::string input;
  // Filled in table order. The final comparison is of whole vectors, so the checking script has to
  // answer in the order it was asked.
  Lines expected;
  std::vector<std::string> plainCases;
  for (const TRow& row : EditingRows()) {
    SCOPED_TRACE(row.Case);
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    ASSERT_TRUE(msg->SetText(test::ReadFileBytes(folder.Path() + "/" + row.Fixture + ".eml")));
    // Stored before the action runs, because DropChanges below needs a saved state to return to.
    ASSERT_TRUE(msg->SaveToFile());
    TWordsTest words;
    // The test has to run first: the report action takes over the explanation that this call
    // publishes.
    words.Evaluate(*msg, nullptr);
    // One object serves both runs, since the point is that an action used again does not keep the
    // lines of its earlier explanation.
    const TActionRef action = row.Make();
    // A second run, on the message as it came, starts from a cleared
    // explanation.
    EXPECT_FALSE(action->Perform(*msg, words, row.Comments, "Rule one"));
    // Takes back the edits of the first run. Otherwise the second would work on an edited message,
    // and the subject would become "[SPAM][SPAM]Weekly report".
    ASSERT_TRUE(msg->DropChanges());
    // False means that the action has not consumed the message, so later rules may still work on
    // it. The expected values below belong to this run.
    EXPECT_FALSE(action->Perform(*msg, words, row.Comments, "Rule one"));
    // Only the lines of the second run may be here; twice the number would mean that the
    // explanation was not cleared.
    EXPECT_EQ(Tagged(action->Explanation()), row.Explanation);
    EXPECT_EQ(EditingNoteLines(*msg), row.Notes);
    EXPECT_EQ(FragmentLines(*msg), row.Fragment);
    // Editing must not move the message out of the queue it was in.
    EXPECT_EQ(msg->GetList(), Repository().UnProcessedIncoming());
    // Python reads the file and not the object, so the edits have to be written before the name is
    // passed on.
    ASSERT_TRUE(msg->SaveToFile());
    input += std::string(row.Case) + "|" + msg->GetFileName() + "\n";
    // For messages made plain the converted body is not compared word for word, so these rows
    // contribute no expected line and are looked up by name afterwards.
    if (row.Read == "PLAIN") {
      plainCases.push_back(row.Case);
    } else {
      expected.push_back(std::string(row.Case) + "|" + row.Read);
    }
  }
  const test::CommandResult result =
      test::RunCommand({test::PythonPath(), test::DataPath("editing_actions_check.py")}, input);
  ASSERT_EQ(result.ExitCode, 0) << result.Output;
  Lines read;
  for (const std::string& line : test::OutputLines(result.Output)) {
    // Everything before the first "|" is the case name. The commas and blanks in the names do no
    // harm.
    const std::string name = line.substr(0, line.find('|'));
    bool plain = false;
    for (const std::string& c : plainCases) plain = plain || c == name;
    // A message made plain text: no HTML part is left, the header says so.
    if (plain) {
      // The content types are part of the line, so an HTML part left anywhere in the message would
      // be found.
      EXPECT_EQ(line.find("text/html"), std::string::npos) << line;
      // "True" stands in the field for the mark of a converted mail, which reads "-" in the other
      // rows, and the character set check follows it directly.
      EXPECT_NE(line.find("|True|ascii|"), std::string::npos) << line;
      // The first "|0|" has to begin right behind the case name, which makes it the defect count.
      // For "made plain" that is position 10; a count of 1 would move the match further on or lose
      // it.
      EXPECT_EQ(line.find("|0|"), name.size()) << line;
      continue;
    }
    read.push_back(line);
  }
  // For the other rows, a line too many, too few or out of order fails as well as a wrong field.
  EXPECT_EQ(read, expected);
}

// ---------------------------------------------------------------------------
// Through the rule engine

// Rules from a rules file perform the bound classes: an action that is not
// repeatable acts once per message, its explanation becomes the rule's
// "Explanation" row, an invalid one is not performed, and none consumes, so
// every rule's table is written.
TEST_F(EditingActionsTable, RulesFromTheRulesFilePerformTheActions) {
  // Four rules, one test that always holds and three actions. The first two rules share one
  // action, whose section does not mention repeating and which therefore counts as not repeatable.
  // The third rule has an action with a blank in its tag name, which Validate refuses. The fourth
  // comes last to show that neither the skipped rule nor the refused one stops the run.
  const std::string file =
      "[RuleList]\r\nRule0=Rule-Tag\r\nRule1=Rule-Tag again\r\nRule2=Rule-Bad tag\r\n"
      "Rule3=Rule-Mark\r\n"
      "[Rule-Tag]\r\nTest=Always\r\nAction=Subject tag\r\n"
      "[Rule-Tag again]\r\nTest=Always\r\nAction=Subject tag\r\n"
      "[Rule-Bad tag]\r\nTest=Always\r\nAction=Bad tag\r\n"
      "[Rule-Mark]\r\nTest=Always\r\nAction=Mark\r\n"
      "[TestList]\r\nTest0=Test-Always\r\n"
      "[Test-Always]\r\nClassName=TScriptedTest\r\nUniqueId=Ab1Cd\r\nDefaultAnswer=1\r\n"
      "[ActionList]\r\nAction0=Action-Subject tag\r\nAction1=Action-Bad "
      "tag\r\nAction2=Action-Mark\r\n"
      "[Action-Subject tag]\r\nClassName=TModifySubjectLineAction\r\nValue=[SPAM]\r\n"
      "[Action-Bad tag]\r\nClassName=TModifyTagAction\r\nTagToModify=X Bad\r\nValue=1\r\n"
      "[Action-Mark]\r\nClassName=TModifyTagAction\r\nTagToModify=X-Marked\r\nValue=yes\r\n"
      "Append=0\r\n";
  TQuorIniFile ini("");
  ini.LoadFromStream(file);
  // One call reads the rules, tests and actions from the same file, and the rules find their test
  // and action by the names given there.
  Rules().LoadFromIni(ini, "Global");
  TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
  // The subject is an encoded word, so the action has to decode it before putting its text in
  // front.
  ASSERT_TRUE(
      msg->SetText("From: a@example.org\r\nSubject: =?UTF-8?B?w6l0w6k=?=\r\n\r\nBody.\r\n"));
  ASSERT_TRUE(msg->SaveToFile());
  // False because none of the actions consumes the message. A true answer would mean that the
  // message was taken out of further processing.
  EXPECT_FALSE(Rules().ApplyRules(*msg, Rt_ReceiveAfterProcessing, nullptr));

  std::string subject, marked, bad;
  std::string rows;
  {
    // The header and the rule table belong to the message, so they are read under its lock and
    // copied into local strings. The comparisons then work on the copies after the lock is
    // released.
    TCriticalSectionGuard guard(msg->MessageLock());
    msg->GetHeader()->GetSubject(subject);
    msg->GetHeader()->GetValue("X-Marked", marked);
    // GetValue answering false shows that the refused action left no field of that name behind.
    EXPECT_FALSE(msg->GetHeader()->GetValue("X Bad", bad));
    rows = msg->RuleInfo().Text();
  }
  // Tagged once although two rules with this action matched. A second application would give
  // "[SPAM][SPAM]" in front.
  EXPECT_EQ(subject, "[SPAM]\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(marked, "yes");
  // The explanation reaches the rule's table as a row of its own, keeping the line's "<br>" and
  // the quotation marks.
  EXPECT_NE(rows.find("<tr><td>&nbsp;</td><td>Explanation</td><td><br>Added \"[SPAM]\" to the "
                      "begining of the subject line</td></tr>"),
            std::string::npos)
      << rows;
  // The second rule does not pass silently: its table gives the reason and names the action.
  EXPECT_NE(rows.find("Rule not applied because the action Subject tag was already applied to "
                      "this e-mail and it was not flagged as a repeatable action."),
            std::string::npos);
  // The reason from Validate reaches the table of the rule whose action was refused.
  EXPECT_NE(rows.find("tag to modify is not a valid header name"), std::string::npos);
  // Shows that the fourth rule was reached and that its explanation was recorded as well.
  EXPECT_NE(rows.find("<td><br>Created a new tag \"X-Marked\" with the value \"yes\"</td>"),
            std::string::npos);
}

}  // namespace
}  // namespace halvorn
