/*
 * Paints the start-up picture and keeps one window with a status line beneath it. Loading steps
 * reach Status through the callback the constructor registers; Timer1 sends empty heartbeats by
 * the same way, so Status both shows new texts and keeps an old one moving. Show is the one place
 * that changes the status line. gSplashForm holds the window between ShowSplash and CloseSplash,
 * and the destructor gives the callback up.
 */
#include "ui/app/splash_form.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "foundation/app/log.h"
#include "foundation/threads/heartbeat.h"
#include "foundation/time/clock.h"

namespace halvorn {

namespace {

constexpr int kSplashWidth = 412;
constexpr int kSplashHeight = 224;
constexpr int kSplashTimerMs = 500;
// A TDateTime difference is in days, so a quarter of a second is 0.25 / 86400.
constexpr double kSplashDotDays = 0.25 / 86400.0;

TSplashForm* gSplashForm = nullptr;

// The program's picture: its shield and name on a calm blue.
QPixmap SplashPicture(int width, int height) {
  QPixmap pixmap(width, height);
  pixmap.fill(QColor(0xF4, 0xF7, 0xFB));
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient band(0, 0, 0, height);
  band.setColorAt(0, QColor(0x1F, 0x5F, 0xA8));
  band.setColorAt(1, QColor(0x12, 0x3C, 0x6E));
  painter.fillRect(0, 0, width, height, band);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0xFF, 0xFF, 0xFF, 0xE0));
  const double left = 28;
  const double top = 30;
  // Spans x 28 to 124 with its tip at y 150. The inner shield starts 14 pixels further in and ends
  // 20 higher, which leaves a pale rim; the texts begin clear of both, at x 150.
  const QPointF shield[] = {{left, top},          {left + 96, top},      {left + 96, top + 60},
                            {left + 48, top + 120}, {left, top + 60}};
  painter.drawPolygon(shield, 5);
  painter.setBrush(QColor(0x1F, 0x5F, 0xA8));
  const QPointF inner[] = {{left + 14, top + 14}, {left + 82, top + 14}, {left + 82, top + 56},
                           {left + 48, top + 100}, {left + 14, top + 56}};
  painter.drawPolygon(inner, 5);
  painter.setPen(Qt::white);
  QFont title = painter.font();
  title.setPixelSize(40);
  title.setBold(true);
  painter.setFont(title);
  painter.drawText(QRectF(150, 40, width - 160, 56), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Halvorn"));
  QFont sub = painter.font();
  sub.setPixelSize(16);
  sub.setBold(false);
  painter.setFont(sub);
  painter.drawText(QRectF(152, 96, width - 160, 28), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("E-mail Protection"));
  return pixmap;
}

}  // namespace

std::function<void(const std::string&)> TSplashForm::OnShown;

TSplashForm::TSplashForm()
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("SplashForm"));
  setWindowTitle(QStringLiteral("Halvorn"));
  setFixedSize(kSplashWidth, kSplashHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  // The picture takes 224 - 28 = 196 pixels and the panel the other 28; without margins or spacing
  // they fill the fixed window exactly.
  Image1->setPixmap(SplashPicture(kSplashWidth, kSplashHeight - 28));
  StatusPanel = new QLabel(this);
  StatusPanel->setObjectName(QStringLiteral("StatusPanel"));
  StatusPanel->setAlignment(Qt::AlignCenter);
  StatusPanel->setFixedHeight(28);
  StatusPanel->setFrameShape(QFrame::Panel);
  StatusPanel->setFrameShadow(QFrame::Sunken);
  layout->addWidget(Image1);
  layout->addWidget(StatusPanel);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  Timer1 = new QTimer(this);
  Timer1->setInterval(kSplashTimerMs);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  Timer1->start();
  // Registered only after StatusPanel exists, because Status writes to it. The lambda holds a bare
  // this, so the slot must not outlive the window.
  RegisterThreadCallback([this](const std::string& text, int position, int maximum) {
    return Status(text, position, maximum);
  });
  show();
}

// Runs before QWidget deletes the child labels, so no progress report finds StatusPanel gone.
TSplashForm::~TSplashForm() { UnregisterThreadCallback(); }

std::string TSplashForm::ShownText() const { return StatusPanel->text().toStdString(); }

void TSplashForm::Show(const QString& text) {
  StatusPanel->setText(text);
  if (OnShown) OnShown(text.toStdString());
}

bool TSplashForm::Status(const std::string& text, int, int) {
  const TDateTime now = Now();
  // An empty text (the timer's) or a repeated one is not news: it goes to the branch that adds
  // dots and leaves FStatus alone.
  if (!text.empty() && text != FStatus) {
    FStatus = text;
    FTicks = 0;
    Show(QString::fromStdString(text));
    FLastUpdate = now;
  } else if (now - FLastUpdate > kSplashDotDays) {
    FLastUpdate = now;
    // FTicks is 0 after a new text, so for "Loading" the first quiet update shows "Loading" again,
    // the next nine build " Loading." up to nine dots, and at FTicks 10 the plain text returns.
    if (FTicks % 10 != 0) {
      Show(QStringLiteral(" ") + StatusPanel->text() + QStringLiteral("."));
    } else {
      Show(QString::fromStdString(FStatus));
    }
    ++FTicks;
  }
  // The main thread is busy loading and paints nothing otherwise.
  repaint();
  return false;
}

void TSplashForm::Timer1Timer() {
  try {
    // Qt does not support exceptions passing through its event loop, so they end here in the log.
    Heartbeat("", -1, -1);
  } catch (const std::exception& e) {
    Log("Main", std::string("The splash window: ") + e.what(), 3, true);
  }
}

// The window stays alive and registered; later texts still reach the status line and OnShown.
void TSplashForm::FormClick() { hide(); }

void TSplashForm::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  FormClick();
}

void ShowSplash() {
  if (gSplashForm != nullptr) return;
  gSplashForm = new TSplashForm();
}

void CloseSplash() {
  TSplashForm* form = gSplashForm;
  if (form == nullptr) return;
  // Cleared first, so SplashForm() already answers null while the window hides and is destroyed.
  gSplashForm = nullptr;
  form->hide();
  delete form;
}

TSplashForm* SplashForm() { return gSplashForm; }

}  // namespace halvorn
