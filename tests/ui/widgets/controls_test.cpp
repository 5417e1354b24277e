#include "ui/widgets/controls.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lists/phrases_list_form_driver.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "support/test_support.h"
#include "ui/widgets/password_confirmation_form.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

// A window holding the control under test and a plain box after it, so
// that Tab leaves the control as the user would.
template <class Control>
struct TControlWindow {
  // `init` sets the control up before the window shows (and focuses it).
  explicit TControlWindow(const std::function<void(Control&)>& init = {}) {
    Window.setObjectName(QStringLiteral("ControlWindow"));
    Box = new Control(&Window);
    Box->setObjectName(QStringLiteral("Box"));
    Next = new QLineEdit(&Window);
    Next->setObjectName(QStringLiteral("Next"));
    auto* layout = new QVBoxLayout(&Window);
    layout->addWidget(Box);
    layout->addWidget(Next);
    if (init) init(*Box);
    test::ShowActive(&Window);
  }
  // The application comes before the window.
  bool AppMade = (test::EnsureQtApplication(), true);
  QWidget Window;
  Control* Box = nullptr;
  QLineEdit* Next = nullptr;
};

// ---------------------------------------------------------------------------
// TIntEdit

TEST(IntEditTest, LimitsAndTextGiveValueMaskAndBeep) {
  const std::optional<std::int32_t> none;
  const struct {
    std::optional<std::int32_t> min, max;
    std::int32_t defaultValue;
    const char* typed;
    std::int32_t value;      // Value after the box was left
    const char* mask;        // the edit mask the limits made
    const char* textAfter;   // what the box shows after it was left
    int beeps;
  } rows[] = {
      // Limits 1 to 9999: four digit places.
      {1, 9999, 30, "0", 30, "0000", "30", 1},
      {1, 9999, 30, "", 30, "0000", "30", 0},
      {1, 9999, 30, "9999", 9999, "0000", "9999", 0},
      {1, 9999, 30, "007", 7, "0000", "007", 0},
      {1, 9999, 30, "00", 30, "0000", "30", 1},
      // No limits set: three places from creation, no range.
      {none, none, 10, "250", 250, "000", "250", 0},
      {none, none, 10, "1234", 123, "000", "123", 0},
      // A negative limit gives a sign place in front.
      {-50, 100, 0, "-7", -7, "#000", "-7", 0},
      {-50, 100, 5, "-51", 5, "#000", "5", 1},
      {-50, 100, 5, "101", 5, "#000", "5", 1},
      // Min above Max: no range check.
      {10, 5, 1, "3", 3, "00", "3", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("typed \"") + row.typed + "\" mask " + row.mask);
    test::TDesktopStandIns desktop;
    TControlWindow<TIntEdit> window;
    TIntEdit& box = *window.Box;
    EXPECT_EQ(box.inputMask().toStdString(), "000");
    if (row.min) box.SetMin(*row.min);
    if (row.max) box.SetMax(*row.max);
    box.SetDefaultValue(row.defaultValue);
    EXPECT_EQ(box.inputMask().toStdString(), row.mask);
    int exits = 0;
    std::int32_t valueAtExit = 0;
    box.OnExit = [&] {
      ++exits;
      valueAtExit = box.Value();
    };
    test::TypeInto(&box, row.typed);
    test::LeaveField();
    EXPECT_EQ(window.Next->hasFocus(), true);
    EXPECT_EQ(exits, 1);
    // The exit event already sees the default put in.
    EXPECT_EQ(valueAtExit, row.value);
    EXPECT_EQ(box.Value(), row.value);
    EXPECT_EQ(box.text().trimmed().toStdString(), row.textAfter);
    EXPECT_EQ(desktop.Beeps, row.beeps);
  }
}

TEST(IntEditTest, EnterLeavesOnlyAValidNumberAndClicksNoDefaultButton) {
  test::TDesktopStandIns desktop;
  TControlWindow<TIntEdit> window;
  TIntEdit& box = *window.Box;
  box.SetMin(1);
  box.SetMax(9999);
  box.SetDefaultValue(30);
  test::TypeInto(&box, "0\n");
  EXPECT_TRUE(box.hasFocus());
  EXPECT_EQ(desktop.Beeps, 1);
  test::TypeInto(&box, "42\n");
  EXPECT_FALSE(box.hasFocus());
  EXPECT_TRUE(window.Window.hasFocus());
  EXPECT_EQ(box.Value(), 42);
  EXPECT_EQ(desktop.Beeps, 1);
}

TEST(IntEditTest, AWindowDescriptionKeepsThreePlacesAndItsTextWins) {
  TControlWindow<TIntEdit> window;
  TIntEdit& box = *window.Box;
  // As the log tab's days box is described: limits 1 to 9999, default 30,
  // value 30 and text 7.
  box.ApplyDesign({1, 9999, 30, 30, std::string("7")});
  EXPECT_EQ(box.inputMask().toStdString(), "000");
  EXPECT_EQ(box.Value(), 7);
  EXPECT_EQ(box.Min(), 1);
  EXPECT_EQ(box.Max(), 9999);
  box.SetValue(250);
  EXPECT_EQ(box.text().toStdString(), "250");
}

// ---------------------------------------------------------------------------
// TPasswordEdit and the confirmation

// Answers the next confirmation with the text, by Enter in the dialog (or
// Escape when `cancel`); `then` runs before it closes (to queue the next
// answer). Queue it after the typing: typing runs the event loop.
void AnswerPasswordConfirmation(const std::string& text, bool cancel = false,
                                std::function<void()> then = {}) {
  test::WhenOpen<TPasswordConfirmationForm>([=](TPasswordConfirmationForm* form) {
    EXPECT_EQ(form->windowTitle().toStdString(), kPasswordConfirmationCaption);
    EXPECT_EQ(form->PromptLabel->text().toStdString(), kRetypePasswordText);
    EXPECT_EQ(form->PasswordEdit->echoMode(), QLineEdit::Password);
    test::TypeInto(form->PasswordEdit, text);
    if (then) then();
    test::SendKey(form->PasswordEdit, cancel ? Qt::Key_Escape : Qt::Key_Return);
  });
}

struct PasswordEditTest : ::testing::Test {
  PasswordEditTest() {
    Box.OnExit = [this] { ++Exits; };
  }
  test::TDesktopStandIns Desktop;
  // A stored password, set before the user enters the box.
  TControlWindow<TPasswordEdit> Window{[](TPasswordEdit& box) { box.setText("secret"); }};
  TPasswordEdit& Box = *Window.Box;
  int Exits = 0;
};

TEST_F(PasswordEditTest, StarsShowAndAChangeIsConfirmedUntilTheTextsAgree) {
  EXPECT_EQ(Box.displayText().toStdString(), "******");
  test::TypeInto(&Box, "n3w pass");
  AnswerPasswordConfirmation("other", false, [] { AnswerPasswordConfirmation("n3w pass"); });
  test::LeaveField();
  EXPECT_EQ(Box.text().toStdString(), "n3w pass");
  EXPECT_EQ(Desktop.Beeps, 1);
  EXPECT_EQ(Exits, 1);
  EXPECT_FALSE(Box.ChangedSinceEnter());
}

TEST_F(PasswordEditTest, CancelOrEscapePutsBackThePasswordItHadWhenEntered) {
  test::TypeInto(&Box, "n3w pass");
  AnswerPasswordConfirmation("n3w pass", /*cancel=*/true);
  test::LeaveField();
  EXPECT_EQ(Box.text().toStdString(), "secret");
  EXPECT_EQ(Exits, 0);
  EXPECT_FALSE(Box.ChangedSinceEnter());

  // Escape in the box itself puts it back at once, asking nothing.
  test::TypeInto(&Box, "typo");
  test::SendKey(&Box, Qt::Key_Escape);
  EXPECT_EQ(Box.text().toStdString(), "secret");
  test::WithoutQuestion([&] { test::LeaveField(); });
  EXPECT_EQ(Exits, 1);
}

TEST_F(PasswordEditTest, NothingIsAskedWithoutAChangeForAnEmptyBoxOrUnmasked) {
  // Entered and left unchanged.
  test::Focus(&Box);
  test::LeaveField();
  // Emptied.
  test::TypeInto(&Box, "");
  test::LeaveField();
  EXPECT_EQ(Box.text().toStdString(), "");
  EXPECT_EQ(Exits, 2);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(PasswordEditTest, UnmaskingEmptiesTheBoxSoAStoredPasswordNeverShows) {
  Box.SetMasked(false);
  EXPECT_EQ(Box.text().toStdString(), "");
  EXPECT_EQ(Box.echoMode(), QLineEdit::Normal);
  test::TypeInto(&Box, "shown");
  EXPECT_EQ(Box.displayText().toStdString(), "shown");
  // An unmasked password is seen as typed: no second asking.
  test::LeaveField();
  EXPECT_EQ(Exits, 1);
  Box.SetMasked(true);
  EXPECT_EQ(Box.displayText().toStdString(), "*****");
}

TEST(PasswordConfirmationFormTest, Screenshot) {
  test::EnsureQtApplication();
  TPasswordConfirmationForm form;
  form.PasswordEdit->setText(QStringLiteral("abc"));
  test::ShowActive(&form);
  EXPECT_EQ(form.PasswordEdit->displayText().toStdString(), "***");
  EXPECT_TRUE(form.grab().save(
      QString::fromStdString(test::OutputFolder("controls") + "/password-confirmation.png")));
  test::ExpectControlsInsideAndApart(form);
}

// ---------------------------------------------------------------------------
// TColorBtn

bool NearColour(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
             std::abs(a.blue() - b.blue()) <
         60;
}

// The box round the caption's pixels: those inside the frames that are not
// the face colour.
QRect ColorBtnCaptionBox(const QImage& image, QColor face) {
  QRect box;
  for (int y = 6; y < image.height() - 6; ++y)
    for (int x = 6; x < image.width() - 6; ++x)
      if (image.pixelColor(x, y) != face) box |= QRect(x, y, 1, 1);
  return box;
}

int CountNearColour(const QImage& image, QColor colour) {
  int count = 0;
  for (int y = 6; y < image.height() - 6; ++y)
    for (int x = 6; x < image.width() - 6; ++x)
      if (NearColour(image.pixelColor(x, y), colour)) ++count;
  return count;
}

TEST(ColorBtnTest, GrabbedPixelsShowTheColourFramesAndFocusRectangle) {
  test::EnsureQtApplication();
  QWidget window;
  auto* button = new TColorBtn(QStringLiteral("&View Pendhold..."), &window);
  button->setObjectName(QStringLiteral("PendholdBitBtn"));
  auto* other = new QPushButton(QStringLiteral("Other"), &window);
  other->setObjectName(QStringLiteral("OtherButton"));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(button);
  layout->addWidget(other);
  button->setFixedSize(140, 30);
  test::ShowActive(&window);
  EXPECT_EQ(button->ButtonColor(), button->palette().color(QPalette::Button));
  const QColor red(220, 40, 40);
  button->SetButtonColor(red);

  const QPalette& colours = button->palette();
  const QColor frame = colours.color(QPalette::WindowText);
  const QColor text = colours.color(QPalette::ButtonText);
  const int w = button->width();
  const int h = button->height();
  const std::string output = test::OutputFolder("controls");
  auto shot = [&](const char* name) {
    const QImage image = button->grab().toImage();
    EXPECT_TRUE(image.save(QString::fromStdString(output + "/color-button-" + name + ".png")));
    return image;
  };

  // Plain: the standard raised bevel, the face in the colour, no frame.
  other->setFocus();
  const QImage plain = shot("plain");
  EXPECT_EQ(plain.pixelColor(6, 6), red);
  EXPECT_EQ(plain.pixelColor(w - 7, h - 7), red);
  EXPECT_NE(plain.pixelColor(0, h / 2).rgb(), frame.rgb());
  EXPECT_EQ(plain.pixelColor(0, h / 2).rgb(), colours.color(QPalette::Light).rgb());
  const QRect caption = ColorBtnCaptionBox(plain, red);
  ASSERT_FALSE(caption.isEmpty());
  EXPECT_LE(std::abs((caption.left() - 0) - (w - 1 - caption.right())), 3) << "centred";
  EXPECT_GT(CountNearColour(plain, text), 0);
  // The focus rectangle's row is all face.
  for (int x = 6; x < 30; ++x) EXPECT_EQ(plain.pixelColor(x, 4), red) << x;

  // Default: a frame in the window-frame colour round it; still no dots.
  button->setDefault(true);
  const QImage asDefault = shot("default");
  EXPECT_EQ(asDefault.pixelColor(0, h / 2).rgb(), frame.rgb());
  EXPECT_EQ(asDefault.pixelColor(w / 2, h - 1).rgb(), frame.rgb());
  EXPECT_EQ(asDefault.pixelColor(6, 6), red);
  for (int x = 6; x < 30; ++x) EXPECT_EQ(asDefault.pixelColor(x, 4), red) << x;

  // Default with the focus: the dotted rectangle 4 pixels inside, every
  // other pixel.
  test::Focus(button);
  ASSERT_TRUE(button->hasFocus());
  const QImage focused = shot("default-focused");
  int dots = 0;
  for (int x = 6; x < 30; ++x) {
    const bool dot = focused.pixelColor(x, 4).rgb() == text.rgb();
    EXPECT_TRUE(dot || focused.pixelColor(x, 4) == red) << x;
    if (dot) ++dots;
    if (x > 6) {
      EXPECT_NE(dot, focused.pixelColor(x - 1, 4).rgb() == text.rgb()) << x;
    }
  }
  EXPECT_EQ(dots, 12);
  // The rectangle's left side, on one of two neighbouring rows.
  EXPECT_TRUE(focused.pixelColor(4, h / 2).rgb() == text.rgb() ||
              focused.pixelColor(4, h / 2 + 1).rgb() == text.rgb());
  EXPECT_EQ(focused.pixelColor(6, 6), red);

  // Pressed: a shadow frame, the caption one pixel right and down.
  button->setDefault(false);
  other->setFocus();
  button->setDown(true);
  const QImage pressed = shot("pressed");
  EXPECT_EQ(pressed.pixelColor(0, h / 2).rgb(), colours.color(QPalette::Dark).rgb());
  EXPECT_EQ(pressed.pixelColor(6, 6), red);
  EXPECT_EQ(ColorBtnCaptionBox(pressed, red), caption.translated(1, 1));
  button->SetFrame3D(true);
  const QImage pressed3D = shot("pressed-3d");
  EXPECT_EQ(pressed3D.pixelColor(0, h / 2).rgb(), colours.color(QPalette::Dark).rgb());
  EXPECT_NE(pressed3D.pixelColor(1, h / 2), red) << "the sunken bevel";
  EXPECT_EQ(pressed3D.pixelColor(6, 6), red);
  button->setDown(false);

  // Disabled: the caption embossed in the highlight and shadow colours.
  button->setEnabled(false);
  const QImage disabled = shot("disabled");
  EXPECT_EQ(disabled.pixelColor(6, 6), red);
  EXPECT_EQ(CountNearColour(disabled, text), 0);
  EXPECT_GT(CountNearColour(disabled, colours.color(QPalette::Dark)), 0);
  button->setEnabled(true);

  // Another colour repaints the face.
  button->SetButtonColor(Qt::green);
  const QImage green = shot("green");
  EXPECT_EQ(green.pixelColor(6, 6), QColor(Qt::green));
}

}  // namespace
}  // namespace halvorn
