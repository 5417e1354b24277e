/*
 * Answers the link commands that change phrase lists, mailing lists, protection tests and file
 * risks, with one HTML page per request. Adding an address or phrase through the offered links
 * takes two requests: DoAddAddrToList and DoAddPhraseToSomeList change nothing and offer one link
 * per list, and following it leads to DoListAddress or DoAddPhrase, which make the change. The
 * handlers that change something check the link's values and find their target first, so a missing
 * target is answered before any change. DoSetMailList and DoToggleTest end their success page with
 * a link that does the opposite.
 */
#include "processing/link/link_list_commands.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/text/code_page_1252.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/trite_array.h"
#include "lists/file_extensions.h"
#include "lists/mailing_lists.h"
#include "lists/phrases_list.h"
#include "message/mailing_list.h"
#include "message/simple_html.h"
#include "processing/action_list.h"
#include "processing/default_rule_set.h"
#include "processing/link/link_command_pages.h"
#include "processing/link/link_server.h"
#include "processing/protection_action.h"
#include "processing/security_tests.h"

namespace halvorn {

namespace {

constexpr const char* kNoAddressBody =
    "<p><font face=\"Arial\"><b>No Address Specified</b> - Sorry, no address was to add was "
    "supplied.</font></p>";
constexpr const char* kNoPhraseBody =
    "<p><font face=\"Arial\"><b>No Phrase Specified</b> - Sorry, no phrase was to add was "
    "supplied.</font></p>";

// Null stands for an empty name, an unknown name and a missing global table alike; FindNamedLists
// looks at the name again to tell a list left out from one not found.
std::shared_ptr<TPhrases> FindPhraseList(const std::string& name) {
  std::shared_ptr<TPhrasesList> lists = GlobalPhrasesList();
  return lists && !name.empty() ? lists->FindList(name) : nullptr;
}

// The lists a link names to add to ("ListName") and to remove from
// ("RemoveListName"); either may be left out. False once a page has
// answered instead, with nothing changed: a name that names no list is not
// found (a move that took the entry from one list and found no other would
// leave it in neither), and a link that names none is a bad request.
bool FindNamedLists(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link,
                    const char* title, std::shared_ptr<TPhrases>& addTo,
                    std::shared_ptr<TPhrases>& removeFrom) {
  const std::string addName = link.Values("ListName");
  const std::string removeName = link.Values("RemoveListName");
  if (addName.empty() && removeName.empty()) {
    connection.SendHtml(400, title,
                        "<p><font face=\"Arial\"><b>No List Specified</b> - Sorry, no list to add "
                        "to or remove from was supplied.</font></p>");
    return false;
  }
  addTo = FindPhraseList(addName);
  removeFrom = FindPhraseList(removeName);
  // A left-out name is no error, so each null is held against its name. With both names unknown
  // the page speaks of ListName only.
  const std::string* missing = nullptr;
  if (!addName.empty() && !addTo)
    missing = &addName;
  else if (!removeName.empty() && !removeFrom)
    missing = &removeName;
  // On success one of the two pointers may still be null, so callers must test each before use.
  if (!missing) return true;
  connection.SendHtml(404, title,
                      "<p><font face=\"Arial\"><b>List Not Found</b> - Sorry, the list \"" +
                          HtmlText(*missing) + "\" does not exist.</font></p>");
  return false;
}

// The lists of the type that the user may add to: the global ones and the
// user's own, in the set's order.
std::vector<std::shared_ptr<TPhrases>> OfferedLists(std::uint8_t type, const std::string& userId) {
  std::vector<std::shared_ptr<TPhrases>> offered;
  std::shared_ptr<TPhrasesList> lists = GlobalPhrasesList();
  if (!lists) return offered;
  // The move below takes pointers out of the vector being walked, so Snapshot must hand out one of
  // its own and not the live table.
  for (std::shared_ptr<TPhrases>& list : lists->Snapshot()) {
    if (list->ListType() != type) continue;
    // The comparison is exact, case included. An empty userId adds only lists whose owner is empty
    // too.
    const std::string owner = list->Owner();
    if (owner == "Global" || owner == userId) offered.push_back(std::move(list));
  }
  return offered;
}

TStringList CommaList(const std::string& commaText) {
  TStringList list;
  list.SetCommaText(commaText);
  return list;
}

void SendPage(TCategorizeHttpServerSpawnedSocket& connection, const std::string& title,
              TStringList& page) {
  // Closes the paragraph and font that LinkPageStart opened, in the caller's own list, so a page
  // can be sent through here only once.
  page.Add("</font></p>");
  connection.SendHtml(200, title, JoinPageLines(page));
}

}  // namespace

// Builds one link per pair of address and offered list: two addresses and three lists give six.
// Without offered lists the page has only its heading and blank lines, and the status is still
// 200.
void DoAddAddrToList(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  const std::string userId = link.Values("UserId");
  const TStringList addresses = CommaList(link.Values("Addresses"));
  if (addresses.Empty()) {
    connection.SendHtml(400, "Add Address to List", kNoAddressBody);
    return;
  }
  TStringList page = LinkPageStart();
  page.Add("<b>Click on one of the links below to add the sender of the message to a list.</b>");
  page.Add("<br><br>");
  const auto offered = OfferedLists(pltEmailAddress, userId);
  for (int i = 0; i < addresses.Count(); ++i) {
    TQuorUrl target;
    target.Document = "ListAddress";
    target.SetValue("UserId", userId);
    // Written as comma text since DoListAddress reads Addresses back through SetCommaText. The
    // link carries the lower-case form, while the page shows the address as it came.
    target.SetValue("Addresses", TextToCommaText(LowerCase1252(addresses[i])));
    for (const auto& list : offered) {
      target.SetValue("ListName", list->Name());
      page.Add("  To add <i>" + HtmlText(addresses[i]) + "</i> to list \"" +
               HtmlText(list->Name()) + "\" click <a href=\"" + target.GetUrl() +
               "\">here</a><br><br>");
    }
    page.Add("<br><br>");
  }
  SendPage(connection, "Add Address to a List", page);
}

// Adds to one list, removes from the other, or does both for a move. The removal does not depend
// on what the adding reported; a link that names the same list twice adds the address and then
// takes it out again.
void DoListAddress(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  const TStringList addresses = CommaList(link.Values("Addresses"));
  if (addresses.Empty()) {
    connection.SendHtml(400, "Add Address to List", kNoAddressBody);
    return;
  }
  std::shared_ptr<TPhrases> addTo, removeFrom;
  // Both lists are looked up before the first change. When FindNamedLists returns false it has
  // already sent a page, and a second answer must not follow.
  if (!FindNamedLists(connection, link, "Add Address to List", addTo, removeFrom)) return;
  TStringList page = LinkPageStart();
  if (const std::shared_ptr<TPhrases> list = addTo) {
    const std::string name = HtmlText(link.Values("ListName"));
    for (int i = 0; i < addresses.Count(); ++i) {
      const std::string address = LowerCase1252(addresses[i]);
      const std::string shown = HtmlText(address);
      // Looks ahead for the same address in any case, so that only the last copy is worked on. For
      // the entries "Bo", "Al", "bo" the first is reported as asked twice, then "al" and "bo" are
      // handled.
      bool later = false;
      for (int j = i + 1; j < addresses.Count() && !later; ++j)
        later = SameText1252(addresses[j], address);
      // An address for which Add returns a negative number falls through all the cases and gets no
      // line.
      if (later)
        page.Add("Asked to add the address \"" + shown + "\" twice. <br>");
      else if (list->Contains(address))
        page.Add("Address \"" + shown + "\" is already present in the list \"" + name +
                 "\". <br>");
      else if (list->Add(address) >= 0)
        page.Add("Address \"" + shown + "\" has been sucessfully added to the list \"" + name +
                 "\". <br>");
    }
  }
  if (const std::shared_ptr<TPhrases> list = removeFrom) {
    const std::string name = HtmlText(link.Values("RemoveListName"));
    // Repeats are not filtered here: the second copy finds the address gone and is reported as no
    // longer in the list.
    for (int i = 0; i < addresses.Count(); ++i) {
      const std::string shown = HtmlText(LowerCase1252(addresses[i]));
      if (list->DeleteText(LowerCase1252(addresses[i])))
        page.Add("Address \"" + shown + "\" has been removed from the list \"" + name + "\". <br>");
      else
        page.Add("Address \"" + shown + "\" is no longer in the list \"" + name + "\". <br>");
    }
  }
  SendPage(connection, "Add Address to List", page);
}

void DoAddPhraseToSomeList(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  const std::string userId = link.Values("UserId");
  const std::string phrase = link.Values("Phrase");
  if (phrase.empty()) {
    connection.SendHtml(400, "Add phrase to List", kNoPhraseBody);
    return;
  }
  TQuorUrl target;
  target.Document = "AddPhrase";
  target.SetValue("UserId", userId);
  target.SetValue("Phrase", phrase);
  TStringList page = LinkPageStart();
  page.Add("<b>Click on one of the links below to add \"<i>" + HtmlText(phrase) +
           "</i>\" to a list.</b>");
  page.Add("<br><br>");
  for (const auto& list : OfferedLists(pltStrings, userId)) {
    // One target serves all the links; only ListName is set anew for each, while user and phrase
    // stay.
    target.SetValue("ListName", list->Name());
    page.Add("  To add to list \"" + HtmlText(list->Name()) + "\" click <a href=\"" +
             target.GetUrl() + "\">here</a><br><br>");
  }
  SendPage(connection, "Add Phrase to a List", page);
}

void DoAddPhrase(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  const std::string userId = link.Values("UserId");
  const std::string phrase = link.Values("Phrase");
  if (phrase.empty()) {
    connection.SendHtml(400, "Add phrase to List", kNoPhraseBody);
    return;
  }
  std::shared_ptr<TPhrases> addTo, removeFrom;
  if (!FindNamedLists(connection, link, "Add phrase to List", addTo, removeFrom)) return;
  const std::string shown = HtmlText(phrase);
  TStringList page = LinkPageStart();
  if (const std::shared_ptr<TPhrases> list = addTo) {
    const std::string name = HtmlText(link.Values("ListName"));
    // Checked here because the link may name any list, not just one that DoAddPhraseToSomeList
    // offered. The refusal returns before the removal below, so neither list is changed.
    const std::string owner = list->Owner();
    if (owner != "Global" && owner != userId) {
      // Another user's list: refused, though the page calls it not found.
      connection.SendHtml(403, "Add phrase to List",
                          "<p><font face=\"Arial\"><b>List Not Found</b> - Sorry, the list \"" +
                              name + "\" belongs to \"" + HtmlText(owner) + "\" not \"" +
                              HtmlText(userId) + "\".</font></p>");
      return;
    }
    if (list->Contains(phrase))
      page.Add("Phrase \"" + shown + "\" is already present in the list \"" + name + "\". <br>");
    else if (list->Add(phrase) >= 0)
      page.Add("Phrase \"" + shown + "\" has been sucessfully added to the list \"" + name +
               "\". <br>");
  }
  // A phrase that was not in the list adds no line, unlike an address in DoListAddress, so a link
  // that only removes may answer with the bare frame.
  if (removeFrom && removeFrom->DeleteText(phrase))
    page.Add("Phrase \"" + shown + "\" has been removed from the list \"" +
             HtmlText(link.Values("RemoveListName")) + "\". <br>");
  SendPage(connection, "Add Phrase to List", page);
}

// The list's own unsubscribe addresses are put on the page as links, and following them is left to
// the user.
void DoSetMailList(TCategorizeHttpServerSpawnedSocket& connection, const TStringList& form) {
  TStringList values;
  // Joining and splitting again makes it irrelevant how the values are spread over the lines:
  // "UserId=u&ListId=7" and "Subscribe=n" become three separate entries.
  SplitAmpersandList(JoinStringList(form, "&"), values);
  const std::string subscribe = values.Values("Subscribe");
  // The first character decides, and a missing value gives kTriteUnknown. Only kTriteNo blocks the
  // list below, so every other outcome, the missing value included, marks it as wanted.
  const TTrite wanted = subscribe.empty() ? kTriteUnknown : CharToTrite(subscribe[0]);
  std::shared_ptr<TMailingListList> table = GlobalMailingListList();
  std::int64_t id = 0;
  std::shared_ptr<TMailingList> list;
  // The range keeps the cast exact: "4294967296" is refused here, where a plain cast would turn it
  // into 0. A bad id, an unknown id and a missing table all end in the 404 below.
  if (table && ParseTrimmedDecimal(values.Values("ListId"), 1, UINT32_MAX, id))
    list = table->FindByUniqueId(static_cast<std::uint32_t>(id));
  if (!list) {
    connection.SendHtml(404, "Mailing list not found",
                        "<p><font face=\"Arial\"><b>Error</b> - Sorry, the specified mailing "
                        "list no longer exists.</font></p>");
    return;
  }
  TSimpleHtml page;
  // The break goes before the text, so that the last line stays open for AppendToLast to continue.
  const auto line = [&page](const std::string& text) { page.Add(kHtmlBreak + text); };
  const auto breakLine = [&page] { page.Add(kHtmlBreak); };
  line(TCategorizeHttpServer::LogoImageHtml());
  line("<hr WIDTH=\"100%\">");
  TQuorUrl target;
  target.Document = "SetMailList";
  target.SetValue("UserId", values.Values("UserId"));
  target.SetValue("ListId", std::to_string(list->UniqueId));
  const std::string name = HtmlText(list->GetDisplayName());
  if (wanted == kTriteNo) {
    list->SetSubscribed(kTriteNo);
    line("Halvorn has now flagged the mailing list <i>" + name +
         "</i> as being one that you would <b>not</b> like to continue to receive e-mail from.");
    const std::string mail = list->GetUnsubscribeMailto();
    const std::string web = list->GetUnsubscribeUrl();
    if (!mail.empty() && !web.empty()) {
      line("The mailing list administrator has provided two ways to remove yourself from the "
           "list.");
      line("You can do it via their web site at " + AddressAnchor(web));
      line("<b>or</b>");
      line("You can do it via e-mail by clicking here: " + AddressAnchor(mail));
    } else if (!mail.empty()) {
      line("The mailing list administrator has provided a mail link to use to remove yourself "
           "from the list.");
      line("You can unsubscribe via e-mail by clicking here: " + AddressAnchor(mail));
    } else if (!web.empty()) {
      line("The mailing list administrator has provided a web link to use to remove yourself "
           "from the list.");
      line("You can unsubscribe via the list operator's web site by clicking here: " +
           AddressAnchor(web));
    }
    if (!mail.empty() || !web.empty()) {
      breakLine();
      line("<b>NOTE:</b>");
      line("If you have <b>not</b> knowingly signed up for this mailing list you should "
           "<b>not</b> click on the link above.");
      line("By doing so you will confirm to the list manager that you're e-mail address is "
           "valid.");
      page.AppendToLast(
          "  As a result you will probably get more unwanted e-mail from them and whoever they "
          "sell your address to.");
    }
    target.SetValue("Subscribe", "y");
    breakLine();
    // Ends inside an open href; the code after the branches appends the address and closes the
    // link, so no other text may be added in between.
    line("If you have changed your mind and would like to continue to get e-mail from this "
         "mailing list (" + name + ") click <a href=\"");
  } else {
    list->SetSubscribed(kTriteYes);
    line("Halvorn has now flagged the mailing list <i>" + name +
         "</i> as being one that you would like to continue to receive e-mail from.");
    line("By whitelisting this mailing list you ensure that Halvorn does not treat it as spam, "
         "regardless of any other spam indicators.");
    breakLine();
    line("If you have changed your mind and would like to block this mailing list (" + name +
         ") click <a href=\"");
    target.SetValue("Subscribe", "n");
  }
  page.AppendToLast(target.GetUrl());
  page.AppendToLast("\">here</a>");
  connection.SendHtml(200, "Mailing List Successfully Updated", page.Text());
}

void DoToggleTest(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  // Compared as text: "1" switches on, while "01", "true" or no value at all switch off.
  const bool enable = link.Values("Value") == "1";
  const std::string test = link.Values("Test");
  std::int64_t n = 0;
  const bool webBugs = test == "WebBugs";
  // Nothing is switched for a name no test has, nor without the action that
  // holds the switches (a user's action of that name and another class has
  // none): the page must not say that something was.
  const auto notFound = [&connection](const std::string& why) {
    connection.SendHtml(404, "Test not found",
                        "<p><font face=\"Arial\"><b>Test Not Found</b> - Sorry, " + why +
                            ".</font></p>");
  };
  // "WebBugs" is matched exactly and leaves n at 0, which only the numbered branch would use. The
  // range check also means SetSecurityTest gets no number outside 1 to kSecurityTestCount.
  if (!webBugs && !ParseTrimmedDecimal(test, 1, kSecurityTestCount, n)) {
    notFound("no test \"" + HtmlText(test) + "\" exists");
    return;
  }
  const std::shared_ptr<TActionList> actions = GlobalActionList();
  // `found` must outlive `action`, which is a bare pointer to the same object. A dynamic_cast of
  // null gives null, so the one test below covers a missing list, a missing action and one of
  // another class.
  const TActionRef found = actions ? actions->FindByName(kDefaultActionName) : nullptr;
  auto* action = dynamic_cast<TQuorvantisAction*>(found.get());
  if (!action) {
    notFound(std::string("there is no protection action \"") + kDefaultActionName +
             "\" to hold the test");
    return;
  }
  std::string text;
  if (webBugs) {
    action->SetWebBugs(enable);
    text = enable ? "Halvorn will now protect you against web bugs inserted in e-mail that has "
                    "not been whitelisted."
                  : "Halvorn will no longer protect you against web bugs inserted in e-mail "
                    "that has not been whitelisted.<br><br><b>Note:</b><br>Web Bugs are HTML "
                    "(web) references to external objects such as images.<br>There are several "
                    "tricks that can be used to collect information about you using web bugs by "
                    "simply viewing an e-mail.<br>This information can range from finding your "
                    "IP address, to confirming the validity of your e-mail address to placing "
                    "cookies on your computer to track your internet activity.<br>";
  } else {
    action->SetSecurityTest(static_cast<int>(n), enable);
    text = std::string(enable ? "Halvorn will now check if " : "Halvorn will no longer check if ") +
           SecurityTestDescription(static_cast<int>(n));
  }
  // The link back is the request's own, "Value" turned over; GetUrl encodes
  // every value, so the unquoted attribute cannot be broken out of.
  TQuorUrl back = link;
  back.Signed = true;
  // Test is left as it came, so the link aims at the same step: after Value "1" the page offers
  // "0", and following that offers "1" again.
  back.SetValue("Value", enable ? "0" : "1");
  text += std::string("<br><br> To <b>") + (enable ? "disable" : "re-enable") +
          "</b> this test click <a href=" + back.GetUrl() + "> here</a>.";
  connection.SendHtml(200, enable ? "Quorvantis test enabled." : "Quorvantis test disabled.", text);
}

// Checks the extension, the new level and the table in that order, each with its own answer, and
// only then writes.
void DoModifyFileExt(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link) {
  const std::string extension = link.Values("FileExt");
  if (extension.empty()) {
    connection.SendHtml(400, "Bad File Extension Error",
                        HttpErrorBody("400 Error", "the requested URL was malformed.<br>File "
                                                   "extension was missing."));
    return;
  }
  // The fallback -1 lies outside 0 to 3, so a missing or unreadable number is refused by the same
  // test as one out of range.
  const std::int32_t newRisk = StrToIntDef(link.Values("NewRisk"), -1);
  // The form offers the four levels; any other number would store a level
  // the attachment check has no name for.
  if (newRisk < 0 || newRisk > 3) {
    connection.SendHtml(400, "Bad File Extension Risk Error",
                        HttpErrorBody("400 Error", "the requested URL was malformed.<br>New risk "
                                                   "level was invalid."));
    return;
  }
  const std::shared_ptr<TFileExtensionList> table = connection.LinkServer()->FileExtensions;
  if (!table) {
    connection.SendHtml(500, "Internal Error",
                        HttpErrorBody("400 Error", "could not find file extension list."));
    return;
  }
  // The lambda sets the level on the entry that Update hands it; a false result is answered as a
  // bad link, and no success page follows.
  if (!table->Update(extension, [newRisk](TFileExtension& entry) { entry.Risk = newRisk; })) {
    connection.SendBadUrl();
    return;
  }
  // Comes from the link, not from the table, so the page may name an old level that the entry did
  // not have; it is shown and not stored.
  const std::int32_t origRisk = StrToIntDef(link.Values("OrigRisk"), -1);
  connection.SendHtml(200, "Risk updated",
                      "<p><font face=\"Arial\"> - The risk associated with file extension \"" +
                          HtmlText(extension) + "\" has been updated from " +
                          FileRiskLevelName(origRisk) + " to " + FileRiskLevelName(newRisk) +
                          ".</font></p>");
}

}  // namespace halvorn
