// The Accounts tab: the remote POP3 accounts of the one local account, its
// SMTP account and the login the mail reader uses at the local servers.
//
// A tab of the POP page names its account by unique id, never by position or
// pointer: a download may merge accounts away and a look-up answer may come
// after the user deleted the account, and both then simply find nothing.
//
// The look-ups of the POP page (the mail exchanger of a typed address, the
// address of a typed server) wait up to seconds on the network; they run on
// threads of their own so that the window and the local servers keep
// answering meanwhile, and their answers come back to the main thread as
// queued calls on the window.
#include <QAction>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <mutex>
#include <thread>

#include "foundation/app/log.h"
#include "foundation/app/processes.h"
#include "foundation/dns/dns_lookups.h"
#include "foundation/files/atomic_file.h"
#include "foundation/files/install_folders.h"
#include "foundation/text/code_page_1252.h"
#include "foundation/text/numbers.h"
#include "foundation/text/text_helpers.h"
#include "foundation/threads/heartbeat.h"
#include "message/email_address.h"
#include "message/email_msg.h"
#include "message/mail_providers.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "platform/autostart_entry.h"
#include "platform/dialogs.h"
#include "platform/main_thread.h"
#include "platform/qt_text.h"
#include "transport/pop3_server.h"
#include "ui/main_window/main_quor_form.h"
#include "ui/widgets/controls.h"

namespace halvorn {

namespace {

constexpr const char* kAccountsTabLog = "Main";
constexpr const char* kNewPopAccountCaption = "New Pop Account";
constexpr const char* kNewWebmailAccountCaption = "New Webmail Account";
constexpr const char* kIncompleteAccountQuestion =
    "Not all required fields were filled would you like to continue?";
// The property names under which a credential box keeps what it showed and
// the stored bytes behind it.
constexpr const char* kShownProperty = "halvornShown";
constexpr const char* kBytesProperty = "halvornBytes";

bool IsValidUtf8Bytes(const std::string& bytes) {
  const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  const QByteArray back = text.toUtf8();
  return back.size() == static_cast<qsizetype>(bytes.size()) &&
         std::equal(bytes.begin(), bytes.end(), back.begin());
}

// Shows stored credential bytes: as UTF-8 when they are, else as code page
// 1252. The box remembers both, so that an untouched box writes back the
// very bytes it was given.
void ShowCredential(QLineEdit* box, const std::string& bytes) {
  const QString text = IsValidUtf8Bytes(bytes)
                           ? QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()))
                           : platform::FromCodePage1252(bytes);
  box->setText(text);
  box->setProperty(kShownProperty, text);
  box->setProperty(kBytesProperty,
                   QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

// The bytes the box stands for: the stored ones while the user left the
// text as shown, else the text as UTF-8.
std::string CredentialBytes(const QLineEdit* box) {
  if (box->property(kShownProperty).toString() == box->text()) {
    const QByteArray bytes = box->property(kBytesProperty).toByteArray();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  }
  return box->text().toUtf8().toStdString();
}

std::string AccountBoxText(const QLineEdit* box) { return box->text().toUtf8().toStdString(); }

// Why the text cannot be a user id or password: servers take a line, so a
// control character (CR, LF, NUL...) would end the command early.
std::string CredentialProblem(const std::string& field, const std::string& bytes) {
  for (unsigned char c : bytes)
    if (c < 0x20 || c == 0x7F)
      return "The " + field + " cannot hold control characters (such as a line break); it was not changed.";
  return {};
}

bool IsDottedIPv4(const std::string& text) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = i;
    int value = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9' && j - i < 3) {
      value = value * 10 + (text[j] - '0');
      ++j;
    }
    if (j == i || value > 255) return false;
    ++parts;
    if (j == text.size()) break;
    if (text[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

// Why the text is no server the program can connect to: a host name
// (letters, digits, hyphens, underscores between dots) or a dotted IPv4
// address. Empty when it is one.
std::string AccountHostProblem(const std::string& field, const std::string& text) {
  const std::string takes = "The " + field +
                            " takes a host name (such as pop.example.com) or a dotted IPv4 "
                            "address; it was not changed.";
  if (text.empty()) return takes;
  for (unsigned char c : text)
    if (c >= 0x80)
      return "The " + field +
             " holds characters outside ASCII: please enter the ASCII form of the host name "
             "(such as xn--...); it was not changed.";
  if (IsDottedIPv4(text)) return {};
  if (text.size() > 253) return takes;
  std::size_t label = 0;
  char last = '.';
  for (char c : text) {
    if (c == '.') {
      if (label == 0 || last == '-') return takes;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || (c == '-' && label > 0)) {
      if (++label > 63) return takes;
    } else {
      return takes;
    }
    last = c;
  }
  if (label == 0 && text.back() != '.') return takes;
  if (last == '-') return takes;
  return {};
}

// The port the box holds, or 0 when it holds none in 1 to 65535.
int AccountPortValue(const TIntEdit* box) {
  const std::string text = TrimText(box->text().toStdString());
  std::int32_t port = 0;
  if (!TryStrToInt(text, port) || port < 1 || port > 65535) return 0;
  return port;
}

std::string PortProblem(const std::string& field) {
  return "The " + field + " takes a whole number from 1 to 65535; it was not changed.";
}

// A box of an account form under its caption; the caption, its "&" and ":"
// aside, names the box to assistive technology.
template <typename TBox>
TBox* NewAccountBox(QWidget* parent, QFormLayout* form, const char* name, const char* caption) {
  auto* box = new TBox(parent);
  box->setObjectName(QString::fromLatin1(name));
  auto* label = new QLabel(QString::fromLatin1(caption), parent);
  label->setBuddy(box);
  form->addRow(label, box);
  box->setAccessibleName(
      QString::fromLatin1(caption).remove(QLatin1Char('&')).remove(QLatin1Char(':')));
  return box;
}

QLineEdit* NewAccountEdit(QWidget* parent, QFormLayout* form, const char* name,
                          const char* caption) {
  return NewAccountBox<QLineEdit>(parent, form, name, caption);
}

TPasswordEdit* NewAccountPassword(QWidget* parent, QFormLayout* form, const char* name,
                                  const char* caption) {
  return NewAccountBox<TPasswordEdit>(parent, form, name, caption);
}

TIntEdit* NewAccountPort(QWidget* parent, QFormLayout* form, const char* name, int value) {
  auto* box = NewAccountBox<TIntEdit>(parent, form, name, "P&ort:");
  // Five digit places; the range is checked when the box is left, with a
  // message, so 0 stands for "no port".
  box->SetMin(0);
  box->SetMax(99999);
  box->SetDefaultValue(0);
  box->SetValue(value);
  return box;
}

// A QLineEdit's exit: the user left it (or pressed Enter).
void OnLeft(QLineEdit* box, QObject* context, std::function<void()> handler) {
  QObject::connect(box, &QLineEdit::editingFinished, context, std::move(handler));
}

// The shape the POP and web-mail pages share: a sheet of the accounts
// notebook holding a notebook of two pages, "Default" (a bar with one tab
// per account above the chosen account's form) and "NoAccounts", which
// shows first. The caller fills both pages and ends them with a stretch.
struct TAccountsPages {
  QWidget* Sheet = nullptr;
  QStackedWidget* Notebook = nullptr;
  QWidget* DefaultPage = nullptr;
  QVBoxLayout* DefaultLayout = nullptr;
  QTabBar* TabBar = nullptr;
  QFormLayout* Form = nullptr;
  QWidget* NoAccountsPage = nullptr;
  QVBoxLayout* NoAccountsLayout = nullptr;
  // Hands the page's controls to the window's fields.
  void Into(QWidget*& sheet, QStackedWidget*& notebook, QWidget*& defaultPage, QTabBar*& tabBar,
            QWidget*& noAccountsPage) const {
    sheet = Sheet;
    notebook = Notebook;
    defaultPage = DefaultPage;
    tabBar = TabBar;
    noAccountsPage = NoAccountsPage;
  }
};

struct TAccountsPagesNames {
  const char* Sheet;
  const char* Caption;
  const char* Notebook;
  const char* TabBar;
  const char* TabBarAccessible;
};

TAccountsPages NewAccountsPages(QTabWidget* accounts, const TAccountsPagesNames& names) {
  TAccountsPages pages;
  pages.Sheet = new QWidget(accounts);
  pages.Sheet->setObjectName(QString::fromLatin1(names.Sheet));
  accounts->addTab(pages.Sheet, QString::fromLatin1(names.Caption));
  auto* sheetLayout = new QVBoxLayout(pages.Sheet);
  pages.Notebook = new QStackedWidget(pages.Sheet);
  pages.Notebook->setObjectName(QString::fromLatin1(names.Notebook));
  sheetLayout->addWidget(pages.Notebook);

  pages.DefaultPage = new QWidget(pages.Notebook);
  pages.DefaultPage->setObjectName(QStringLiteral("Default"));
  pages.Notebook->addWidget(pages.DefaultPage);
  pages.DefaultLayout = new QVBoxLayout(pages.DefaultPage);
  pages.TabBar = new QTabBar(pages.DefaultPage);
  pages.TabBar->setObjectName(QString::fromLatin1(names.TabBar));
  pages.TabBar->setAccessibleName(QString::fromLatin1(names.TabBarAccessible));
  pages.TabBar->setExpanding(false);
  pages.TabBar->setFocusPolicy(Qt::StrongFocus);
  pages.DefaultLayout->addWidget(pages.TabBar);
  pages.Form = new QFormLayout();
  pages.DefaultLayout->addLayout(pages.Form);

  pages.NoAccountsPage = new QWidget(pages.Notebook);
  pages.NoAccountsPage->setObjectName(QStringLiteral("NoAccounts"));
  pages.Notebook->addWidget(pages.NoAccountsPage);
  pages.NoAccountsLayout = new QVBoxLayout(pages.NoAccountsPage);
  pages.Notebook->setCurrentWidget(pages.NoAccountsPage);
  return pages;
}

// A plain sheet of the accounts notebook: a form over the sheet's own
// controls; answers the form, `layout` the sheet's layout below it.
QFormLayout* NewAccountSheet(QTabWidget* accounts, QWidget*& sheet, const char* name,
                             const char* caption, QVBoxLayout*& layout) {
  sheet = new QWidget(accounts);
  sheet->setObjectName(QString::fromLatin1(name));
  accounts->addTab(sheet, QString::fromLatin1(caption));
  layout = new QVBoxLayout(sheet);
  auto* form = new QFormLayout();
  layout->addLayout(form);
  return form;
}

// A move to another account's tab: the bar goes back to the old tab when
// `changing` refuses to leave it (its form holds a change it cannot take);
// otherwise the chosen tab is found again by its account, since leaving may
// have deleted an account, and `change` shows it. `tabIndex` keeps the tab
// shown; `refreshing` is set while the bar is moved here.
void ConnectAccountsTabBar(QTabBar* bar, QObject* context, int* tabIndex, bool* refreshing,
                           std::function<bool()> changing, std::function<void()> change) {
  QObject::connect(bar, &QTabBar::currentChanged, context,
                   [=, changing = std::move(changing), change = std::move(change)](int index) {
    if (*refreshing) return;
    const int old = *tabIndex;
    if (old == index) return;
    const std::string target =
        index >= 0 ? bar->tabData(index).toString().toStdString() : std::string();
    const bool toNewTab = index >= 0 && target.empty();
    *tabIndex = old;
    if (old >= 0 && old < bar->count() && !changing()) {
      *refreshing = true;
      bar->setCurrentIndex(old);
      *refreshing = false;
      return;
    }
    int now = -1;
    for (int i = 0; i < bar->count(); ++i) {
      const std::string id = bar->tabData(i).toString().toStdString();
      if ((toNewTab && id.empty()) || (!toNewTab && id == target)) now = i;
    }
    *refreshing = true;
    if (now >= 0) bar->setCurrentIndex(now);
    *refreshing = false;
    *tabIndex = bar->currentIndex();
    change();
  });
}

}  // namespace

// The look-up threads of the POP page. The stop flag ends their DNS waits
// (shut-down, the window going away); joined before the window is freed.
struct TMainQuorForm::TAccountLookups {
  std::atomic<bool> Stop{false};
  std::mutex Lock;
  std::vector<std::thread> Threads;
  std::atomic<int> Running{0};

  ~TAccountLookups() { StopAll(); }
  void StopAll() {
    Stop.store(true);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> guard(Lock);
      threads.swap(Threads);
    }
    for (std::thread& thread : threads)
      if (thread.joinable()) thread.join();
  }
};

// ---------------------------------------------------------------------------
// Building the tab

void TMainQuorForm::BuildAccountsTab() {
  FAccountLookups = std::make_shared<TAccountLookups>();
  AccountsSaveTimer = new QTimer(this);
  AccountsSaveTimer->setObjectName(QStringLiteral("AccountsSaveTimer"));
  AccountsSaveTimer->setSingleShot(true);
  connect(AccountsSaveTimer, &QTimer::timeout, this, [this] {
    if (!IsClosing()) SaveAccounts();
  });

  SingleUserAccountsTabSheet = new QWidget(MainPageControl);
  SingleUserAccountsTabSheet->setObjectName(QStringLiteral("SingleUserAccountsTabSheet"));
  MainPageControl->addTab(SingleUserAccountsTabSheet, QStringLiteral("&Accounts"));
  auto* tabLayout = new QVBoxLayout(SingleUserAccountsTabSheet);
  AccountsPageControl = new QTabWidget(SingleUserAccountsTabSheet);
  AccountsPageControl->setObjectName(QStringLiteral("AccountsPageControl"));
  AccountsPageControl->setAccessibleName(QStringLiteral("Accounts"));
  tabLayout->addWidget(AccountsPageControl);

  // "&POP Accounts"
  const TAccountsPages pop = NewAccountsPages(
      AccountsPageControl, {"SingleUserPopAccTabSheet", "&POP Accounts", "PopAccountsNotebook",
                            "PopAccountsTabControl", "POP accounts"});
  pop.Into(SingleUserPopAccTabSheet, PopAccountsNotebook, PopAccountsDefaultPage,
           PopAccountsTabControl, PopAccountsNoAccountsPage);
  QVBoxLayout* defaultLayout = pop.DefaultLayout;
  QFormLayout* popForm = pop.Form;
  SingleUserPopAddrEdit =
      NewAccountEdit(PopAccountsDefaultPage, popForm, "SingleUserPopAddrEdit", "&E-Mail Address:");
  SingleUserPopUseridEdit =
      NewAccountEdit(PopAccountsDefaultPage, popForm, "SingleUserPopUseridEdit", "User &Id:");
  SingleUserPopPasswordEdit = NewAccountPassword(PopAccountsDefaultPage, popForm,
                                                 "SingleUserPopPasswordEdit", "Pass&word:");
  SingleUserPopServerEdit =
      NewAccountEdit(PopAccountsDefaultPage, popForm, "SingleUserPopServerEdit", "Pop Ser&ver:");
  SingleUserPopPortIntEdit =
      NewAccountPort(PopAccountsDefaultPage, popForm, "SingleUserPopPortIntEdit", 110);
  auto* popChecks = new QHBoxLayout();
  defaultLayout->addLayout(popChecks);
  EnablePopAccCheckBox = NewCheckBox(PopAccountsDefaultPage, popChecks, "EnablePopAccCheckBox",
                                         "Process using Halvorn", true);
  MaskPopPassCheckBox = NewCheckBox(PopAccountsDefaultPage, popChecks, "MaskPopPassCheckBox",
                                        "&Mask Password", true);
  DelPopAccButton = new QPushButton(QStringLiteral("&Delete this Account"), PopAccountsDefaultPage);
  DelPopAccButton->setObjectName(QStringLiteral("DelPopAccButton"));
  popChecks->addWidget(DelPopAccButton);
  defaultLayout->addStretch(1);
  QVBoxLayout* noLayout = pop.NoAccountsLayout;
  noLayout->addWidget(new QLabel(QStringLiteral("No POP accounts are currently defined."),
                                 PopAccountsNoAccountsPage));
  noLayout->addWidget(new QLabel(QStringLiteral("Halvorn automatically detects your POP accounts."),
                                 PopAccountsNoAccountsPage));
  noLayout->addStretch(1);
  ConnectAccountsTabBar(
      PopAccountsTabControl, this, &FPopTabIndex, &FPopRefreshing,
      [this] { return PopAccountsTabControlChanging(); }, [this] { PopAccountsTabControlChange(); });
  OnLeft(SingleUserPopAddrEdit, this, [this] { SingleUserPopControlExit(SingleUserPopAddrEdit); });
  OnLeft(SingleUserPopUseridEdit, this,
         [this] { SingleUserPopControlExit(SingleUserPopUseridEdit); });
  OnLeft(SingleUserPopServerEdit, this,
         [this] { SingleUserPopControlExit(SingleUserPopServerEdit); });
  SingleUserPopPasswordEdit->OnExit = [this] {
    SingleUserPopControlExit(SingleUserPopPasswordEdit);
  };
  SingleUserPopPortIntEdit->OnExit = [this] {
    SingleUserPopControlExit(SingleUserPopPortIntEdit);
  };
  connect(EnablePopAccCheckBox, &QCheckBox::clicked, this, [this] { EnablePopAccCheckBoxClick(); });
  connect(MaskPopPassCheckBox, &QCheckBox::clicked, this,
          [this] { MaskPasswordCheckBoxClick(MaskPopPassCheckBox, SingleUserPopPasswordEdit); });
  connect(DelPopAccButton, &QPushButton::clicked, this, [this] { DelPopAccButtonClick(true); });

  // "&SMTP Account"
  QVBoxLayout* smtpLayout = nullptr;
  QFormLayout* smtpForm = NewAccountSheet(AccountsPageControl, SingleUserSMTPAccTabSheet,
                                          "SingleUserSMTPAccTabSheet", "&SMTP Account", smtpLayout);
  SingleUserSmptUseridEdit =
      NewAccountEdit(SingleUserSMTPAccTabSheet, smtpForm, "SingleUserSmptUseridEdit", "User &Id:");
  SingleUserSmptPasswordEdit = NewAccountPassword(SingleUserSMTPAccTabSheet, smtpForm,
                                                  "SingleUserSmptPasswordEdit", "Pass&word:");
  SingleUserSmptServerEdit = NewAccountEdit(SingleUserSMTPAccTabSheet, smtpForm,
                                            "SingleUserSmptServerEdit", "SM&TP Server:");
  SingleUserSmptPortIntEdit =
      NewAccountPort(SingleUserSMTPAccTabSheet, smtpForm, "SingleUserSmptPortIntEdit", 25);
  SingleUserSmptMaskCheckBox = NewCheckBox(SingleUserSMTPAccTabSheet, smtpLayout,
                                               "SingleUserSmptMaskCheckBox", "&Mask Password", true);
  smtpLayout->addStretch(1);
  OnLeft(SingleUserSmptUseridEdit, this, [this] { SingleUserSmptUseridEditExit(); });
  OnLeft(SingleUserSmptServerEdit, this, [this] { SingleUserSmptServerEditExit(); });
  SingleUserSmptPasswordEdit->OnExit = [this] { SingleUserSmptPasswordEditExit(); };
  SingleUserSmptPortIntEdit->OnExit = [this] { SingleUserSmptPortIntEditExit(); };
  connect(SingleUserSmptMaskCheckBox, &QCheckBox::clicked, this, [this] {
    MaskPasswordCheckBoxClick(SingleUserSmptMaskCheckBox, SingleUserSmptPasswordEdit);
  });

  // "&LocalHost Account"
  QVBoxLayout* localLayout = nullptr;
  QFormLayout* localForm =
      NewAccountSheet(AccountsPageControl, SingleUserLocalAccTabSheet, "SingleUserLocalAccTabSheet",
                      "&LocalHost Account", localLayout);
  SingleUserUseridEdit =
      NewAccountEdit(SingleUserLocalAccTabSheet, localForm, "SingleUserUseridEdit", "User&Id:");
  SingleUserPasswordEdit = NewAccountPassword(SingleUserLocalAccTabSheet, localForm,
                                              "SingleUserPasswordEdit", "&Password:");
  SingleUserMaskPasswordCheckBox =
      NewCheckBox(SingleUserLocalAccTabSheet, localLayout, "SingleUserMaskPasswordCheckBox",
                      "&Mask Password", true);
  EncryptAccountInformationCheckBoxWidget = NewCheckBox(
      SingleUserLocalAccTabSheet, localLayout, "EncryptAccountInformationCheckBox",
      "&Encrypt Account Information File on Disk", false);
  localLayout->addStretch(1);
  OnLeft(SingleUserUseridEdit, this, [this] { SingleUserUseridEditExit(); });
  SingleUserPasswordEdit->OnExit = [this] { SingleUserPasswordEditExit(); };
  connect(SingleUserMaskPasswordCheckBox, &QCheckBox::clicked, this, [this] {
    MaskPasswordCheckBoxClick(SingleUserMaskPasswordCheckBox, SingleUserPasswordEdit);
  });
  connect(EncryptAccountInformationCheckBoxWidget, &QCheckBox::clicked, this,
          [this] { EncryptAccountInformationCheckBoxClick(); });

  BuildWebmailAccountsPage();

  connect(AccountsPageControl, &QTabWidget::currentChanged, this, [this](int) {
    QWidget* page = AccountsPageControl->currentWidget();
    if (page == SingleUserPopAccTabSheet) SingleUserPopAccTabSheetShow();
    if (page == SingleUserSMTPAccTabSheet) SingleUserSMTPAccTabSheetShow();
    if (page == SingleUserLocalAccTabSheet) SingleUserLocalAccTabSheetShow();
    if (page == WebmailAccTabSheet) WebmailAccTabSheetShow();
  });
  connect(MainPageControl, &QTabWidget::currentChanged, this, [this](int) {
    if (MainPageControl->currentWidget() == SingleUserAccountsTabSheet)
      SingleUserAccountsTabSheetShow();
  });
}

void TMainQuorForm::SingleUserAccountsTabSheetShow() {
  if (ShuttingDown.load() || SingleUserAccountsTabSheet == nullptr) return;
  if (FSkipAccountRefreshes) return;  // posted by the page's own change
  const bool powerUser = UiMode.load() == kUiModePowerUser;
  AccountsPageControl->setTabVisible(AccountsPageControl->indexOf(SingleUserSMTPAccTabSheet),
                                     powerUser);
  AccountsPageControl->setTabVisible(AccountsPageControl->indexOf(SingleUserLocalAccTabSheet),
                                     powerUser);
  SingleUserPopAccTabSheetShow();
  SingleUserSMTPAccTabSheetShow();
  SingleUserLocalAccTabSheetShow();
  WebmailAccTabSheetShow();
}

void TMainQuorForm::ScheduleAccountsSave() {
  if (AccountsSaveTimer == nullptr || IsClosing()) return;
  AccountsSaveTimer->start(FTimings.AccountsSaveDelayMs);
  // The WM_REFRESH_ACCOUNTS the change posted are queued before this call,
  // so they are skipped; later ones rebuild the page again.
  FSkipAccountRefreshes = true;
  QMetaObject::invokeMethod(
      this, [this] { FSkipAccountRefreshes = false; }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// What the POP page and the web-mail page share: a strip of tabs, one per
// account, each carrying its account's unique id (the new-account tab none).

TRemoteAccountRef TMainQuorForm::TabAccount(QTabBar* bar, int index) {
  if (index < 0 || index >= bar->count()) return nullptr;
  const std::string id = bar->tabData(index).toString().toStdString();
  if (id.empty()) return nullptr;
  return CurrentLocalAccount()->FindRemoteAccountById(id);
}

TMainQuorForm::TAccountStrip TMainQuorForm::PopStrip() {
  return {PopAccountsTabControl,     PopAccountsNotebook, PopAccountsDefaultPage,
          PopAccountsNoAccountsPage, &FPopTabIndex,       &FPopRefreshing};
}

TMainQuorForm::TAccountStrip TMainQuorForm::WebmailStrip() {
  return {WebmailAccountsTabControl,     WebmailAccountsNotebook, WebmailAccountsDefaultPage,
          WebmailAccountsNoAccountsPage, &FWebmailTabIndex,       &FWebmailRefreshing};
}

void TMainQuorForm::RefillAccountTabs(const TAccountStrip& strip,
                                      const std::vector<TAccountTab>& tabs) {
  QTabBar* bar = strip.Bar;
  const int remembered = bar->currentIndex();
  while (bar->count() > 0) bar->removeTab(0);
  for (const TAccountTab& tab : tabs) {
    const int index = bar->addTab(QString::fromUtf8(tab.Caption.c_str()));
    bar->setTabData(index, QString::fromStdString(tab.Id));
  }
  strip.Notebook->setCurrentWidget(!tabs.empty() ? strip.DefaultPage : strip.NoAccountsPage);
  // A tab bar changed while hidden keeps the size it had empty: ask again.
  bar->updateGeometry();
  // The tab that was current stays current.
  if (remembered >= 0 && remembered < bar->count()) bar->setCurrentIndex(remembered);
  *strip.Refreshing = false;
  *strip.TabIndex = bar->currentIndex();
}

TRemoteAccountRef TMainQuorForm::ShownTabAccount(const TAccountStrip& strip, bool& gone) {
  QTabBar* bar = strip.Bar;
  *strip.Refreshing = true;
  if (bar->currentIndex() < 0) bar->setCurrentIndex(0);
  *strip.TabIndex = bar->currentIndex();
  TRemoteAccountRef account = TabAccount(bar, *strip.TabIndex);
  // A merge or a deletion took the account the tab names: the caller
  // rebuilds the page without it.
  gone = !account && !bar->tabData(*strip.TabIndex).toString().isEmpty();
  if (gone) *strip.Refreshing = false;
  return account;
}

bool TMainQuorForm::AllowLeavingAccountTab(bool incomplete) {
  bool allow = true;
  if (incomplete && FAskIncompleteAccount) {
    const int answer = AskUser(kIncompleteAccountQuestion, platform::mtConfirmation,
                               platform::mbYes | platform::mbNo | platform::mbYesToAll);
    if (answer == platform::mrYesToAll) FAskIncompleteAccount = false;
    allow = answer == platform::mrYes || answer == platform::mrYesToAll;
  }
  if (allow) {
    if (QWidget* focused = focusWidget()) focused->clearFocus();
  }
  return allow;
}

TRemoteAccountRef TMainQuorForm::AddTypedAccount(const std::function<void(TRemoteAccount&)>& fill) {
  return CurrentLocalAccount()->RemoteAccounts->Add({}, [&](TRemoteAccount& made) {
    made.AutoGenerated.store(false);
    made.NewThisRun.store(false);
    fill(made);
  });
}

void TMainQuorForm::NameAccountTab(QTabBar* bar, int index, const std::string& id, int newTabAt,
                                   const char* newTabCaption) {
  bar->setTabData(index, QString::fromStdString(id));
  if (newTabAt < 0) return;
  bar->insertTab(newTabAt, QString::fromLatin1(newTabCaption));
  bar->setTabData(newTabAt, QString());
}

void TMainQuorForm::LocalAccountTakesWhatItLacks(const TRemoteAccount& account) {
  const TLocalAccountRef local = CurrentLocalAccount();
  if (local->UserId().empty() && !account.UserId().empty()) local->SetUserId(account.UserId());
  if (local->Password().empty()) local->SetPassword(account.Password());
}

bool TMainQuorForm::RemoveTabAccount(const TRemoteAccountRef& account, bool fromButton) {
  if (fromButton &&
      AskUser("Are you sure you want to delete this account?", platform::mtConfirmation,
              platform::mbYes | platform::mbNo) != platform::mrYes)
    return false;
  if (const std::shared_ptr<TRemoteAccounts> collection = account->Collection())
    collection->Remove(account.get());
  return true;
}

// ---------------------------------------------------------------------------
// The POP page

TRemoteAccountRef TMainQuorForm::PopTabAccount(int index) {
  return TabAccount(PopAccountsTabControl, index);
}

void TMainQuorForm::SingleUserPopAccTabSheetShow() {
  if (FInFormCreate || FStartupPending || PopAccountsTabControl == nullptr) return;
  FPopRefreshing = true;
  // The password shows masked whenever the page is shown.
  MaskPopPassCheckBox->setChecked(true);
  SingleUserPopPasswordEdit->SetMasked(true);
  // A tab per POP3 account of the local account (web-mail accounts have a page of their own).
  std::vector<TAccountTab> tabs;
  for (const TRemoteAccountRef& account : CurrentLocalAccount()->RemoteAccounts->Snapshot()) {
    if (account->IsWebmail()) continue;
    std::string caption = account->EmailAddress();
    if (caption.empty()) caption = account->UserId() + "@" + account->GetHostText(false);
    tabs.push_back({caption, account->UniqueId()});
  }
  // Power User mode types a new account on a tab of its own; the other modes show the page without
  // accounts while there is none.
  if (UiMode.load() == kUiModePowerUser) tabs.push_back({kNewPopAccountCaption, {}});
  RefillAccountTabs(PopStrip(), tabs);
  PopAccountsTabControlChange();
}

void TMainQuorForm::PopAccountsTabControlChange() {
  if (PopAccountsTabControl->count() == 0) return;
  bool gone = false;
  const TRemoteAccountRef account = ShownTabAccount(PopStrip(), gone);
  if (gone) return SingleUserPopAccTabSheetShow();
  if (!account) {
    SingleUserPopAddrEdit->clear();
    ShowCredential(SingleUserPopUseridEdit, {});
    ShowCredential(SingleUserPopPasswordEdit, {});
    SingleUserPopServerEdit->clear();
    SingleUserPopPortIntEdit->SetValue(110);
    EnablePopAccCheckBox->setChecked(true);
    MaskPopPassCheckBox->setChecked(true);
    SingleUserPopPasswordEdit->SetMasked(true);
  } else {
    SingleUserPopAddrEdit->setText(QString::fromUtf8(account->EmailAddress().c_str()));
    ShowCredential(SingleUserPopUseridEdit, account->UserId());
    ShowCredential(SingleUserPopPasswordEdit, account->Password());
    SingleUserPopServerEdit->setText(QString::fromUtf8(account->GetHostText(false).c_str()));
    SingleUserPopPortIntEdit->SetValue(account->Port.load());
    EnablePopAccCheckBox->setChecked(account->ProcessUsingQuor.load());
  }
  FPopRefreshing = false;
}

bool TMainQuorForm::PopAccountsTabControlChanging() {
  const int index = FPopTabIndex;
  const TRemoteAccountRef account = PopTabAccount(index);
  if (!account) return true;  // the "New Pop Account" tab may always be left
  const bool boxes[] = {!SingleUserPopAddrEdit->text().isEmpty(),
                        !SingleUserPopServerEdit->text().isEmpty(),
                        !SingleUserPopPasswordEdit->text().isEmpty(),
                        !SingleUserPopUseridEdit->text().isEmpty()};
  int filled = 0;
  for (bool f : boxes) filled += f ? 1 : 0;
  if (filled == 0) DelPopAccButtonClick(false);
  return AllowLeavingAccountTab(filled > 0 && filled < 4);
}

void TMainQuorForm::SingleUserPopControlExit(QWidget* box) {
  if (FPopRefreshing || PopAccountsTabControl->count() == 0) return;
  const int index = PopAccountsTabControl->currentIndex();
  if (index < 0) return;
  const bool powerUser = UiMode.load() == kUiModePowerUser;
  TRemoteAccountRef account = PopTabAccount(index);
  if (!account && !powerUser) return;

  // What the box holds is checked before anything changes.
  std::string problem;
  std::string userId, password, server;
  int port = 0;
  if (box == SingleUserPopUseridEdit) {
    userId = CredentialBytes(SingleUserPopUseridEdit);
    problem = CredentialProblem("User Id", userId);
  } else if (box == SingleUserPopPasswordEdit) {
    password = CredentialBytes(SingleUserPopPasswordEdit);
    problem = CredentialProblem("Password", password);
  } else if (box == SingleUserPopServerEdit) {
    server = TrimText(AccountBoxText(SingleUserPopServerEdit));
    if (account && server == account->GetHostText(false)) box = nullptr;  // unchanged: nothing
    else problem = AccountHostProblem("Pop Server", server);
  } else if (box == SingleUserPopPortIntEdit) {
    port = AccountPortValue(SingleUserPopPortIntEdit);
    if (port == 0) problem = PortProblem("POP account's Port");
  }
  if (!problem.empty()) {
    ShowUserMessage(problem);
    // The box shows what is in use again.
    FPopRefreshing = false;
    if (account) {
      PopAccountsTabControlChange();
    } else if (box == SingleUserPopPortIntEdit) {
      SingleUserPopPortIntEdit->SetValue(110);
    } else if (auto* edit = qobject_cast<QLineEdit*>(box)) {
      edit->clear();
    }
    return;
  }
  if (box == nullptr) return;

  // The tab shows the account's address, else user@server.
  std::string caption = AccountBoxText(SingleUserPopAddrEdit);
  if (caption.empty())
    caption = AccountBoxText(SingleUserPopUseridEdit) + "@" + AccountBoxText(SingleUserPopServerEdit);
  PopAccountsTabControl->setTabText(index, QString::fromUtf8(caption.c_str()));
  const TLocalAccountRef local = CurrentLocalAccount();
  // Typing on the new-account tab makes the account.
  if (!account) {
    // A new account takes what the other boxes already hold, all of it
    // before any walker of the accounts can meet it.
    const std::string typedUser = CredentialBytes(SingleUserPopUseridEdit);
    const std::string typedPassword = CredentialBytes(SingleUserPopPasswordEdit);
    const int typedPort = AccountPortValue(SingleUserPopPortIntEdit);
    const bool enabled = EnablePopAccCheckBox->isChecked();
    account = AddTypedAccount([&](TRemoteAccount& made) {
      if (box != SingleUserPopUseridEdit && CredentialProblem({}, typedUser).empty())
        made.SetUserId(typedUser);
      if (box != SingleUserPopPasswordEdit && CredentialProblem({}, typedPassword).empty())
        made.SetPassword(typedPassword);
      made.Port.store(typedPort != 0 ? typedPort : 110);
      made.ProcessUsingQuor.store(enabled);
    });
    FPopRefreshing = true;
    NameAccountTab(PopAccountsTabControl, index, account->UniqueId(),
                   PopAccountsTabControl->count(), kNewPopAccountCaption);
    FPopRefreshing = false;
  }
  // The box that was left sets its field.
  if (box == SingleUserPopAddrEdit) {
    account->AutoGenerated.store(false);
    const std::string address = TrimText(AccountBoxText(SingleUserPopAddrEdit));
    account->SetEmailAddress(address);
    std::string localPart, domain;
    // An address that does not parse is kept as typed, without a look-up.
    if (SplitEmailAddress(address, localPart, domain) && !localPart.empty()) {
      if (account->UserId().empty()) {
        account->SetUserId(localPart);
        ShowCredential(SingleUserPopUseridEdit, localPart);
      }
      if (SingleUserPopServerEdit->text().isEmpty() && !domain.empty())
        StartPopLookup(account->UniqueId(), domain, {});
    }
  } else if (box == SingleUserPopUseridEdit) {
    account->SetUserId(userId);
    account->AutoGenerated.store(false);
  } else if (box == SingleUserPopPasswordEdit) {
    account->SetPassword(password);
    account->AutoGenerated.store(false);
  } else if (box == SingleUserPopServerEdit) {
    account->AutoGenerated.store(false);
    account->SetHost(server, false);
    SingleUserPopServerEdit->setText(QString::fromStdString(server));
    // A dotted address is its own answer.
    if (!IsDottedIPv4(server)) StartPopLookup(account->UniqueId(), {}, server);
  } else if (box == SingleUserPopPortIntEdit) {
    account->Port.store(port);
  }
  // The first account's credentials fill the SMTP and local account's empty fields.
  if (local->SMTPUserId().empty()) local->SetSMTPUserId(account->UserId());
  if (local->SMTPPassword().empty()) local->SetSMTPPassword(account->Password());
  if (local->SMTPServer().empty()) local->SetSMTPServer(account->GetHostText(false));
  LocalAccountTakesWhatItLacks(*account);
  ScheduleAccountsSave();
}

void TMainQuorForm::StartPopLookup(const std::string& accountId, const std::string& domain,
                                   const std::string& host) {
  if (!FAccountLookups || ShuttingDown.load()) return;
  std::shared_ptr<TAccountLookups> lookups = FAccountLookups;
  QPointer<TMainQuorForm> window(this);
  const int mxMs = FTimings.MxLookupMs;
  const int hostMs = FTimings.HostLookupMs;
  lookups->Running.fetch_add(1);
  std::lock_guard<std::mutex> guard(lookups->Lock);
  lookups->Threads.emplace_back([lookups, window, accountId, domain, host, mxMs, hostMs] {
    struct TDone {
      std::atomic<int>& Running;
      ~TDone() { Running.fetch_sub(1); }
    } done{lookups->Running};
    const TRemoteAccountRef account = GlobalLocalAccounts().FindRemoteAccountById(accountId);
    if (!account) return;
    if (!domain.empty()) {
      // The address box was left: the account's own hosts first, else the
      // domain's first mail exchanger.
      std::string found = account->GetHostText(true);
      if (found.empty()) {
        std::string mx;
        if (DnsMXLookupFirst(domain, mx, true, &lookups->Stop, mxMs) == dns_NoError &&
            !mx.empty() && !lookups->Stop.load()) {
          // Only while no host was entered meanwhile.
          if (account->GetHostText(false).empty()) account->AddHost(mx);
          found = mx;
        }
      }
      if (found.empty() || lookups->Stop.load()) return;
      platform::PostToMainThread(
          [window, accountId, found] {
            if (!window) return;
            const TRemoteAccountRef still =
                GlobalLocalAccounts().FindRemoteAccountById(accountId);
            if (!still) return;  // deleted meanwhile: nothing to fill
            const int index = window->PopAccountsTabControl->currentIndex();
            if (window->PopAccountsTabControl->tabData(index).toString().toStdString() ==
                    accountId &&
                window->SingleUserPopServerEdit->text().isEmpty())
              window->SingleUserPopServerEdit->setText(
                  QString::fromUtf8(still->GetHostText(false).c_str()));
            window->ScheduleAccountsSave();
          });
      return;
    }
    std::uint32_t address = 0;
    const TDNSResult result = DnsIPLookupNumber(host, address, true, &lookups->Stop, hostMs);
    if (lookups->Stop.load()) return;
    if (result == dns_NoError && address != 0) return;
    platform::PostToMainThread([window, accountId, host] {
      if (!window) return;
      const TRemoteAccountRef still = GlobalLocalAccounts().FindRemoteAccountById(accountId);
      // Only while the account still names that host.
      if (!still || still->GetHostText(false) != host) return;
      window->ShowUserMessage("Could not locate POP server \"" + host + "\"");
    });
  });
}

void TMainQuorForm::StopAccountLookups() {
  if (FAccountLookups) FAccountLookups->StopAll();
}

int TMainQuorForm::AccountLookupsRunning() const {
  return FAccountLookups ? FAccountLookups->Running.load() : 0;
}

void TMainQuorForm::EnablePopAccCheckBoxClick() {
  const TRemoteAccountRef account = PopTabAccount(PopAccountsTabControl->currentIndex());
  if (!account) return;
  const bool checked = EnablePopAccCheckBox->isChecked();
  if (!checked) {
    // 1. The account's mail that was downloaded: waiting to be processed,
    // processed and held.
    const TMailStore::TAccountMail mail = GetMailStore().CountAccountMail(account->UniqueId());
    const int n = mail.Unprocessed + mail.Local;
    // Power User mode asks before the local copies go; a no keeps the account processed.
    if (n > 0 && UiMode.load() == kUiModePowerUser) {
      const std::string question =
          "Halvorn has downloaded " + std::to_string(n) +
          " email from this account.\r\nWould you like to delete the local copies?\r\nNote: "
          "These email are still on your server and will be downloaded unprocessed next time "
          "you check your mail.";
      if (AskUser(question, platform::mtConfirmation, platform::mbYes | platform::mbCancel) !=
          platform::mrYes) {
        EnablePopAccCheckBox->setChecked(true);
        return;
      }
    }
    // The local copies go and their messages go back to the server's
    // side, so the next download fetches them again, unprocessed now, as
    // the question says. Those still waiting to be processed are given back
    // by the incoming processing when it meets them.
    TMailStore::TBatch batch(GetMailStore());
    GetMailStore().GiveBackAccountMail(batch, account->UniqueId(), "Excluded Account");
    const std::string error = batch.Commit();
    if (!error.empty())
      Log(kAccountsTabLog, "Could not give the local copies back to the server: " + error, 9,
          true);
  }
  account->ProcessUsingQuor.store(checked);
  ScheduleAccountsSave();
}

void TMainQuorForm::DelPopAccButtonClick(bool fromButton) {
  // The tab the fields show: while a tab is being left, the bar already
  // names the next one.
  const TRemoteAccountRef account = PopTabAccount(FPopTabIndex);
  if (!account || !RemoveTabAccount(account, fromButton)) return;
  SingleUserPopAccTabSheetShow();
  ScheduleAccountsSave();
}

void TMainQuorForm::MaskPasswordCheckBoxClick(QCheckBox* mask, TPasswordEdit* password) {
  if (!password->text().isEmpty() && !mask->isChecked()) {
    if (AskUser("You will have to re-enter your password if you unmask it.\r\nContinue?",
                platform::mtConfirmation, platform::mbYes | platform::mbNo) != platform::mrYes) {
      mask->setChecked(true);
      return;
    }
  }
  password->SetMasked(mask->isChecked());
}

// ---------------------------------------------------------------------------
// The SMTP and LocalHost pages

void TMainQuorForm::SingleUserLocalAccTabSheetShow() {
  if (FInFormCreate || SingleUserUseridEdit == nullptr) return;
  const TLocalAccountRef local = CurrentLocalAccount();
  ShowCredential(SingleUserUseridEdit, local->UserId());
  ShowCredential(SingleUserPasswordEdit, local->Password());
  EncryptAccountInformationCheckBoxWidget->setChecked(FFiles->EncryptAccounts());
}

void TMainQuorForm::SingleUserSMTPAccTabSheetShow() {
  if (FInFormCreate || SingleUserSmptUseridEdit == nullptr) return;
  const TLocalAccountRef local = CurrentLocalAccount();
  ShowCredential(SingleUserSmptUseridEdit, local->SMTPUserId());
  ShowCredential(SingleUserSmptPasswordEdit, local->SMTPPassword());
  SingleUserSmptServerEdit->setText(QString::fromUtf8(local->SMTPServer().c_str()));
  SingleUserSmptPortIntEdit->SetValue(local->SMTPPort.load());
}

bool TMainQuorForm::AcceptCredential(QLineEdit* box, const std::string& field,
                                     const std::string& current, std::string& bytes) {
  bytes = CredentialBytes(box);
  const std::string problem = CredentialProblem(field, bytes);
  if (problem.empty()) return true;
  ShowUserMessage(problem);
  ShowCredential(box, current);
  return false;
}

namespace {
// A box left empty takes what the user typed in another.
void FillIfEmpty(QLineEdit* box, const QLineEdit* from) {
  if (box->text().isEmpty()) box->setText(from->text());
}
}  // namespace

void TMainQuorForm::LocalCredentialExit(QLineEdit* box, const std::string& field,
                                        const std::string& current,
                                        const std::function<void(const std::string&)>& store,
                                        std::initializer_list<QLineEdit*> others) {
  std::string bytes;
  if (!AcceptCredential(box, field, current, bytes)) return;
  store(bytes);
  for (QLineEdit* other : others) FillIfEmpty(other, box);
  ScheduleAccountsSave();
}

void TMainQuorForm::SingleUserUseridEditExit() {
  const TLocalAccountRef local = CurrentLocalAccount();
  LocalCredentialExit(SingleUserUseridEdit, "User Id", local->UserId(),
                      [&](const std::string& bytes) { local->SetUserId(bytes); },
                      {SingleUserPopUseridEdit, SingleUserSmptUseridEdit});
}

void TMainQuorForm::SingleUserPasswordEditExit() {
  const TLocalAccountRef local = CurrentLocalAccount();
  LocalCredentialExit(SingleUserPasswordEdit, "Password", local->Password(),
                      [&](const std::string& bytes) { local->SetPassword(bytes); },
                      {SingleUserPopPasswordEdit, SingleUserSmptPasswordEdit});
}

void TMainQuorForm::SingleUserSmptUseridEditExit() {
  const TLocalAccountRef local = CurrentLocalAccount();
  LocalCredentialExit(SingleUserSmptUseridEdit, "SMTP User Id", local->SMTPUserId(),
                      [&](const std::string& bytes) { local->SetSMTPUserId(bytes); },
                      {SingleUserUseridEdit});
}

void TMainQuorForm::SingleUserSmptPasswordEditExit() {
  const TLocalAccountRef local = CurrentLocalAccount();
  LocalCredentialExit(SingleUserSmptPasswordEdit, "SMTP Password", local->SMTPPassword(),
                      [&](const std::string& bytes) { local->SetSMTPPassword(bytes); },
                      {SingleUserPasswordEdit});
}

void TMainQuorForm::SingleUserSmptServerEditExit() {
  const std::string server = TrimText(AccountBoxText(SingleUserSmptServerEdit));
  const TLocalAccountRef local = CurrentLocalAccount();
  if (server == local->SMTPServer()) return;
  if (server.empty()) {
    // Allowed: the user may not know it yet.
    ShowUserMessage(
        "No SMTP server is entered: no mail leaves through one until it is entered.");
  } else if (const std::string problem = AccountHostProblem("SMTP Server", server);
             !problem.empty()) {
    ShowUserMessage(problem);
    SingleUserSmptServerEdit->setText(QString::fromUtf8(local->SMTPServer().c_str()));
    return;
  }
  local->SetSMTPServer(server);
  SingleUserSmptServerEdit->setText(QString::fromStdString(server));
  ScheduleAccountsSave();
}

void TMainQuorForm::SingleUserSmptPortIntEditExit() {
  const TLocalAccountRef local = CurrentLocalAccount();
  const int port = AccountPortValue(SingleUserSmptPortIntEdit);
  if (port == 0) {
    ShowUserMessage(PortProblem("SMTP account's Port"));
    SingleUserSmptPortIntEdit->SetValue(local->SMTPPort.load());
    return;
  }
  local->SMTPPort.store(port);
  ScheduleAccountsSave();
}

void TMainQuorForm::EncryptAccountInformationCheckBoxClick() {
  // The next save writes the form the box shows. The enciphered form keeps
  // the passwords from a glance only; the file's mode is its protection.
  FFiles->SetEncryptAccounts(EncryptAccountInformationCheckBoxWidget->isChecked());
  ScheduleAccountsSave();
}

// ---------------------------------------------------------------------------
// The web-mail page

namespace {

std::string WebmailMailDomain(bool msn) {
  return std::string(msn ? kMsnMailDomain : kHotmailMailDomain);
}

// The address a web-mail account shows: the stored one, else its user id
// at its service's mail domain.
std::string WebmailCaption(const TRemoteAccount& account) {
  std::string caption = account.EmailAddress();
  if (caption.empty()) caption = account.UserId() + "@" + WebmailMailDomain(account.IsMsn());
  return caption;
}

// The second service is recognised by an address whose domain begins with
// its name ("bob@msn.com", "bob@MSN.co.uk").
bool IsMsnAddress(const std::string& address) {
  return LowerCase1252(address).find("@" + std::string(kMsnPseudoHost)) != std::string::npos;
}

}  // namespace

void TMainQuorForm::BuildWebmailAccountsPage() {
  const TAccountsPages web = NewAccountsPages(
      AccountsPageControl, {"WebmailAccTabSheet", "&Webmail Accounts", "WebmailAccountsNotebook",
                            "WebmailAccountsTabControl", "Webmail accounts"});
  web.Into(WebmailAccTabSheet, WebmailAccountsNotebook, WebmailAccountsDefaultPage,
           WebmailAccountsTabControl, WebmailAccountsNoAccountsPage);
  QVBoxLayout* defaultLayout = web.DefaultLayout;
  QFormLayout* form = web.Form;
  WebmailEmailAddressEdit = NewAccountEdit(WebmailAccountsDefaultPage, form,
                                           "WebmailEmailAddressEdit", "&Email Address:");
  WebmailEmailAddressEdit->setToolTip(QString::fromStdString(
      "Your webmail email address.|This address must end with either @" +
      WebmailMailDomain(false) + " or @" + WebmailMailDomain(true)));
  WebmailPasswordEdit = NewAccountPassword(WebmailAccountsDefaultPage, form, "WebmailPasswordEdit",
                                           "Pass&word:");
  MaskWebmailPassCheckBox = NewCheckBox(WebmailAccountsDefaultPage, defaultLayout,
                                        "MaskWebmailPassCheckBox", "&Mask Password", true);
  WebmailAccountsUnreadOnlyCheckBox =
      NewCheckBox(WebmailAccountsDefaultPage, defaultLayout, "WebmailAccountsUnreadOnlyCheckBox",
                  "&Download unread mail only.", false);
  WebmailAccountsMarkReadCheckBox = NewCheckBox(
      WebmailAccountsDefaultPage, defaultLayout, "WebmailAccountsMarkReadCheckBox",
      "Mark downloaded messages as having been &read.", true);
  auto* buttons = new QHBoxLayout();
  defaultLayout->addLayout(buttons);
  WebmailAccEnabledCheckBox = NewCheckBox(WebmailAccountsDefaultPage, buttons,
                                          "WebmailAccEnabledCheckBox", "&Account Enabled", true);
  DelWebmailAccButton =
      new QPushButton(QStringLiteral("&Delete this Account"), WebmailAccountsDefaultPage);
  DelWebmailAccButton->setObjectName(QStringLiteral("DelWebmailAccButton"));
  buttons->addWidget(DelWebmailAccButton);
  defaultLayout->addStretch(1);

  QVBoxLayout* noLayout = web.NoAccountsLayout;
  WebmailHelpButton = new QPushButton(QStringLiteral("H&elp"), WebmailAccountsNoAccountsPage);
  WebmailHelpButton->setObjectName(QStringLiteral("WebmailHelpButton"));
  noLayout->addWidget(WebmailHelpButton, 0, Qt::AlignLeft);
  noLayout->addWidget(
      new QLabel(QStringLiteral("No Webmail accounts are currently being checked by Halvorn."),
                 WebmailAccountsNoAccountsPage));
  noLayout->addWidget(new QLabel(
      QStringLiteral("Click on the help button above to learn how to check Webmail accounts using "
                     "Halvorn."),
      WebmailAccountsNoAccountsPage));
  noLayout->addStretch(1);
  ConnectAccountsTabBar(
      WebmailAccountsTabControl, this, &FWebmailTabIndex, &FWebmailRefreshing,
      [this] { return WebmailAccountsTabControlChanging(); },
      [this] { WebmailAccountsTabControlChange(); });
  connect(WebmailEmailAddressEdit, &QLineEdit::textEdited, this,
          [this] { WebmailEmailAddressEditChange(); });
  OnLeft(WebmailEmailAddressEdit, this,
         [this] { SingleUserWebmailEditExit(WebmailEmailAddressEdit); });
  WebmailPasswordEdit->OnExit = [this] { SingleUserWebmailEditExit(WebmailPasswordEdit); };
  connect(MaskWebmailPassCheckBox, &QCheckBox::clicked, this,
          [this] { MaskPasswordCheckBoxClick(MaskWebmailPassCheckBox, WebmailPasswordEdit); });
  for (QCheckBox* box :
       {WebmailAccountsUnreadOnlyCheckBox, WebmailAccountsMarkReadCheckBox, WebmailAccEnabledCheckBox})
    connect(box, &QCheckBox::clicked, this, [this, box] { WebmailOptionCheckBoxClick(box); });
  connect(DelWebmailAccButton, &QPushButton::clicked, this,
          [this] { DelWebmailAccButtonClick(true); });
  connect(WebmailHelpButton, &QPushButton::clicked, this, [this] { WebmailHelpButtonClick(); });
}

TRemoteAccountRef TMainQuorForm::WebmailTabAccount(int index) {
  return TabAccount(WebmailAccountsTabControl, index);
}

void TMainQuorForm::WebmailAccTabSheetShow() {
  if (FInFormCreate || FStartupPending || ShuttingDown.load() ||
      WebmailAccountsTabControl == nullptr)
    return;
  const bool lite = UiMode.load() == kUiModeLite;
  FWebmailRefreshing = true;
  // The password shows masked whenever the page is shown; Lite mode only shows the account.
  MaskWebmailPassCheckBox->setChecked(true);
  WebmailPasswordEdit->SetMasked(true);
  WebmailAccEnabledCheckBox->setVisible(!lite);
  MaskWebmailPassCheckBox->setVisible(!lite);
  WebmailEmailAddressEdit->setEnabled(!lite);
  WebmailPasswordEdit->setEnabled(!lite);
  // A tab per web-mail account, after the new-account tab outside Lite mode.
  std::vector<TAccountTab> tabs;
  if (!lite) tabs.push_back({kNewWebmailAccountCaption, {}});
  for (const TRemoteAccountRef& account : CurrentLocalAccount()->RemoteAccounts->Snapshot())
    if (account->IsWebmail()) tabs.push_back({WebmailCaption(*account), account->UniqueId()});
  // Lite mode without accounts shows the page that says so.
  RefillAccountTabs(WebmailStrip(), tabs);
  WebmailAccountsTabControlChange();
}

void TMainQuorForm::WebmailAccountsTabControlChange() {
  if (FWebmailRefreshing || WebmailAccountsTabControl->count() == 0) return;
  bool gone = false;
  const TRemoteAccountRef account = ShownTabAccount(WebmailStrip(), gone);
  if (gone) return WebmailAccTabSheetShow();
  if (!account) {
    WebmailEmailAddressEdit->clear();
    ShowCredential(WebmailPasswordEdit, {});
    WebmailAccountsUnreadOnlyCheckBox->setChecked(false);
    WebmailAccountsMarkReadCheckBox->setChecked(true);
    WebmailAccEnabledCheckBox->setChecked(true);
  } else if (account->IsWebmail()) {
    WebmailEmailAddressEdit->setText(QString::fromUtf8(WebmailCaption(*account).c_str()));
    ShowCredential(WebmailPasswordEdit, account->Password());
    WebmailAccountsUnreadOnlyCheckBox->setChecked(account->HasOption(kWebmailUnreadOnly));
    WebmailAccountsMarkReadCheckBox->setChecked(account->HasOption(kWebmailMarkRead));
    WebmailAccEnabledCheckBox->setChecked(account->ProcessUsingQuor.load());
  }
  FWebmailRefreshing = false;
}

bool TMainQuorForm::WebmailAccountsTabControlChanging() {
  const int index = FWebmailTabIndex;
  const bool address = !WebmailEmailAddressEdit->text().isEmpty();
  const bool password = !WebmailPasswordEdit->text().isEmpty();
  // An existing account emptied of both goes without a question.
  if (!address && !password && index > 0 && WebmailTabAccount(index))
    DelWebmailAccButtonClick(false);
  return AllowLeavingAccountTab(address != password);
}

void TMainQuorForm::WebmailEmailAddressEditChange() {
  const int index = WebmailAccountsTabControl->currentIndex();
  if (FWebmailRefreshing || index < 0) return;
  WebmailAccountsTabControl->setTabText(index, WebmailEmailAddressEdit->text());
}

void TMainQuorForm::SingleUserWebmailEditExit(QWidget* box) {
  if (FWebmailRefreshing || WebmailAccountsTabControl->count() == 0) return;
  const int index = WebmailAccountsTabControl->currentIndex();
  if (index < 0) return;
  TRemoteAccountRef account = WebmailTabAccount(index);

  // What the box holds is checked before anything changes.
  std::string address, userId, password;
  std::string problem;
  if (box == WebmailEmailAddressEdit) {
    address = TrimText(AccountBoxText(WebmailEmailAddressEdit));
    if (!address.empty() && address.find('@') == std::string::npos)
      address += "@" + WebmailMailDomain(false);
    userId = address.substr(0, address.find('@'));
    problem = CredentialProblem("Email Address", address);
    if (problem.empty() && !address.empty() && userId.empty())
      problem = "The Email Address needs a name before the \"@\"; it was not changed.";
  } else {
    password = CredentialBytes(WebmailPasswordEdit);
    problem = CredentialProblem("Password", password);
  }
  if (!problem.empty()) {
    ShowUserMessage(problem);
    // The box shows what is in use again.
    if (account) {
      WebmailAccountsTabControlChange();
      WebmailAccountsTabControl->setTabText(
          index, QString::fromUtf8(WebmailCaption(*account).c_str()));
    } else if (box == WebmailEmailAddressEdit) {
      WebmailEmailAddressEdit->clear();
      WebmailAccountsTabControl->setTabText(index, QString::fromLatin1(kNewWebmailAccountCaption));
    } else {
      ShowCredential(WebmailPasswordEdit, {});
    }
    return;
  }
  // An empty box of the new-account tab makes no account.
  if (!account && box == WebmailEmailAddressEdit && address.empty()) {
    WebmailAccountsTabControl->setTabText(index, QString::fromLatin1(kNewWebmailAccountCaption));
    return;
  }
  if (!account && box == WebmailPasswordEdit && password.empty()) return;

  // The tab shows the address as typed.
  WebmailAccountsTabControl->setTabText(index, WebmailEmailAddressEdit->text());
  // Typing on the new-account tab makes the account.
  if (!account) {
    std::int32_t bits = 0;
    if (WebmailAccountsUnreadOnlyCheckBox->isChecked()) bits |= kWebmailUnreadOnly;
    if (WebmailAccountsMarkReadCheckBox->isChecked()) bits |= kWebmailMarkRead;
    const bool enabled = WebmailAccEnabledCheckBox->isChecked();
    account = AddTypedAccount([&](TRemoteAccount& made) {
      // A web-mail account from the start: the service its address names,
      // else the first one.
      made.SetHost(std::string(!address.empty() && IsMsnAddress(address) ? kMsnPseudoHost
                                                                         : kHotmailPseudoHost),
                   false);
      if (!address.empty()) {
        made.SetUserId(userId);
        made.SetEmailAddress(userId + "@" + WebmailMailDomain(IsMsnAddress(address)));
      }
      made.Port.store(bits);
      made.ProcessUsingQuor.store(enabled);
    });
    FWebmailRefreshing = true;
    NameAccountTab(WebmailAccountsTabControl, index, account->UniqueId(),
                   UiMode.load() != kUiModeLite ? 0 : -1, kNewWebmailAccountCaption);
    FWebmailRefreshing = false;
    FWebmailTabIndex = WebmailAccountsTabControl->currentIndex();
    // A new account takes the password already typed.
    const std::string typed = CredentialBytes(WebmailPasswordEdit);
    if (box != WebmailPasswordEdit && CredentialProblem({}, typed).empty())
      account->SetPassword(typed);
  }
  // The box that was left sets its field.
  if (box == WebmailEmailAddressEdit) {
    if (!address.empty()) {
      const bool msn = IsMsnAddress(address);
      account->SetUserId(userId);
      account->SetHost(std::string(msn ? kMsnPseudoHost : kHotmailPseudoHost), false);
      const std::string shown = userId + "@" + WebmailMailDomain(msn);
      account->SetEmailAddress(shown);
      WebmailEmailAddressEdit->setText(QString::fromUtf8(shown.c_str()));
      WebmailAccountsTabControl->setTabText(WebmailAccountsTabControl->currentIndex(),
                                            QString::fromUtf8(shown.c_str()));
    }
    account->AutoGenerated.store(false);
  } else {
    account->AutoGenerated.store(false);
    account->SetPassword(password);
  }
  // A tab never goes without a caption (a password typed before any address).
  if (WebmailAccountsTabControl->tabText(WebmailAccountsTabControl->currentIndex()).isEmpty())
    WebmailAccountsTabControl->setTabText(WebmailAccountsTabControl->currentIndex(),
                                          QString::fromUtf8(WebmailCaption(*account).c_str()));
  // 4, 6. The local account takes what it lacks.
  LocalAccountTakesWhatItLacks(*account);
  // 7. Saved; the refreshes the change posted do not rebuild the page.
  ScheduleAccountsSave();
}

void TMainQuorForm::WebmailOptionCheckBoxClick(QCheckBox* box) {
  const TRemoteAccountRef account = WebmailTabAccount(WebmailAccountsTabControl->currentIndex());
  if (!account) return;
  if (box == WebmailAccEnabledCheckBox)
    account->ProcessUsingQuor.store(box->isChecked());
  else if (box == WebmailAccountsUnreadOnlyCheckBox)
    account->SetOption(kWebmailUnreadOnly, box->isChecked());
  else if (box == WebmailAccountsMarkReadCheckBox)
    account->SetOption(kWebmailMarkRead, box->isChecked());
  ScheduleAccountsSave();
}

void TMainQuorForm::DelWebmailAccButtonClick(bool fromButton) {
  // The tab the fields show: while a tab is being left, the bar already
  // names the next one.
  const TRemoteAccountRef account = WebmailTabAccount(FWebmailTabIndex);
  if (!account || !RemoveTabAccount(account, fromButton)) return;
  WebmailEmailAddressEdit->clear();
  ShowCredential(WebmailPasswordEdit, {});
  WebmailAccTabSheetShow();
  ScheduleAccountsSave();
}

// ---------------------------------------------------------------------------
// The tray menu's items

void TMainQuorForm::AutoStart1Click(bool fromMenu) {
  const std::string folder = GetStartupFolder();
  if (folder.empty()) return;  // no configuration folder: the item keeps its mark
  const std::string path = folder + "/" + platform::kAutostartEntryName;
  const std::string program = RunningProgramFile();
  const bool entered = platform::AutostartEntryNamesProgram(path, program);
  if (fromMenu) {
    std::string error;
    if (entered) {
      if (AskUser("Turning this option off will prevent Halvorn from starting up when you start "
                  "your machine.\r\nAre you sure you want to do this?",
                  platform::mtWarning, platform::mbYes | platform::mbCancel) == platform::mrYes)
        error = platform::RemoveAutostartEntry(path);
    } else if (!CreateFolderTree(folder)) {
      error = "cannot create " + folder;
    } else {
      error = WriteFileAtomically(path, platform::AutostartEntryText(program, GetHomeOverride()),
                                  0644);
    }
    if (!error.empty()) Log(kAccountsTabLog, "Auto Start: " + error, 10, true);
  }
  // The item shows what the file says.
  AutoStart1->setChecked(platform::AutostartEntryNamesProgram(path, program));
}

}  // namespace halvorn
