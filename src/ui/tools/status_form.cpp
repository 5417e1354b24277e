#include "ui/tools/status_form.h"

#include <QApplication>

#include <algorithm>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "foundation/threads/message_loop.h"
#include "foundation/time/clock.h"
#include "platform/dialogs.h"
#include "platform/qt_text.h"

namespace halvorn {

namespace {
constexpr int kStatusFrmClientWidth = 483;
constexpr int kStatusFrmClientHeight = 199;
constexpr double kStatusFrmCaptionPauseMs = 500;
}  // namespace

TStatusFrm::TStatusFrm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("StatusFrm"));
  setWindowTitle(QString::fromLatin1(kStatusFrmCaption));
  setFixedSize(kStatusFrmClientWidth, kStatusFrmClientHeight);

  StatusListBox = new QListWidget(this);
  StatusListBox->setObjectName(QStringLiteral("StatusListBox"));
  StatusListBox->setFixedHeight(73);
  StatusListBox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  StatusListBox->setFocusPolicy(Qt::NoFocus);
  StatusListBox->addItem(QString::fromLatin1(kStatusFrmStarting));
  StatusListBox->setAccessibleName(QStringLiteral("Status lines"));

  Label1 = new QLabel(QStringLiteral("Processing"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setTextFormat(Qt::PlainText);
  Label2 = new QLabel(QString::fromLatin1(kStatusFrmStarting), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->setTextFormat(Qt::PlainText);
  QFont bold = Label2->font();
  bold.setBold(true);
  Label2->setFont(bold);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  ProgressBar1->setAccessibleName(QStringLiteral("Progress"));

  Button1 = new QPushButton(QStringLiteral("&Cancel"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setDefault(true);
  connect(Button1, &QPushButton::clicked, this, [this] {
    if (OnButtonClick) {
      OnButtonClick();
    } else {
      Button1Click();
    }
  });

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(100);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer1->start();

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(Button1);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(4);
  layout->addWidget(StatusListBox);
  layout->addWidget(Label1);
  layout->addWidget(Label2);
  layout->addWidget(ProgressBar1);
  layout->addLayout(buttons);

  // FormCreate: busy, not cancelled, no appended lines, the upper label
  // empty.
  Label1->clear();

  // Centred on the screen.
  if (const QScreen* screen = QApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

bool TStatusFrm::Progress(const std::string& text, int position, int maximum) {
  if (!text.empty() && text.front() == '|') {
    const TDateTime now = Now();
    if (DateTimeToMs(now - FLastCaptionTime) > kStatusFrmCaptionPauseMs ||
        now < FLastCaptionTime) {
      setWindowTitle(platform::FromCodePage1252(CaptionBase + " - " + text.substr(1)));
      FLastCaptionTime = now;
    }
    return FCancelled;
  }
  if (AppendLines) {
    AddStatusLine(text);
  } else {
    SetStatusText(text);
  }
  if (position >= 0 && maximum >= 0) {
    ProgressBar1->setRange(0, maximum);
    ProgressBar1->setValue(position);
  }
  ProcessMessagesIfMain();
  return FCancelled;
}

void TStatusFrm::AddStatusLine(const std::string& text) {
  const QString shown = platform::FromCodePage1252(text);
  if (Label2->text() == shown) return;
  StatusListBox->addItem(shown);
  StatusListBox->scrollToBottom();
  SetStatusText(text);
  ResetBar();
}

void TStatusFrm::SetStatusText(const std::string& text) {
  const QString shown = platform::FromCodePage1252(text);
  if (Label2->text() == shown) return;
  Label2->setText(shown);
  repaint();
}

void TStatusFrm::ResetBar() {
  // Position 0, or the start where the busy bar's range begins above it.
  ProgressBar1->setValue(std::max(0, ProgressBar1->minimum()));
}

void TStatusFrm::StartBusyBar() {
  ResetBar();
  FBusy = true;
}

void TStatusFrm::StopBusyBar() {
  ResetBar();
  FBusy = false;
}

void TStatusFrm::Clear() {
  Label2->clear();
  StatusListBox->clear();
}

void TStatusFrm::Button1Click() {
  Button1->setText(QString::fromLatin1(kStatusFrmCanceling));
  AddStatusLine(kStatusFrmCanceling);
  FCancelled = true;
  setResult(platform::mrCancel);
  // A modal run of the window ends here; a window shown modeless stays
  // open for its owner to close.
  if (isModal()) done(platform::mrCancel);
  if (OnCancel) OnCancel();
}

void TStatusFrm::Timer1Timer() {
  if (!FBusy) return;
  if (ProgressBar1->maximum() - ProgressBar1->minimum() < 10) ProgressBar1->setRange(1, 100);
  constexpr int kStep = 2;
  int next = ProgressBar1->value() + kStep;
  if (next > ProgressBar1->maximum()) next = ProgressBar1->minimum();
  ProgressBar1->setValue(next);
}

void TStatusFrm::reject() {
  Button1Click();
}

void TStatusFrm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Button1Click();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool TStatusFrm::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate)
    setWindowTitle(platform::FromCodePage1252(CaptionBase));
  return QDialog::event(event);
}

}  // namespace halvorn
