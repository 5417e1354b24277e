#include "processing/link/categorize_commands.h"

#include <exception>

#include "classify/framework/test_list.h"
#include "foundation/files/file_helpers.h"
#include "foundation/files/install_folders.h"
#include "foundation/files/version_info.h"
#include "foundation/text/help_links.h"
#include "foundation/text/list_helpers.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/text/text_normalisation.h"
#include "foundation/threads/heartbeat.h"  // UiMode
#include "foundation/time/clock.h"
#include "foundation/time/date_time.h"
#include "lists/phrases.h"
#include "lists/phrases_list.h"
#include "lists/qch/qch_client_socket.h"
#include "lists/qch/qch_extra_info.h"
#include "lists/qch/qch_identity.h"
#include "lists/qch/qch_records.h"
#include "message/accounts.h"
#include "message/email_header.h"  // HeaderTextEnd
#include "message/email_info.h"
#include "message/email_msg.h"  // kSingleUserName
#include "message/host_and_domain.h"
#include "message/link_key.h"
#include "message/link_nonces.h"
#include "message/msg_category.h"
#include "message/page_texts.h"
#include "message/quor_url.h"
#include "message/store/store_files.h"
#include "processing/black_white_lists.h"  // BuiltInList
#include "processing/link/category_list_changes.h"
#include "processing/link/link_command_pages.h"
#include "processing/link/link_server.h"

namespace halvorn {

namespace {

constexpr std::size_t kMaxIncludedEmailBytes = 1000000;

// A form's action: the command's link without a query (a GET form drops it;
// the form carries a nonce in a hidden field).
std::string BareLink(const char* command) {
  TQuorUrl link;
  link.Document = command;
  link.Signed = false;
  return link.GetUrl();
}

std::string LogoLink() { return HtmlAttributeEscape(LocalLink("Image", {{"Name", "Quor.jpg"}})); }

// The user whose folders hold the backups: the local account of the id (the
// program serves one user).
std::string BackupUser(const std::string& userId) {
  const TLocalAccountRef account = GlobalLocalAccounts().FindByUserId(userId);
  return account ? account->UserId() : std::string(kSingleUserName);
}

}  // namespace

bool BackupExists(const std::string& userId, const std::string& name) {
  return StoreFileExists(TStoreFileKind::Backup, BackupUser(userId), name);
}

std::string BackupHeaderText(const std::string& userId, const std::string& name) {
  constexpr std::size_t kMaxHeaderBytes = 1 << 20;
  std::string bytes;
  if (!ReadStoreFileHead(TStoreFileKind::Backup, BackupUser(userId), name, kMaxHeaderBytes, bytes))
    return {};
  const std::size_t end = HeaderTextEnd(bytes);
  if (end != std::string::npos) bytes.resize(end);
  return bytes;
}

std::array<std::string, lptCount> StandardLinkPageTemplates() {
  const std::int32_t port = CategoryRequestPort.load();
  return {InsertHelpLinks(AskCategoryHtmlMemo(), port),
          InsertHelpLinks(ConfirmSuccessCategoryExtraInfoHtmlMemo(), port),
          InsertHelpLinks(ConfirmSuccessCategoryNoExtraInfoHtmlMemo(), port),
          InsertHelpLinks(ConfirmFailCategoryHtmlMemo(), port),
          InsertHelpLinks(RejectCategoryHtmlMemo(), port),
          InsertHelpLinks(CategorizeConfirmPromptMemo(), port)};
}

void BindCategorizeCommands(TCategorizeHttpServer& server) {
  server.BindCommand("Categorize", [](TCategorizeHttpServerSpawnedSocket& c, const TQuorUrl& link,
                                      const TStringList&) { DoCategorize(c, link); });
  server.BindCommand("PromptConfirmation",
                     [](TCategorizeHttpServerSpawnedSocket& c, const TQuorUrl& link,
                        const TStringList&) { DoPromptConfirmation(c, link); });
  server.BindCommand("AddUserInfo", [](TCategorizeHttpServerSpawnedSocket& c, const TQuorUrl& link,
                                       const TStringList&) { DoAddUserInfo(c, link); });
}

void DoCategorize(TCategorizeHttpServerSpawnedSocket& c, TQuorUrl link) {
  if (link.IndexOfName("Category") < 0) link.SetValue("Category", "0");
  const std::int32_t contentId = StrToIntDef(link.Values("ContentId"), 0);
  TBorrowedEmailInfo info;
  const bool haveInfo = contentId != 0 && AcquireEmailInfo(contentId, info.Ref());

  const auto category = static_cast<std::uint8_t>(StrToIntDef(link.Values("Category"), 0) & 0xFF);
  if (category >= 10) {
    c.SendBadUrl();
    return;
  }
  if (category != 0 && link.Values("Prompt") != "no" && c.LinkServer()->PromptForCategory) {
    SendCategoryPrompt(c, category, link);
    return;
  }
  std::int32_t msgNumber = StrToIntDef(link.Values("MsgId"), 0);
  if (msgNumber == 0) {
    if (!haveInfo || info.Get()->QCHMsgId() == 0) {
      c.SendBadUrl();
      return;
    }
    msgNumber = info.Get()->QCHMsgId();
  }
  const std::string userId = link.Values("UserId");
  std::int32_t listId = StrToIntDef(link.Values("ListId"), 0);
  if (listId == 0 && haveInfo)
    listId = StrToIntDef(info.Get()->Value(TEmailInfoKey::MailListId), 0);
  std::string backupFile = link.Values("BackupFile");
  if (!BackupExists(userId, backupFile) && haveInfo) {
    const std::string recorded = info.Get()->Value(TEmailInfoKey::BackupFile);
    if (BackupExists(userId, recorded)) backupFile = recorded;
  }
  bool hasText = true;
  if (link.IndexOfName("HaveText") >= 0) {
    hasText = link.Values("HaveText") == "1";
  } else if (haveInfo) {
    const std::string recorded = info.Get()->Value(TEmailInfoKey::QCHHasMsgText);
    hasText = recorded.empty() || recorded == "1";
  }
  if (category != 0) {
    ApplyCategory(c, msgNumber, userId, contentId, listId, category, hasText, backupFile);
    return;
  }
  std::vector<std::string> attachments;
  for (int n = 0;; ++n) {
    const std::string name = "Attachment" + std::to_string(n);
    if (link.IndexOfName(name) < 0) break;
    std::int64_t sum = 0;
    if (!ParseSignedDecimal(link.Values(name), INT32_MIN, UINT32_MAX, sum) || sum == 0) {
      c.SendBadUrl();
      return;
    }
    attachments.push_back(std::to_string(sum));
  }
  SendCategoryChoicePage(c, msgNumber, userId, attachments, contentId, listId, hasText,
                         backupFile);
}

void DoPromptConfirmation(TCategorizeHttpServerSpawnedSocket& c, const TQuorUrl& link) {
  TQuorUrl next;
  next.SetUrl(link.Values("CategorizeUrl"));
  if (link.Values("AlwaysPrompt") != "Yes") c.LinkServer()->PromptForCategory = false;
  const std::string response = link.Values("Response");
  if (response == "No") {
    next.SetValue("Category", "0");
  } else if (response == "Select New Category") {
    next.SetValue("Category", link.Values("NewCategory"));
    next.SetValue("Prompt", "");
  } else {
    ApplyConfirmedListChanges(link);
    c.FAutoListActions = false;
  }
  DoCategorize(c, next);
}

void SendCategoryPrompt(TCategorizeHttpServerSpawnedSocket& c, std::uint8_t category,
                        TQuorUrl link) {
  link.SetValue("Prompt", "no");
  const std::string categorizeUrl = link.GetUrl();
  const std::string name = MsgCategoryToName(category);
  std::string page = FillPlaceholders(
      c.LinkServer()->Templates[lptConfirmPrompt],
      {{"QuorLogoSm.jpg", LogoLink()},
       {"<!AddUserInfoAction>", BareLink("PromptConfirmation")},
       {"<!LinkNonce>", IssueFormNonce("PromptConfirmation", {{"CategorizeUrl", categorizeUrl}})},
       {"<!CategorizeUrl>", HtmlAttributeEscape(categorizeUrl)},
       {"<!AlwaysPromptCheckbox>",
        "<input type=\"checkbox\" name=\"AlwaysPrompt\" value=\"Yes\" checked> Always prompt "
        "before assigning category."},
       {"<!Category>", name}});
  AddListSuggestionRows(category, link,
                        BackupHeaderText(link.Values("UserId"), link.Values("BackupFile")), page);
  c.SendHtml(200, "Confirmation of " + name + " Category", page);
}

void SendCategoryChoicePage(TCategorizeHttpServerSpawnedSocket& c, std::int32_t msgNumber,
                            const std::string& userId, const std::vector<std::string>& attachments,
                            std::int32_t contentId, std::int32_t listId, bool hasText,
                            const std::string& backupFile) {
  TQuorUrl link;
  link.Document = "Categorize";
  link.SetValue("MsgId", std::to_string(msgNumber));
  link.SetValue("UserId", userId);
  link.SetValue("BackupFile", backupFile);
  link.SetValue("ListId", std::to_string(listId));
  link.SetValue("ContentId", std::to_string(contentId));
  if (hasText) link.SetValue("HaveText", "1");
  for (std::size_t n = 0; n < attachments.size(); ++n)
    link.SetValue("Attachment" + std::to_string(n), attachments[n]);
  static constexpr std::pair<const char*, int> kMarkers[] = {
      {"!CommercialSpam", Mc_CommercialSpam}, {"!Personal", Mc_Personal},
      {"!UrbanLegend", Mc_UrbanLegend},       {"!Hoax", Mc_Hoax},
      {"!Joke", Mc_Joke},                     {"!Bulk", Mc_Bulk},
      {"!ChainLetter", Mc_ChainLetter},       {"!Petition", Mc_Petition},
      {"!Virus", Mc_Virus}};
  std::vector<TPlaceholder> links;
  for (const auto& [marker, category] : kMarkers) {
    link.SetValue("Category", std::to_string(category));
    links.push_back({marker, HtmlAttributeEscape(link.GetUrl())});
  }
  SendCategorizedPage(c, FillPlaceholders(c.LinkServer()->Templates[lptCategoryChoice], links),
                      msgNumber, contentId, false, Mc_Unknown, userId);
}

void ApplyCategory(TCategorizeHttpServerSpawnedSocket& c, std::int32_t msgNumber,
                   const std::string& userId, std::int32_t contentId, std::int32_t listId,
                   std::uint8_t category, bool hasText, const std::string& backupFile) {
  TCategorizeHttpServer& server = *c.LinkServer();
  if (const std::string* reply = server.FindCategorizedPage(contentId)) {
    c.SendPreparedReply(*reply);
    c.Reset();
    return;
  }
  if (category == Mc_Unknown) {
    c.SendBadUrl();
    return;
  }
  const TLocalAccountRef account = GlobalLocalAccounts().FindByUserId(userId);
  if (!account) {
    c.SendBadUrl();
    return;
  }
  if (msgNumber > 0) {
    TQCHClientSocket& service = c.QchSocket();
    service.UserName = account->UserId();
    if (contentId != 0) {
      TBorrowedEmailInfo info;
      AcquireEmailInfo(contentId, info.Ref());
      if (info.Get()) info.Get()->SetWorkingCategory(category);
    }
    // The categorisation goes on whatever the service answers.
    std::string replyText;
    service.CategorizeMessage(msgNumber, category, 0, true, replyText);
  }
  std::string page = server.Templates[msgNumber <= 0 || category == Mc_Personal
                                          ? lptCategorized
                                          : lptCategorizedWithInfoForm];
  if (!hasText && BackupExists(userId, backupFile))
    ReplaceAll("<!Checkbox>",
               "<input type=\"checkbox\" name=\"IncludeEmail\" value=\"" +
                   HtmlAttributeEscape(backupFile) +
                   "\" checked> Include a copy of the e-mail with submission.",
               page);
  if (category == Mc_CommercialSpam && contentId != 0) {
    TBorrowedEmailInfo info;
    AcquireEmailInfo(contentId, info.Ref());
    const auto checksums = BuiltInList(bplSpamChecksums);
    if (info.Get() && checksums) {
      for (TEmailInfoKey key : {TEmailInfoKey::DccFuz2, TEmailInfoKey::DccFuz1,
                                TEmailInfoKey::DccBody}) {
        const std::string sum = info.Get()->Value(key);
        if (!sum.empty()) {
          checksums->Add(sum);
          break;
        }
      }
    }
  }
  if (contentId != 0) {
    if (const std::shared_ptr<TTestList> tests = GlobalTestList()) {
      try {
        tests->QueueUserCategorisation(contentId, category);
        c.WriteToLog("Message " + std::to_string(contentId) + " categorised as " +
                         MsgCategoryToName(category) + "; queued for the tests",
                     false);
      } catch (const std::exception& e) {
        // The entry stays queued; the next categorisation or the training
        // applies it.
        c.WriteToLog(std::string("The categorisation could not be applied yet: ") + e.what(),
                     true);
      }
    }
  }
  if (UiMode.load() != kUiModePowerUser && c.FAutoListActions)
    ApplyAutomaticListActions(userId, page, listId, category, BackupHeaderText(userId, backupFile));
  ReplaceAll("<!AddUserInfoAction>", BareLink("AddUserInfo"), page);
  SendCategorizedPage(c, std::move(page), msgNumber, contentId, true, category, userId);
}

void SendCategorizedPage(TCategorizeHttpServerSpawnedSocket& c, std::string page,
                         std::int32_t msgNumber, std::int32_t contentId, bool cached,
                         std::uint8_t category, const std::string& userId) {
  page = FillPlaceholders(page, {{"QuorLogoSm.jpg", LogoLink()},
                                 {"<!MsgId>", std::to_string(msgNumber)},
                                 {"<!UserId>", HtmlAttributeEscape(userId)},
                                 {"<!Category>", MsgCategoryToName(category)},
                                 {"<!LinkNonce>", IssueFormNonce("AddUserInfo")}});
  const std::string reply =
      std::string("HTTP/1.1 200 OK") + kCrLf + "Server: Halvorn " + GetVersionText() +
      kCrLf + "Date: " + DateTimeToRfc822(LocalTimeZoneBias(), Now()) + kCrLf +
      "Content-Type: text/html" + kCrLf + "Content-Length: " + std::to_string(page.size()) +
      kCrLf + kReferrerPolicyHeaderLine + kNoFramingHeaderLines +
      kCrLf + page;
  if (cached) c.LinkServer()->AddCategorizedPage(contentId, reply);
  c.SendPreparedReply(reply);
  c.Reset();
}

void DoAddUserInfo(TCategorizeHttpServerSpawnedSocket& c, const TQuorUrl& link) {
  TMessageRec record;
  InitMessageRec(record);
  TQCHClientSocket& service = c.QchSocket();
  const std::string userId = link.Values("UserId");
  service.UserName = userId;
  const std::string msgId = link.Values("MsgId");
  if (msgId.empty()) {
    c.SendHtml(400, "Missing Message Id Error",
               HttpErrorBody("400 Error",
                             "the requested URL was malformed.<br>Message Id was missing."));
    return;
  }
  record.MsgNumber = StrToIntDef(msgId, 0);
  const std::string text = TrimText(link.Values("textfield"));
  if (text.size() > 10)
    AddQchExtraInfoItem(
        "UT", TextToCommaText(std::to_string(GetQchIdentity().UserId) + kCrLf + text),
        record.ExtraInfo);
  for (int n = 1; n <= 5; ++n) {
    std::string url = link.Values("Link" + std::to_string(n));
    if (!url.empty() && NormalizeUrl(url)) AddQchExtraInfoItem("UL", url, record.ExtraInfo);
  }
  std::string included;
  if (ReadStoreFile(TStoreFileKind::Backup, BackupUser(userId), link.Values("IncludeEmail"),
                    included, kMaxIncludedEmailBytes)) {
    TStringList lines;
    lines.SetText(included);
    AddQchExtraInfoItem("Email", TextToCommaText(lines.Text()), record.ExtraInfo);
  }
  if (service.AddUserInfo(record)) {
    c.SendHtml(200, "Halvorn - Extra Information Added",
               TCategorizeHttpServer::LogoImageHtml() + "<hr WIDTH=\"100%\">" +
                   "<p><font face=\"Arial\"><b>Thank you!</b> <br>Your information has been added "
                   "to the Quorvantis database.<br><div align=\"center\"><br><br>Current "
                   "information on the message is as follows.</div></font></p><hr width=\"50%\" "
                   "align=\"center\"><br>" +
                   MessageRecToHtml(record));
  } else {
    // The central service did not take it: a gateway's failure.
    c.SendHtml(502, "Could not contact database",
               "<p><font face=\"Arial\"> Sorry, the database could not be reached.</font></p>");
  }
}

}  // namespace halvorn
