#include "ui/main_window/send_mail_options_form.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QEvent>
#include <QFocusEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <cmath>

#include "foundation/app/log.h"
#include "foundation/threads/mutex_critical_section.h"
#include "foundation/time/clock.h"
#include "message/email_header.h"
#include "message/email_msg.h"
#include "message/store/email_msg_list.h"
#include "message/store/mail_store.h"
#include "message/store/message_repository.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"
#include "ui/widgets/controls.h"

namespace halvorn {

namespace {

constexpr const char* kSendMailOptionsLog = "Main";
constexpr double kOneMinute = 1.0 / (24 * 60);
constexpr double kSendTimeMsPerDay = 24.0 * 60 * 60 * 1000;

// The tab's caption: the decoded subject, "&" doubled so that a subject
// never turns into a shortcut.
QString TabCaptionOf(TEmailMsg& msg) {
  std::string subject;
  {
    TCriticalSectionGuard guard(msg.MessageLock());
    if (TEmailHeader* header = msg.GetHeader()) header->GetSubject(subject);
  }
  QString caption = platform::FromCodePage1252(subject.empty() ? kNoSubjectTab : subject);
  caption.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return caption;
}

QDate DateOf(TDateTime time) {
  TDateTimeFields fields;
  if (!TryDecodeDateTime(time, fields)) return QDate::currentDate();
  return QDate(fields.Year, fields.Month, fields.Day);
}

QTime TimeOf(TDateTime time) {
  TDateTimeFields fields;
  if (!TryDecodeDateTime(time, fields)) return QTime(0, 0);
  return QTime(fields.Hour, fields.Minute, fields.Second, fields.Millisecond);
}

// The user's change of the message's options, through the store (logged
// when it could not be written: the message is being processed or sent, or
// no longer waits).
void SaveSendOptions(const TEmailMsgRef& msg, const TMailStore::TSendOptions& options) {
  if (!msg) return;
  TMailStore& store = GetMailStore();
  TMailStore::TBatch batch(store);
  std::string error = "it is being processed or sent, or is no longer waiting";
  if (store.SetSendOptions(batch, msg, options)) error = batch.Commit();
  if (!error.empty())
    Log(kSendMailOptionsLog,
        "The send options of \"" + msg->GetSubject() + "\" were not written to its file: " +
            error,
        5, true);
}

}  // namespace

TSendMailOptionsForm::TSendMailOptionsForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("SendMailOptionsForm"));
  setWindowTitle(QString::fromLatin1(kSendMailOptionsCaption));
  BuildControls();
  {
    // An empty tab bar asks for no height: the window is sized for tabs.
    const QSignalBlocker blocker(TabControl1);
    TabControl1->addTab(QString::fromLatin1(kNoSubjectTab));
    TabControl1->setMinimumHeight(TabControl1->sizeHint().height());
    TabControl1->removeTab(0);
  }
  resize(470, sizeHint().height());
  DateDateTimePicker->installEventFilter(this);
  TimeDateTimePicker->installEventFilter(this);
}

void TSendMailOptionsForm::BuildControls() {
  TabControl1 = new QTabBar(this);
  TabControl1->setObjectName(QStringLiteral("TabControl1"));
  TabControl1->setExpanding(false);
  TabControl1->setUsesScrollButtons(true);
  TabControl1->setElideMode(Qt::ElideRight);

  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("OptionsPanel"));
  RemoveQuorInfoCheckBox = new QCheckBox(
      QStringLiteral("Remove Quorvantis Information from message when sending."), page);
  RemoveQuorInfoCheckBox->setObjectName(QStringLiteral("RemoveQuorInfoCheckBox"));
  RemoveQuorInfoCheckBox->setChecked(true);
  AnonCheckBox = new QCheckBox(
      QStringLiteral("Send message anonymously. (This makes it difficult though not impossible "
                     "to identify the sender.)"),
      page);
  AnonCheckBox->setObjectName(QStringLiteral("AnonCheckBox"));
  ScheduleMessageCheckBox = new QCheckBox(QStringLiteral("Schedule message"), page);
  ScheduleMessageCheckBox->setObjectName(QStringLiteral("ScheduleMessageCheckBox"));

  ScheduleGroupBox = new QGroupBox(QStringLiteral("Send message on:"), page);
  ScheduleGroupBox->setObjectName(QStringLiteral("ScheduleGroupBox"));
  DateDateTimePicker = new QDateEdit(ScheduleGroupBox);
  DateDateTimePicker->setObjectName(QStringLiteral("DateDateTimePicker"));
  DateDateTimePicker->setCalendarPopup(true);
  DateDateTimePicker->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  AtLabel = new QLabel(QStringLiteral("At:"), ScheduleGroupBox);
  AtLabel->setObjectName(QStringLiteral("AtLabel"));
  TimeDateTimePicker = new QTimeEdit(ScheduleGroupBox);
  TimeDateTimePicker->setObjectName(QStringLiteral("TimeDateTimePicker"));
  TimeDateTimePicker->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  NowButton = new QPushButton(QStringLiteral("Now"), ScheduleGroupBox);
  NowButton->setObjectName(QStringLiteral("NowButton"));
  NowButton->setAutoDefault(false);
  auto* schedule = new QHBoxLayout(ScheduleGroupBox);
  schedule->addWidget(DateDateTimePicker);
  schedule->addSpacing(8);
  schedule->addWidget(AtLabel);
  schedule->addWidget(TimeDateTimePicker);
  schedule->addStretch();
  schedule->addWidget(NowButton);

  auto* options = new QVBoxLayout(page);
  options->setContentsMargins(8, 8, 8, 8);
  options->addWidget(RemoveQuorInfoCheckBox);
  options->addWidget(AnonCheckBox);
  options->addWidget(ScheduleMessageCheckBox);
  options->addWidget(ScheduleGroupBox);
  options->addStretch();

  DeleteBitBtn = new QPushButton(QStringLiteral("&Don't Send Message"), this);
  DeleteBitBtn->setObjectName(QStringLiteral("DeleteBitBtn"));
  DeleteBitBtn->setAutoDefault(false);
  CloseBitBtn = new QPushButton(QStringLiteral("&Close"), this);
  CloseBitBtn->setObjectName(QStringLiteral("CloseBitBtn"));
  CloseBitBtn->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(DeleteBitBtn);
  buttons->addStretch();
  buttons->addWidget(CloseBitBtn);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(0);
  layout->addWidget(TabControl1);
  page->setAutoFillBackground(true);
  layout->addWidget(page, 1);
  layout->addSpacing(8);
  layout->addLayout(buttons);

  connect(TabControl1, &QTabBar::currentChanged, this, [this] { TabControl1Change(); });
  connect(ScheduleMessageCheckBox, &QCheckBox::clicked, this,
          [this] { ScheduleMessageCheckBoxClick(); });
  connect(NowButton, &QPushButton::clicked, this, [this] { NowButtonClick(); });
  connect(RemoveQuorInfoCheckBox, &QCheckBox::clicked, this,
          [this] { RemoveQuorInfoCheckBoxClick(); });
  connect(AnonCheckBox, &QCheckBox::clicked, this, [this] { AnonCheckBoxClick(); });
  connect(DeleteBitBtn, &QPushButton::clicked, this, [this] { DeleteBitBtnClick(); });
  connect(CloseBitBtn, &QPushButton::clicked, this, [this] { done(platform::mrOk); });
}

void TSendMailOptionsForm::LoadUserQueue(const std::string& userId) {
  FUserId = userId;
  FCurrent.reset();
  FMessages.clear();
  {
    const QSignalBlocker blocker(TabControl1);
    while (TabControl1->count() > 0) TabControl1->removeTab(0);
  }
  TMessageRepository* repository = GetMessageRepository(userId);
  FQueue = repository ? repository->UnprocessedOutGoing() : nullptr;
  if (FQueue) {
    for (const TEmailMsgRef& msg : FQueue->Snapshot()) {
      if (!msg || msg->IsFlaggedDeleted()) continue;
      FMessages.push_back(msg);
    }
  }
  if (FMessages.empty()) {
    if (isVisible()) done(platform::mrCancel);
    return;
  }
  {
    const QSignalBlocker blocker(TabControl1);
    for (const TEmailMsgRef& msg : FMessages) TabControl1->addTab(TabCaptionOf(*msg));
    TabControl1->setCurrentIndex(0);
  }
  TabControl1Change();
}

int TSendMailOptionsForm::exec() {
  if (FMessages.empty()) {
    setResult(platform::mrCancel);
    return platform::mrCancel;
  }
  return QDialog::exec();
}

void TSendMailOptionsForm::ShowTime(TDateTime time) {
  const QSignalBlocker dateBlocker(DateDateTimePicker);
  const QSignalBlocker timeBlocker(TimeDateTimePicker);
  DateDateTimePicker->setDate(DateOf(time));
  TimeDateTimePicker->setTime(TimeOf(time));
}

void TSendMailOptionsForm::TabControl1Change() {
  const int index = TabControl1->currentIndex();
  if (index < 0 || index >= static_cast<int>(FMessages.size())) {
    FCurrent.reset();
    return;
  }
  FCurrent = FMessages[static_cast<std::size_t>(index)];
  FShowing = true;
  const TDateTime sendTime = FCurrent->GetSendTime();
  ShowTime(sendTime);
  const bool scheduled = sendTime > Now() + kOneMinute;
  ScheduleMessageCheckBox->setChecked(scheduled);
  ScheduleGroupBox->setVisible(scheduled);
  // The boxes show what the properties mean now; setting them runs no
  // click handler, so showing writes neither property.
  RemoveQuorInfoCheckBox->setChecked(FCurrent->GetRemoveQuorInfoOnSend());
  AnonCheckBox->setChecked(FCurrent->GetSendAnon());
  FShowing = false;
  // Mail that is due goes now, not at a time in the past.
  if (!scheduled) NowButtonClick();
}

void TSendMailOptionsForm::ScheduleMessageCheckBoxClick() {
  const bool scheduled = ScheduleMessageCheckBox->isChecked();
  ScheduleGroupBox->setVisible(scheduled);
  if (!scheduled) NowButtonClick();
}

void TSendMailOptionsForm::NowButtonClick() {
  ShowTime(Now());
  DateDateTimePickerExit();
}

void TSendMailOptionsForm::DateDateTimePickerExit() {
  if (!FCurrent) return;
  const QDate date = DateDateTimePicker->date();
  const QTime time = TimeDateTimePicker->time();
  TDateTime day = 0;
  if (!TryEncodeDate(date.year(), date.month(), date.day(), day)) return;
  const TDateTime sendTime = std::floor(day) + time.msecsSinceStartOfDay() / kSendTimeMsPerDay;
  TMailStore::TSendOptions options;
  options.SendTime = sendTime;
  SaveSendOptions(FCurrent, options);
}

void TSendMailOptionsForm::RemoveQuorInfoCheckBoxClick() {
  if (!FCurrent || FShowing) return;
  TMailStore::TSendOptions options;
  options.RemoveQuorInfo = RemoveQuorInfoCheckBox->isChecked();
  SaveSendOptions(FCurrent, options);
}

void TSendMailOptionsForm::AnonCheckBoxClick() {
  if (!FCurrent || FShowing) return;
  TMailStore::TSendOptions options;
  options.Anonymous = AnonCheckBox->isChecked();
  SaveSendOptions(FCurrent, options);
}

void TSendMailOptionsForm::DeleteBitBtnClick() {
  if (!FCurrent) return;
  if (platform::QuorMessageDlg(kCancelMessageQuestion, platform::mtConfirmation,
                               platform::mbYes | platform::mbNo, "", 0, "", 0,
                               platform::mrNo) != platform::mrYes)
    return;
  TMailStore::TBatch batch(GetMailStore());
  std::string error;
  if (!GetMailStore().CancelSend(batch, FCurrent, "Cancelled in the send options")) {
    error = "It is being sent or is no longer waiting.";
  } else {
    error = batch.Commit();
  }
  if (!error.empty()) {
    Log(kSendMailOptionsLog, "A message was not cancelled: " + error, 5, true);
    platform::QuorMessageDlg("The message could not be cancelled. " + error, platform::mtError,
                             platform::mbOK, "", 0, "", 0, platform::mrOk);
  }
  LoadUserQueue(FUserId);
}

void TSendMailOptionsForm::reject() {
  done(platform::mrOk);
}

bool TSendMailOptionsForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut &&
      (watched == DateDateTimePicker || watched == TimeDateTimePicker) &&
      FocusLeavesTheControl(static_cast<QFocusEvent*>(event)))
    DateDateTimePickerExit();
  return QDialog::eventFilter(watched, event);
}

}  // namespace halvorn
