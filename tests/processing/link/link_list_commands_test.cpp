// The list, phrase, mailing-list and file-extension commands of the link
// server, driven by Python's http.client: the pages byte for byte as the
// program's pages read, and what each command changed in the lists.
#include "processing/link/link_list_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/text/list_helpers.h"
#include "lists/file_extensions.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/mailing_list.h"
#include "processing/action_list.h"
#include "processing/link/link_command_support.h"
#include "processing/processing_test_support.h"
#include "processing/protection_action.h"
#include "processing/security_tests.h"

namespace halvorn {
namespace {

using test::LinkPath;

// The tests send link commands to a running link server and check both the page that comes back,
// often byte for byte, and the state of the lists, table or protection action afterwards. The
// fixture makes its own phrase and mailing lists the global ones for each test, so the commands
// change objects the test holds pointers to. Expected pages are put together from PageStart, Join
// and LocalLink, whose links must match to the character. Most tests walk a table of rows; in some
// the lists are reset for each row, in others a row starts from what the one before it left.
constexpr const char* kStart =
    "<p><font face=\"Arial\">\r\n<center><img SRC=\"%LOGO%\"></center>\r\n<hr WIDTH=\"100%\">";

// Puts the logo link in place of the six characters of %LOGO%. The link is asked of LocalLink at
// each call, so the expected page carries the link the running program would make and not a fixed
// text.
std::string PageStart() {
  std::string start = kStart;
  const std::string logo = LocalLink("Image", {{"Name", "Quor.jpg"}});
  start.replace(start.find("%LOGO%"), 6, logo);
  return start;
}

// Joins with CRLF between the lines and none at the end. An empty line in the middle is kept as a
// blank line, but empty lines at the front vanish, because the separator is added only once there
// is text: {"", "a"} gives "a".
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\r\n") + line;
  return text;
}

// Holds one list for each case the commands tell apart: address or phrase list, and global, the
// asking user's or another user's. Tests change the lists through links and read them back through
// the pointers kept here.
class LinkListCommands : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Http.Active);
    // The old global list is fetched before the test's own takes its place; in the other order
    // TearDown would have nothing to go back to.
    OldLists = GlobalPhrasesList();
    SetGlobalPhrasesList(Lists);
    Approved = AddList("Approved Senders", pltEmailAddress, "Global");
    Mine = AddList("Mine", pltEmailAddress, "u1");
    // No pointer is kept, as no test changes this list. It is there so that a choice page for u1
    // has an address list of another user to leave out.
    AddList("Theirs", pltEmailAddress, "u2");
    Words = AddList("Words", pltStrings, "Global");
    Private = AddList("Private Words", pltStrings, "u2");
    OldMailing = GlobalMailingListList();
    SetGlobalMailingListList(Mailing);
  }
  void TearDown() override {
    SetGlobalPhrasesList(OldLists);
    SetGlobalMailingListList(OldMailing);
    // Actions is set only by UseProtectionAction. Without this check, a test that never called it
    // would replace the global action list with a null pointer.
    if (Actions) SetGlobalActionList(OldActions);
  }
  // A protection action of its own in an action list of the test's, every
  // test of it on.
  std::shared_ptr<TQuorvantisAction> UseProtectionAction() {
    // Call this at most once in a test: a second call would save the test's own list as the old
    // one, and TearDown would put that back.
    OldActions = GlobalActionList();
    Actions = std::make_shared<TActionList>();
    SetGlobalActionList(Actions);
    auto action = std::make_shared<TQuorvantisAction>();
    // The name is in lower case on purpose. The server's page speaks of "Quorvantis Action", so a
    // successful toggle also shows that the action is found whatever the case of its name.
    action->SetName("quorvantis action");
    // The level equals the number of tests, which turns them all on; the ToggleTest rows rely on
    // tests 7 and 24 starting that way.
    action->SetSecurityLevel(kSecurityTestCount);
    Actions->Add(action);
    return action;
  }
  // Name, type and owner are set before the list joins Lists, so the global list never holds a
  // half-described one. The returned pointer shares the object that the link commands change.
  std::shared_ptr<TPhrases> AddList(const std::string& name, std::uint8_t type,
                                    const std::string& owner) {
    auto list = std::make_shared<TPhrases>();
    list->SetName(name);
    list->SetListType(type);
    list->SetOwner(owner);
    Lists->Add(list);
    return list;
  }

  test::LinkCommandServer Http;
  std::shared_ptr<TPhrasesList> Lists = std::make_shared<TPhrasesList>();
  std::shared_ptr<TPhrasesList> OldLists;
  std::shared_ptr<TMailingListList> Mailing = std::make_shared<TMailingListList>();
  std::shared_ptr<TMailingListList> OldMailing;
  std::shared_ptr<TPhrases> Approved, Mine, Words, Private;
  std::shared_ptr<TActionList> Actions, OldActions;
};

// The choice page offers the address lists of the user and the global ones
// (not another user's, not phrase lists); addresses are shown escaped and
// linked in lower case.
TEST_F(LinkListCommands, AddAddrToListOffersTheUsersAddressLists) {
  // Two addresses in comma text. The second is quoted and contains markup, so one request covers
  // both lower-casing and escaping.
  const test::LinkReply reply = Http.Get(
      LinkPath("AddAddrToList", {{"UserId", "u1"}, {"Addresses", "Bob@Example.com,\"<b>x@y\""}}));
  ASSERT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Title(), "Add Address to a List");
  // Builds one expected line. The shown address is passed in already escaped, while the link takes
  // the raw lower-case address as comma text. The pairs must stay in this order, since the href is
  // compared as text.
  const auto line = [](const std::string& shown, const std::string& address,
                       const std::string& list) {
    return "  To add <i>" + shown + "</i> to list \"" + list + "\" click <a href=\"" +
           LocalLink("ListAddress", {{"UserId", "u1"},
                                     {"Addresses", TextToCommaText(address)},
                                     {"ListName", list}}) +
           "\">here</a><br><br>";
  };
  // For each address the lists come in the order SetUp added them, the global one before the
  // user's. Theirs, Words and Private Words must not appear, and comparing the whole body proves
  // it.
  EXPECT_EQ(reply.PageBody(),
            Join({PageStart(),
                  "<b>Click on one of the links below to add the sender of the message to a "
                  "list.</b>",
                  "<br><br>", line("Bob@Example.com", "bob@example.com", "Approved Senders"),
                  line("Bob@Example.com", "bob@example.com", "Mine"), "<br><br>",
                  line("&lt;b&gt;x@y", "<b>x@y", "Approved Senders"),
                  line("&lt;b&gt;x@y", "<b>x@y", "Mine"), "<br><br>", "</font></p>"}));
}

// What ListAddress writes and what the lists hold afterwards.
TEST_F(LinkListCommands, ListAddressAddsAndRemoves) {
  struct Row {
    const char* Addresses;
    const char* ListName;
    const char* RemoveListName;
    std::vector<std::string> Lines;  // after the page start
    std::vector<std::string> Approved, Mine;  // the lists' entries afterwards
  } rows[] = {
      {"Bob@Example.COM", "Approved Senders", "",
       {"Address \"bob@example.com\" has been sucessfully added to the list \"Approved "
        "Senders\". <br>"},
       {"bob@example.com"}, {"old@example.com"}},
      {"a@x.com,A@X.com", "approved senders", "",
       {"Asked to add the address \"a@x.com\" twice. <br>",
        "Address \"a@x.com\" has been sucessfully added to the list \"approved senders\". <br>"},
       {"a@x.com"}, {"old@example.com"}},
      {"old@example.com", "Mine", "",
       {"Address \"old@example.com\" is already present in the list \"Mine\". <br>"},
       {}, {"old@example.com"}},
      // The undo link of an automatic change carries only the list it undoes.
      {"OLD@example.com,new@example.com", "", "Mine",
       {"Address \"old@example.com\" has been removed from the list \"Mine\". <br>",
        "Address \"new@example.com\" is no longer in the list \"Mine\". <br>"},
       {}, {}},
      {"old@example.com", "Approved Senders", "Mine",
       {"Address \"old@example.com\" has been sucessfully added to the list \"Approved "
        "Senders\". <br>",
        "Address \"old@example.com\" has been removed from the list \"Mine\". <br>"},
       {"old@example.com"}, {}},
      {"a&b@c.d", "Approved Senders", "",
       {"Address \"a&amp;b@c.d\" has been sucessfully added to the list \"Approved "
        "Senders\". <br>"},
       {"a&b@c.d"}, {"old@example.com"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Addresses);
    // Every row starts from the same state, Approved empty and Mine holding one address, so rows
    // can be added or reordered freely.
    Approved->Clear();
    Mine->Clear();
    Mine->Add("old@example.com");
    const test::LinkReply reply = Http.Get(LinkPath(
        "ListAddress", {{"UserId", "u1"}, {"Addresses", row.Addresses},
                        {"ListName", row.ListName}, {"RemoveListName", row.RemoveListName}}));
    EXPECT_EQ(reply.Title(), "Add Address to List");
    std::vector<std::string> lines = {PageStart()};
    lines.insert(lines.end(), row.Lines.begin(), row.Lines.end());
    lines.push_back("</font></p>");
    EXPECT_EQ(reply.PageBody(), Join(lines));
    // Whole contents are compared, so an extra, doubled or differently cased entry fails as well
    // as a missing one.
    EXPECT_EQ(Approved->EntryTexts().ToVector(), row.Approved);
    EXPECT_EQ(Mine->EntryTexts().ToVector(), row.Mine);
  }
}

// A list name that names no list is not found, and the page names it;
// nothing changes, not even in the other list the link names (a move half
// done would leave the entry in neither). No list named at all is a bad
// request.
TEST_F(LinkListCommands, ListNamesThatNameNoListChangeNothing) {
  // Stops right after the opening quote. Each row adds the name as the page must show it, which
  // for <b>Gone is the escaped form.
  const std::string notFound = "<p><font face=\"Arial\"><b>List Not Found</b> - Sorry, the list \"";
  const std::string noList =
      "<p><font face=\"Arial\"><b>No List Specified</b> - Sorry, no list to add to or remove "
      "from was supplied.</font></p>";
  // The rows naming two lists matter most. With "No Such List" and "Mine" a removal done first
  // would lose the address; with "Approved Senders" and "Nor This" an addition done first would
  // leave a stray entry. Both names therefore have to be resolved before either list is touched.
  struct Row {
    const char* Command;
    const char* ListName;
    const char* RemoveListName;
    int Status;
    std::string Body;
  } rows[] = {
      {"ListAddress", "No Such List", "", 404, notFound + "No Such List\" does not exist.</font></p>"},
      {"ListAddress", "", "Nor This", 404, notFound + "Nor This\" does not exist.</font></p>"},
      {"ListAddress", "No Such List", "Mine", 404,
       notFound + "No Such List\" does not exist.</font></p>"},
      {"ListAddress", "Approved Senders", "Nor This", 404,
       notFound + "Nor This\" does not exist.</font></p>"},
      {"ListAddress", "<b>Gone", "", 404, notFound + "&lt;b&gt;Gone\" does not exist.</font></p>"},
      {"ListAddress", "", "", 400, noList},
      {"AddPhrase", "No Such List", "", 404, notFound + "No Such List\" does not exist.</font></p>"},
      {"AddPhrase", "", "Nor This", 404, notFound + "Nor This\" does not exist.</font></p>"},
      {"AddPhrase", "Words", "Nor This", 404, notFound + "Nor This\" does not exist.</font></p>"},
      {"AddPhrase", "No Such List", "Words", 404,
       notFound + "No Such List\" does not exist.</font></p>"},
      {"AddPhrase", "", "", 400, noList},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Command) + " " + row.ListName + " / " + row.RemoveListName);
    Approved->Clear();
    Mine->Clear();
    Mine->Add("old@example.com");
    Words->Clear();
    Words->Add("old phrase");
    // The two commands take their value under different names. The value sent is one that Mine or
    // Words already holds, so a removal that went ahead in spite of the bad name would show in the
    // checks below.
    const bool address = std::string(row.Command) == "ListAddress";
    const test::LinkReply reply = Http.Get(LinkPath(
        row.Command, {{"UserId", "u1"},
                      {address ? "Addresses" : "Phrase", address ? "old@example.com" : "old phrase"},
                      {"ListName", row.ListName},
                      {"RemoveListName", row.RemoveListName}}));
    EXPECT_EQ(reply.Status, row.Status);
    // Failure pages of the phrase commands write "phrase" with a small letter; the success page of
    // AddPhrase writes "Phrase".
    EXPECT_EQ(reply.Title(), address ? "Add Address to List" : "Add phrase to List");
    EXPECT_EQ(reply.PageBody(), row.Body);
    EXPECT_EQ(Approved->Count(), 0);
    EXPECT_EQ(Mine->EntryTexts().ToVector(), std::vector<std::string>{"old@example.com"});
    EXPECT_EQ(Words->EntryTexts().ToVector(), std::vector<std::string>{"old phrase"});
  }
}

// A value that is absent and one that is empty get the same refusal: the first request has no
// Addresses at all, the second an empty one. The missing value is reported even when the link
// names a list.
TEST_F(LinkListCommands, MissingAddressesAndPhrases) {
  const std::vector<test::LinkReply> replies =
      Http.Fetch({{LinkPath("AddAddrToList", {{"UserId", "u1"}})},
                  {LinkPath("ListAddress", {{"ListName", "Mine"}, {"Addresses", ""}})},
                  {LinkPath("AddPhraseToSomeList", {{"UserId", "u1"}})},
                  {LinkPath("AddPhrase", {{"ListName", "Words"}})}});
  for (const test::LinkReply& reply : replies) EXPECT_EQ(reply.Status, 400);
  // Replies come back in the order of the requests, so the first two belong to the address
  // commands and the last two to the phrase commands.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(replies[i].Title(), "Add Address to List");
    EXPECT_EQ(replies[i].PageBody(),
              "<p><font face=\"Arial\"><b>No Address Specified</b> - Sorry, no address was to "
              "add was supplied.</font></p>");
  }
  for (int i = 2; i < 4; ++i) {
    EXPECT_EQ(replies[i].Title(), "Add phrase to List");
    EXPECT_EQ(replies[i].PageBody(),
              "<p><font face=\"Arial\"><b>No Phrase Specified</b> - Sorry, no phrase was to add "
              "was supplied.</font></p>");
  }
  // SetUp leaves both lists empty, so a count of zero shows that no empty entry was stored.
  EXPECT_EQ(Mine->Count(), 0);
  EXPECT_EQ(Words->Count(), 0);
}

// The choice page is asked for u2, who owns Private Words, so that list is offered next to the
// global Words. The address lists are not offered, though one of them is global and another
// belongs to u2.
TEST_F(LinkListCommands, PhraseChoiceAndAdd) {
  const test::LinkReply choice =
      Http.Get(LinkPath("AddPhraseToSomeList", {{"UserId", "u2"}, {"Phrase", "cheap <pills>"}}));
  EXPECT_EQ(choice.Title(), "Add Phrase to a List");
  // The link carries the phrase as typed; only the visible text of the page is escaped.
  const auto line = [](const std::string& list) {
    return "  To add to list \"" + list + "\" click <a href=\"" +
           LocalLink("AddPhrase",
                     {{"UserId", "u2"}, {"Phrase", "cheap <pills>"}, {"ListName", list}}) +
           "\">here</a><br><br>";
  };
  EXPECT_EQ(choice.PageBody(),
            Join({PageStart(),
                  "<b>Click on one of the links below to add \"<i>cheap &lt;pills&gt;</i>\" to a "
                  "list.</b>",
                  "<br><br>", line("Words"), line("Private Words"), "</font></p>"}));

  // Body does double duty: a text that begins with <p> is a refusal and stands for the whole page,
  // anything else is the part between the page's start and end.
  struct Row {
    const char* User;
    const char* List;
    const char* Remove;
    std::string Body;  // after the page start, or the whole body when it has no start
    std::vector<std::string> Words;
  } rows[] = {
      {"u1", "Words", "",
       "Phrase \"cheap &lt;pills&gt;\" has been sucessfully added to the list \"Words\". <br>",
       {"cheap <pills>"}},
      {"u1", "Words", "",
       "Phrase \"cheap &lt;pills&gt;\" is already present in the list \"Words\". <br>",
       {"cheap <pills>"}},
      {"u1", "Private Words", "",
       "<p><font face=\"Arial\"><b>List Not Found</b> - Sorry, the list \"Private Words\" belongs "
       "to \"u2\" not \"u1\".</font></p>",
       {"cheap <pills>"}},
      {"u2", "Private Words", "Words",
       "Phrase \"cheap &lt;pills&gt;\" has been sucessfully added to the list \"Private "
       "Words\". <br>\r\nPhrase \"cheap &lt;pills&gt;\" has been removed from the list "
       "\"Words\". <br>",
       {}},
      {"u2", "", "Words", "", {}},
  };
  // The rows build on each other and must keep their order. The first stores the phrase, the
  // second finds it present, the third is refused because u1 does not own the list, and the fourth
  // moves it from Words to Private Words. The fifth asks to remove it from Words, where it no
  // longer is, and the page then says nothing, unlike ListAddress, which reports an address that
  // is already gone.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.User) + " " + row.List);
    const test::LinkReply reply =
        Http.Get(LinkPath("AddPhrase", {{"UserId", row.User}, {"Phrase", "cheap <pills>"},
                                        {"ListName", row.List}, {"RemoveListName", row.Remove}}));
    // The refusal's title differs from the page's in one letter's case.
    const bool refused = row.Body.rfind("<p>", 0) == 0;
    EXPECT_EQ(reply.Status, refused ? 403 : 200);
    EXPECT_EQ(reply.Title(), refused ? "Add phrase to List" : "Add Phrase to List");
    // With an empty Body the middle line is left out altogether; passing it to Join as an empty
    // string would put a blank line into the expected page.
    if (refused)
      EXPECT_EQ(reply.PageBody(), row.Body);
    else
      EXPECT_EQ(reply.PageBody(),
                Join(row.Body.empty() ? std::vector<std::string>{PageStart(), "</font></p>"}
                                      : std::vector<std::string>{PageStart(), row.Body,
                                                                 "</font></p>"}));
    // Words is checked after every row, so the refused row also proves that its contents stayed as
    // they were.
    EXPECT_EQ(Words->EntryTexts().ToVector(), row.Words);
  }
}

// The mailing-list page for each wanted state and unsubscribe header; the
// state stored; an address of another scheme shown as text only.
TEST_F(LinkListCommands, SetMailList) {
  auto list = std::make_shared<TMailingList>();
  list->UserSuppliedName = "Fish <Fans>";
  Mailing->Add(list);
  const std::string id = std::to_string(list->UniqueId);
  // The end of the closing sentence, whose href the texts below leave open. The link asks for the
  // opposite state, so a page for an unwanted list ends with closing("y") and a page for a wanted
  // one with closing("n").
  const auto closing = [&](const char* subscribe) {
    return LocalLink("SetMailList", {{"UserId", "u1"}, {"ListId", id}, {"Subscribe", subscribe}}) +
           "\">here</a>\r\n";
  };
  // This page has a start of its own, with line breaks in other places than PageStart, so the two
  // cannot be swapped.
  const std::string head =
      "<br><center><img SRC=\"" + LocalLink("Image", {{"Name", "Quor.jpg"}}) +
      "\"></center>\r\n<br><hr WIDTH=\"100%\">\r\n";
  const std::string unwanted =
      "<br>Halvorn has now flagged the mailing list <i>Fish &lt;Fans&gt;</i> as being one that "
      "you would <b>not</b> like to continue to receive e-mail from.\r\n";
  // The warning speaks of "the link above", so it is expected only where the list gave an
  // unsubscribe address. The row with an empty header goes straight from the unwanted text to the
  // offer to change back.
  const std::string note =
      "<br>\r\n<br><b>NOTE:</b>\r\n<br>If you have <b>not</b> knowingly signed up for this mailing "
      "list you should <b>not</b> click on the link above.\r\n<br>By doing so you will confirm to "
      "the list manager that you're e-mail address is valid.  As a result you will probably get "
      "more unwanted e-mail from them and whoever they sell your address to.\r\n";
  const std::string changeToWanted =
      "<br>\r\n<br>If you have changed your mind and would like to continue to get e-mail from "
      "this mailing list (Fish &lt;Fans&gt;) click <a href=\"";
  const std::string wanted =
      "<br>Halvorn has now flagged the mailing list <i>Fish &lt;Fans&gt;</i> as being one that "
      "you would like to continue to receive e-mail from.\r\n<br>By whitelisting this mailing "
      "list you ensure that Halvorn does not treat it as spam, regardless of any other spam "
      "indicators.\r\n<br>\r\n<br>If you have changed your mind and would like to block this "
      "mailing list (Fish &lt;Fans&gt;) click <a href=\"";
  // Both "n" and "no" mean unwanted, while "y" and an empty value mean wanted. For a wanted list
  // the page leaves out the unsubscribe address, even though the header has one.
  struct Row {
    const char* Subscribe;
    const char* Unsubscribe;
    std::string Body;
    TTrite State;
  } rows[] = {
      {"n", "<mailto:off@fish.example>",
       head + unwanted +
           "<br>The mailing list administrator has provided a mail link to use to remove "
           "yourself from the list.\r\n<br>You can unsubscribe via e-mail by clicking here: <a "
           "href=\"mailto:off@fish.example\">mailto:off@fish.example</a>\r\n" +
           note + changeToWanted + closing("y"),
       kTriteNo},
      {"no", "<http://fish.example/off?a=1&b=2>, <mailto:off@fish.example>",
       head + unwanted +
           "<br>The mailing list administrator has provided two ways to remove yourself from the "
           "list.\r\n<br>You can do it via their web site at <a "
           "href=\"http://fish.example/off?a=1&amp;b=2\">http://fish.example/off?a=1&amp;b=2</a>"
           "\r\n<br><b>or</b>\r\n<br>You can do it via e-mail by clicking here: <a "
           "href=\"mailto:off@fish.example\">mailto:off@fish.example</a>\r\n" +
           note + changeToWanted + closing("y"),
       kTriteNo},
      // Script in the server's origin could read the key: never a link.
      {"n", "<HTTPx:alert(1)>, <mailto:\"><script>x</script>>",
       head + unwanted +
           "<br>The mailing list administrator has provided two ways to remove yourself from the "
           "list.\r\n<br>You can do it via their web site at HTTPx:alert(1)\r\n<br><b>or</b>\r\n"
           "<br>You can do it via e-mail by clicking here: <a "
           "href=\"mailto:&quot;\">mailto:&quot;</a>\r\n" +
           note + changeToWanted + closing("y"),
       kTriteNo},
      {"n", "", head + unwanted + changeToWanted + closing("y"), kTriteNo},
      {"y", "<mailto:off@fish.example>", head + wanted + closing("n"), kTriteYes},
      {"", "<mailto:off@fish.example>", head + wanted + closing("n"), kTriteYes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Subscribe) + " " + row.Unsubscribe);
    // The header is replaced for each row while the list stays the same object. In the row with
    // script, the mail address ends at its first closing bracket, so mailto:" is left of it, and
    // the quote is escaped in both the href and the text.
    list->List_Unsubscribe = row.Unsubscribe;
    // Back to unknown before each request, so the state found afterwards was set by this row and
    // is not left over from the one before.
    list->SetSubscribed(kTriteUnknown);
    const test::LinkReply reply = Http.Get(LinkPath(
        "SetMailList", {{"UserId", "u1"}, {"ListId", id}, {"Subscribe", row.Subscribe}}));
    EXPECT_EQ(reply.Title(), "Mailing List Successfully Updated");
    EXPECT_EQ(reply.PageBody(), row.Body);
    EXPECT_EQ(list->Subscribed(), row.State);
  }
  // Ids that must find nothing: empty, zero, not a number, one past the 32-bit range and a plain
  // unknown one. 4294967296 cut to 32 bits would become 0, so it checks that a number too large is
  // not wrapped into another id.
  for (const char* listId : {"", "0", "x", "4294967296", "12"}) {
    SCOPED_TRACE(listId);
    // The list gets its id at run time and might happen to be 12; that entry would then be a valid
    // id and is passed over.
    if (std::string(listId) == std::to_string(list->UniqueId)) continue;
    const test::LinkReply reply =
        Http.Get(LinkPath("SetMailList", {{"ListId", listId}, {"Subscribe", "n"}}));
    EXPECT_EQ(reply.Status, 404);
    EXPECT_EQ(reply.Title(), "Mailing list not found");
    EXPECT_EQ(reply.PageBody(),
              "<p><font face=\"Arial\"><b>Error</b> - Sorry, the specified mailing list no longer "
              "exists.</font></p>");
  }
}

// "ToggleTest": the switch of the protection action it names, the page
// with the link that turns it back (followed, it does); a test no one has,
// or no protection action to hold it, is not found and changes nothing.
TEST_F(LinkListCommands, ToggleTest) {
  const std::shared_ptr<TQuorvantisAction> action = UseProtectionAction();
  // A copy of all the settings, so the later comparisons also notice a switch that no row names.
  const TProtectionSettings before = action->Settings();
  const std::string webBugsOff =
      "Halvorn will no longer protect you against web bugs inserted in e-mail that has not been "
      "whitelisted.<br><br><b>Note:</b><br>Web Bugs are HTML (web) references to external objects "
      "such as images.<br>There are several tricks that can be used to collect information about "
      "you using web bugs by simply viewing an e-mail.<br>This information can range from finding "
      "your IP address, to confirming the validity of your e-mail address to placing cookies on "
      "your computer to track your internet activity.<br>";
  // The three flags are the state after the row, and the rows carry over. WebBugs goes off and on
  // again, test 7 goes off, test 24 goes off, and test 7 comes back, so after the last row test 24
  // alone is still off.
  struct Row {
    const char* Test;
    const char* Value;
    std::string Text;  // before the link line
    bool WebBugs, Test7, Test24;  // afterwards
  } rows[] = {
      {"WebBugs", "0", webBugsOff, false, true, true},
      {"WebBugs", "1",
       "Halvorn will now protect you against web bugs inserted in e-mail that has not been "
       "whitelisted.",
       true, true, true},
      {"7", "0", "Halvorn will no longer check if " + SecurityTestDescription(7), true, false, true},
      {"24", "x", "Halvorn will no longer check if " + SecurityTestDescription(24), true, false,
       false},
      {"7", "1", "Halvorn will now check if " + SecurityTestDescription(7), true, true, false},
  };
  std::string lastHref;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Test) + " " + row.Value);
    // Only "1" turns a test on. The row for test 24 sends "x", which counts as off.
    const bool enabled = std::string(row.Value) == "1";
    const test::LinkReply reply = Http.Get(
        LinkPath("ToggleTest", {{"UserId", "u1"}, {"Test", row.Test}, {"Value", row.Value}}));
    EXPECT_EQ(reply.Title(), enabled ? "Quorvantis test enabled." : "Quorvantis test disabled.");
    const std::string body = reply.PageBody();
    // The page writes the href without quotes, so the link runs from behind the eight characters
    // of <a href= to the bracket before " here".
    const std::size_t at = body.find("<a href="), end = body.rfind("> here</a>.");
    // Stops here when either mark is missing; the positions are used in substr next, and
    // arithmetic on npos would cut out nonsense.
    ASSERT_NE(at, std::string::npos) << body;
    ASSERT_NE(end, std::string::npos) << body;
    const std::string href = body.substr(at + 8, end - at - 8);
    EXPECT_EQ(body, row.Text + "<br><br> To <b>" + (enabled ? "disable" : "re-enable") +
                        "</b> this test click <a href=" + href + "> here</a>.");
    // The link is taken apart instead of being compared as text: it must point at the local link
    // host, name the same command, carry a valid signature and keep the user and the test, with
    // Value reversed.
    TQuorUrl back;
    back.SetUrl(href);
    EXPECT_TRUE(back.IsLocalLinkHost());
    EXPECT_EQ(back.Document, "ToggleTest");
    EXPECT_TRUE(LinkSignatureValid("ToggleTest", back)) << href;
    EXPECT_EQ(back.Values("UserId"), "u1");
    EXPECT_EQ(back.Values("Test"), row.Test);
    EXPECT_EQ(back.Values("Value"), enabled ? "0" : "1");
    EXPECT_EQ(action->WebBugs(), row.WebBugs);
    EXPECT_EQ(action->SecurityTest(7), row.Test7);
    EXPECT_EQ(action->SecurityTest(24), row.Test24);
    // Kept for following after the loop. Http.Get takes a path, so the relative form is stored and
    // not the whole address.
    if (std::string(row.Test) == "24") lastHref = back.GetRelativeUrl();
  }
  // The re-enable link of test 24, followed: every setting as it was.
  EXPECT_EQ(Http.Get(lastHref).Title(), "Quorvantis test enabled.");
  // Holds because test 24 was the one setting the rows had left changed. The checks below compare
  // against the same copy.
  EXPECT_TRUE(action->Settings() == before);

  // Names no test has: not found, nothing switched.
  struct Unknown {
    const char* Test;
    const char* Value;
    const char* Shown;
  } unknown[] = {
      {"25", "0", "25"}, {"0", "1", "0"}, {"webbugs", "0", "webbugs"}, {"7x", "0", "7x"},
      {"", "", ""},      {"<b>1", "1", "&lt;b&gt;1"},
  };
  // The number must be in range and stand alone: 24 works above, but 25 and 0 do not, and 7x is
  // not read as 7. WebBugs has to match in case, and the name is escaped where the page shows it.
  for (const Unknown& row : unknown) {
    SCOPED_TRACE(row.Test);
    const test::LinkReply reply =
        Http.Get(LinkPath("ToggleTest", {{"Test", row.Test}, {"Value", row.Value}}));
    EXPECT_EQ(reply.Status, 404);
    EXPECT_EQ(reply.Title(), "Test not found");
    EXPECT_EQ(reply.PageBody(), std::string("<p><font face=\"Arial\"><b>Test Not Found</b> - "
                                            "Sorry, no test \"") +
                                    row.Shown + "\" exists.</font></p>");
    EXPECT_TRUE(action->Settings() == before);
  }

  // Without the action, or with a user's action of that name and another
  // class, there is nothing to switch: not found either.
  Actions->Remove(action.get());
  // Sends the same request in both situations: first with no action in the list, then with one
  // that has the right name but the wrong class. WebBugs is a valid test name, so the missing
  // action is the only reason for the 404.
  const auto notFound = [&] {
    const test::LinkReply reply =
        Http.Get(LinkPath("ToggleTest", {{"Test", "WebBugs"}, {"Value", "0"}}));
    EXPECT_EQ(reply.Status, 404);
    EXPECT_EQ(reply.Title(), "Test not found");
    EXPECT_EQ(reply.PageBody(),
              "<p><font face=\"Arial\"><b>Test Not Found</b> - Sorry, there is no protection "
              "action \"Quorvantis Action\" to hold the test.</font></p>");
  };
  notFound();
  test::TTestActionBindings bindings;
  TActionRef other = CreateActionFromClassName(test::TTagAction::kClassName);
  ASSERT_NE(other, nullptr);
  // A look-up by name alone would find this action; the 404 that follows shows that the class is
  // checked too.
  other->SetName("Quorvantis Action");
  Actions->Add(other);
  notFound();
  // The action has left the list but lives on through this test's pointer. Its switch still being
  // on shows that neither request reached it.
  EXPECT_TRUE(action->WebBugs());
}

TEST_F(LinkListCommands, ModifyFileExt) {
  // Sent before the server is given a table. The status is 500 although the text of the page says
  // 400, and both are checked as they are.
  const std::vector<std::pair<std::string, std::string>> missingTable = {
      {"FileExt", "exe"}, {"NewRisk", "0"}};
  const test::LinkReply noTable = Http.Get(LinkPath("ModifyFileExt", missingTable));
  EXPECT_EQ(noTable.Status, 500);
  EXPECT_EQ(noTable.PageBody(),
            "<p><font face=\"Arial\"><b>400 Error</b> - Sorry, could not find file extension "
            "list.</font></p>");
  auto table = std::make_shared<TFileExtensionList>();
  // In a row of the table, field 1 is the extension and field 3 its risk, so exe starts at 3 and
  // zip at 1.
  table->SetText("1=EXE,3=3\r\n1=ZIP,3=1\r\n");
  table->LoadBuiltIn();
  Http.Server.FileExtensions = table;
  // A null Body means that only status and title are checked. Valid risks run from 0 to 3: -1 and
  // 4 are refused just like the letter x. On the page 0 reads "low", 2 "high" and 3 "very high".
  struct Row {
    const char* Ext;
    const char* NewRisk;
    const char* OrigRisk;
    const char* Title;
    const char* Body;
  } rows[] = {
      {"", "1", "2", "Bad File Extension Error",
       "<p><font face=\"Arial\"><b>400 Error</b> - Sorry, the requested URL was malformed.<br>File "
       "extension was missing.</font></p>"},
      {"exe", "x", "3", "Bad File Extension Risk Error",
       "<p><font face=\"Arial\"><b>400 Error</b> - Sorry, the requested URL was malformed.<br>New "
       "risk level was invalid.</font></p>"},
      {"exe", "-1", "3", "Bad File Extension Risk Error", nullptr},
      {"exe", "4", "3", "Bad File Extension Risk Error", nullptr},
      {"exe", "0", "3", "Risk updated",
       "<p><font face=\"Arial\"> - The risk associated with file extension \"exe\" has been "
       "updated from very high to low.</font></p>"},
      {"<abc>", "2", "", "Risk updated",
       "<p><font face=\"Arial\"> - The risk associated with file extension \"&lt;abc&gt;\" has "
       "been updated from unknown to high.</font></p>"},
  };
  // The refused rows for exe come before the one that succeeds, and all rows work on the same
  // table, so its state is checked once at the end.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Ext) + " " + row.NewRisk);
    const test::LinkReply reply = Http.Get(LinkPath(
        "ModifyFileExt",
        {{"FileExt", row.Ext}, {"NewRisk", row.NewRisk}, {"OrigRisk", row.OrigRisk}}));
    EXPECT_EQ(reply.Status, std::string(row.Title) == "Risk updated" ? 200 : 400);
    EXPECT_EQ(reply.Title(), row.Title);
    if (row.Body) {
      EXPECT_EQ(reply.PageBody(), row.Body);
    }
  }
  EXPECT_EQ(table->GetCopy("exe")->Risk, 0);
  EXPECT_EQ(table->GetCopy("zip")->Risk, 1);
  int index = 0;
  // ASSERT, because index is of use only when the extension was found. An unknown extension is
  // added under its raw name; the escaping belongs to the page alone.
  ASSERT_TRUE(table->Find("<abc>", index));
  EXPECT_EQ(table->Items(index)->Risk, 2);
  // exe, zip and the added <abc>. The row with the missing extension must not have made an entry.
  EXPECT_EQ(table->Count(), 3);
}

// The list commands by curl: good, missing, malformed and 9 KB values as
// curl encodes them, a link without the key, a POST, another user's list;
// the lists hold what the rows that succeeded added, nothing else. A page
// that reports a failure carries its status; answers carry 200.
TEST_F(LinkListCommands, CurlTable) {
  auto fans = std::make_shared<TMailingList>();
  Mailing->Add(fans);
  auto table = std::make_shared<TFileExtensionList>();
  table->SetText("1=EXE,3=3\r\n");
  table->LoadBuiltIn();
  Http.Server.FileExtensions = table;
  const auto signedQuery = test::SignedQuery;
  // Written as a name=value pair because the id is known only at run time; the other values in the
  // table are fixed texts.
  const std::string id = "ListId=" + std::to_string(fans->UniqueId);
  // 9216 bytes, all in lower case, so that lower-casing leaves the value as it is.
  const std::string big(9 * 1024, 'b');
  const auto encoded = test::SignedCurlQuery;
  // Path holds the query itself where the test needs exact control of it, as with the broken
  // escape %zz or a value left out. Otherwise Options has curl build the query from plain values.
  // An empty Shows skips the search in the page.
  struct Row {
    std::string Path;
    std::vector<std::string> Options;
    int Status;
    const char* Title;
    const char* Shows;  // a text the page holds, or empty
  } rows[] = {
      {"/ListAddress", encoded("ListAddress", {"UserId=u1", "Addresses=Carol@Example.COM", "ListName=Mine"}),
       200, "Add Address to List", "\"carol@example.com\" has been sucessfully added"},
      {"/ListAddress?" + signedQuery("ListAddress", "UserId=u1&ListName=Mine"), {}, 400, "Add Address to List",
       "no address was to add was supplied"},
      {"/ListAddress", encoded("ListAddress", {"UserId=u1", "Addresses=" + big + "@x.com", "ListName=Mine"}),
       200, "Add Address to List", "has been sucessfully added"},
      {"/ListAddress?" + signedQuery("ListAddress", "Addresses=%zz%25&ListName=Nowhere"), {}, 404,
       "Add Address to List", "the list \"Nowhere\" does not exist"},
      {"/ListAddress?UserId=u1&Addresses=dave%40x.com&ListName=Mine", {}, 403, kForbiddenTitle,
       ""},
      {"/ListAddress", {"-d", "UserId=u1&Addresses=dave%40x.com&ListName=Mine"}, 400,
       kBadUrlTitle, ""},
      // The command is the path's last part, whatever folders come before.
      {"/x/../ListAddress?" + signedQuery("ListAddress", "Addresses=erin%40x.com&ListName=Approved%20Senders"),
       {"--path-as-is"}, 200, "Add Address to List", "\"erin@x.com\" has been sucessfully added"},
      {"/AddAddrToList", encoded("AddAddrToList", {"UserId=u1", "Addresses=" + big}), 200,
       "Add Address to a List", "to list \"Mine\""},
      {"/AddPhraseToSomeList?" + signedQuery("AddPhraseToSomeList", "UserId=u1"), {}, 400, "Add phrase to List",
       "no phrase was to add was supplied"},
      {"/AddPhrase", encoded("AddPhrase", {"UserId=u1", "Phrase=Cheap Pills", "ListName=Words"}), 200,
       "Add Phrase to List", "\"Cheap Pills\" has been sucessfully added"},
      {"/AddPhrase", encoded("AddPhrase", {"UserId=u1", "Phrase=" + big, "ListName=Words"}), 200,
       "Add Phrase to List", "has been sucessfully added"},
      {"/AddPhrase", encoded("AddPhrase", {"UserId=u1", "Phrase=free", "ListName=Private Words"}),
       403, "Add phrase to List", "belongs to \"u2\" not \"u1\""},
      {"/SetMailList", encoded("SetMailList", {"UserId=u1", id, "Subscribe=n"}), 200,
       "Mailing List Successfully Updated", "would <b>not</b> like"},
      {"/SetMailList?" + signedQuery("SetMailList", "ListId=abc&Subscribe=y"), {}, 404, "Mailing list not found", ""},
      {"/SetMailList", encoded("SetMailList", {"UserId=u1", "ListId=" + big, "Subscribe=y"}), 404,
       "Mailing list not found", ""},
      {"/ModifyFileExt", encoded("ModifyFileExt", {"FileExt=xyz", "NewRisk=2"}), 200, "Risk updated",
       "from unknown to high"},
      {"/ModifyFileExt?" + signedQuery("ModifyFileExt", "FileExt=exe&NewRisk=9"), {}, 400,
       "Bad File Extension Risk Error", ""},
      {"/ModifyFileExt", encoded("ModifyFileExt", {"FileExt=" + big, "NewRisk=x"}), 400,
       "Bad File Extension Risk Error", ""},
      {"/ModifyFileExt", encoded("ModifyFileExt", {"FileExt=", "NewRisk=1"}), 400,
       "Bad File Extension Error", ""},
  };
  for (const Row& row : rows) {
    // Names the row in a failure message. The size is tested first since some rows have no options
    // or very few, and the text is cut to 40 characters because it may be a 9 KB value.
    SCOPED_TRACE(row.Path + " " + (row.Options.size() > 4 ? row.Options[4].substr(0, 40) : ""));
    const test::LinkReply reply = Http.Curl(row.Path, row.Options);
    EXPECT_EQ(reply.Status, row.Status);
    EXPECT_EQ(reply.Title(), row.Title);
    if (*row.Shows) {
      EXPECT_NE(reply.Body.find(row.Shows), std::string::npos) << reply.Body;
    }
  }
  // Sorted, the 9 KB entries shown by their length only.
  const auto entries = [](const std::shared_ptr<TPhrases>& list) {
    std::vector<std::string> texts = list->EntryTexts().ToVector();
    std::sort(texts.begin(), texts.end());
    for (std::string& text : texts)
      if (text.size() > 100) text = std::to_string(text.size()) + " bytes";
    return texts;
  };
  // 9222 is the 9216 letters plus the six characters of @x.com, so nothing was cut off. No entry
  // for dave may appear: his link without the key and his POST were both refused.
  EXPECT_EQ(entries(Mine), (std::vector<std::string>{"9222 bytes", "carol@example.com"}));
  EXPECT_EQ(entries(Approved), std::vector<std::string>{"erin@x.com"});
  // "Cheap Pills" is stored in lower case, though the page showed it as sent. The phrase "free" is
  // missing because its list belongs to u2.
  EXPECT_EQ(entries(Words), (std::vector<std::string>{"9216 bytes", "cheap pills"}));
  // One row reached this list, with Subscribe=n. The two rows that send y carry ids that match
  // nothing, so they must not have turned it back.
  EXPECT_EQ(fans->Subscribed(), kTriteNo);
  // Still 3, as the request for risk 9 was refused.
  EXPECT_EQ(table->GetCopy("exe")->Risk, 3);
  EXPECT_EQ(table->GetCopy("xyz")->Risk, 2);
}

// Hostile and 9 KB values through every list page, read by html5lib: the
// title it reads is the page's, and no script, event handler or link of
// another scheme reaches a page.
TEST_F(LinkListCommands, HostileValuesStayText) {
  // The name tries to close the tag the page puts around it. In the header, one address has a
  // scheme that must not become a link and the other a quote meant to end the href and add an
  // event handler.
  auto list = std::make_shared<TMailingList>();
  list->UserSuppliedName = "</i><script>alert(1)</script>";
  list->List_Unsubscribe = "<javascript:alert(1)>, <mailto:x@y\" onclick=\"alert(1)>";
  Mailing->Add(list);
  const std::string id = std::to_string(list->UniqueId);
  // Begins by closing an attribute and its tag, then adds a script element and an image with an
  // event handler. Ending in @x.com lets the same text be sent as an address, a phrase, a user, an
  // extension or a test name.
  const std::string script = "\"><script>alert(1)</script><img src=x onerror=alert(1)>@x.com";
  const std::string big(9 * 1024, 'a');
  // Status defaults to 200, so only the rows that must be refused name one. The AddPhrase row with
  // script as the user gets a page that repeats that user, which makes refusals part of the check.
  struct Row {
    std::string Command;
    std::vector<std::pair<std::string, std::string>> Pairs;
    const char* Title;
    int Status = 200;
  } rows[] = {
      {"AddAddrToList", {{"UserId", "u1"}, {"Addresses", script}}, "Add Address to a List"},
      {"ListAddress", {{"UserId", "u1"}, {"Addresses", script}, {"ListName", "Mine"}},
       "Add Address to List"},
      {"ListAddress", {{"UserId", "u1"}, {"Addresses", big + "@x.com"}, {"ListName", "Mine"}},
       "Add Address to List"},
      {"AddPhraseToSomeList", {{"UserId", "u1"}, {"Phrase", script}}, "Add Phrase to a List"},
      {"AddPhrase", {{"UserId", "u1"}, {"Phrase", script}, {"ListName", "Words"}},
       "Add Phrase to List"},
      {"AddPhrase", {{"UserId", "u1"}, {"Phrase", big}, {"ListName", "Words"}},
       "Add Phrase to List"},
      {"AddPhrase", {{"UserId", script}, {"Phrase", "p"}, {"ListName", "Private Words"}},
       "Add phrase to List", 403},
      {"SetMailList", {{"UserId", script}, {"ListId", id}, {"Subscribe", "n"}},
       "Mailing List Successfully Updated"},
      {"SetMailList", {{"UserId", "u1"}, {"ListId", id}, {"Subscribe", big}},
       "Mailing List Successfully Updated"},
      {"ModifyFileExt", {{"FileExt", script}, {"NewRisk", "1"}}, "Risk updated"},
      {"ToggleTest", {{"UserId", script}, {"Test", script}, {"Value", "0"}}, "Test not found",
       404},
      {"ToggleTest", {{"Test", big}, {"Value", "1"}}, "Test not found", 404},
      {"ToggleTest", {{"UserId", script}, {"Test", "WebBugs"}, {"Value", "0"}},
       "Quorvantis test disabled."},
  };
  // ModifyFileExt answers 500 when the server has no table. An empty one is enough, since an
  // unknown extension is added.
  Http.Server.FileExtensions = std::make_shared<TFileExtensionList>();
  // Needed by the last row, which switches a test that exists and would get a 404 without the
  // action. The returned pointer can be dropped because the fixture's list keeps the action alive.
  UseProtectionAction();
  std::vector<test::LinkRequest> requests;
  // Requests, replies and parsed pages all keep the order of the rows, so one index serves for all
  // of them below.
  for (const Row& row : rows) requests.push_back({LinkPath(row.Command, row.Pairs)});
  const std::vector<test::LinkReply> replies = Http.Fetch(requests);
  std::vector<std::string> pages;
  for (const test::LinkReply& reply : replies) pages.push_back(reply.Body);
  const std::vector<test::ParsedPage> parsed = test::ParsePagesWithHtml5lib(pages);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].Command + " " + std::to_string(i));
    EXPECT_EQ(replies[i].Status, rows[i].Status);
    EXPECT_EQ(parsed[i].Title, rows[i].Title);
    // Problems is compared with an empty list, not by its size, so a failure prints what was found
    // in the page.
    EXPECT_EQ(parsed[i].Problems, std::vector<std::string>{});
  }
  const auto holds = [](const std::shared_ptr<TPhrases>& list, const std::string& text) {
    const std::vector<std::string> entries = list->EntryTexts().ToVector();
    return std::find(entries.begin(), entries.end(), text) != entries.end();
  };
  // The long values must be stored whole and unescaped; an entry that was cut or altered would not
  // be found.
  EXPECT_TRUE(holds(Mine, big + "@x.com"));
  EXPECT_TRUE(holds(Words, big));
}

}  // namespace
}  // namespace halvorn
