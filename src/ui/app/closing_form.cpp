#include "ui/app/closing_form.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "foundation/app/log.h"
#include "foundation/app/main_window_notifications.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/threads/message_loop.h"

namespace halvorn {

namespace {

constexpr int kClosingBarStep = 2;
constexpr int kClosingTickMs = 100;

TClosingForm* gClosingForm = nullptr;

}  // namespace

TClosingForm::TClosingForm()
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("ClosingForm"));
  setWindowTitle(QStringLiteral("Closing"));
  setAttribute(Qt::WA_DeleteOnClose, false);
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(16, 12, 16, 12);
  Label1 = new QLabel(QStringLiteral("Completing Unfinished Transactions..."), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setAlignment(Qt::AlignCenter);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  CloseNowButton = new QPushButton(QStringLiteral("Close NOW"), this);
  CloseNowButton->setObjectName(QStringLiteral("CloseNowButton"));
  frame->addWidget(Label1);
  frame->addWidget(ProgressBar1);
  frame->addWidget(CloseNowButton, 0, Qt::AlignHCenter);
  setStyleSheet(QStringLiteral("TClosingForm, #ClosingForm { border: 1px solid palette(dark); }"));
  resize(320, sizeHint().height());
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  connect(CloseNowButton, &QPushButton::clicked, this, [this] { CloseNowButtonClick(); });
  Timer1 = new QTimer(this);
  Timer1->setInterval(kClosingTickMs);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer1->start();
  RegisterThreadCallback([this](const std::string& text, int position, int maximum) {
    return Progress(text, position, maximum);
  });
}

TClosingForm::~TClosingForm() { UnregisterThreadCallback(); }

bool TClosingForm::Progress(const std::string& text, int position, int maximum) {
  const QString shown = QString::fromStdString(text);
  if (!text.empty() && shown != Label1->text()) {
    Label1->setText(shown);
    ProgressBar1->setValue(0);
  }
  if (position == -1 || maximum == -1) {
    int next = ProgressBar1->value() + kClosingBarStep;
    if (next > ProgressBar1->maximum()) next = ProgressBar1->minimum();
    ProgressBar1->setValue(next);
  } else if (maximum >= 0 && position >= 0) {
    ProgressBar1->setMaximum(maximum);
    ProgressBar1->setValue(std::min(position, maximum));
  }
  if (!isVisible()) show();
  repaint();
  return false;
}

void TClosingForm::Timer1Timer() {
  try {
    Progress({}, -1, -1);
  } catch (const std::exception& e) {
    Log("Main", std::string("The closing window: ") + e.what(), 3, true);
  }
}

void TClosingForm::CloseNowButtonClick() {
  PostToMainWindow(WM_STOP_AND_EXIT, 0, 0);
  Label1->setText(QStringLiteral("Shutting Down..."));
  CloseNowButton->setEnabled(false);
  repaint();
}

void ShowClosingForm() {
  if (gClosingForm != nullptr) return;
  gClosingForm = new TClosingForm();
  gClosingForm->show();
  gClosingForm->repaint();
}

void CloseClosingForm() {
  TClosingForm* form = gClosingForm;
  if (form == nullptr) return;
  gClosingForm = nullptr;
  form->hide();
  delete form;
  ProcessMessagesIfMain();
}

TClosingForm* ClosingForm() { return gClosingForm; }

}  // namespace halvorn
