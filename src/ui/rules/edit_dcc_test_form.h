// TEditDccTestForm: the DCC test's editor, two pages.
//
// "Servers": the hosts that supply the DCC brands (the global DCC server
// list's host lines), the brands ("Choose Best Server" first, then each
// server by its brand) and, for a chosen brand, the server's figures and
// its query time-out. The hosts and a time-out belong to the server list,
// not to the test: they apply at once, whatever the dialog's end. New hosts
// ("&Update", or leaving the memo) go to the list's own resolving thread;
// the caption says "Querying Servers...." until it ends, then the brands
// are read again. Neither the window nor anything else waits for it.
//
// "Checksums": for the selected checksum kinds, how each joins the others
// ("Or", "And", "Ignore") and how its count compares with the value
// ("Greater Than", "Less Than", "Equal to"). Values "OK", "OK2" and "Many"
// (any case) stand for DCC's special counts; a value that is no whole
// number of 32 bits counts as "OK".
//
// The brand and the checksum settings are edited on a copy of the test
// (test_editor_form.h).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ui/rules/test_editor_form.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTimer;

namespace halvorn {

class TDccTest;
class TDccServer;

inline constexpr const char* kQueryingServersCaption = "Querying Servers....";
inline constexpr const char* kChooseBestServer = "Choose Best Server";

// The value field's text for a count, and the count for a text.
std::string DccValueText(std::uint32_t value);
std::uint32_t DccValueOfText(const std::string& text);

class TEditDccTestForm : public TTestEditorForm<TDccTest> {
 public:
  explicit TEditDccTestForm(QWidget* parent = nullptr);

  void SetTest(std::shared_ptr<TDccTest> test);
  // The controls from the copy (and the brands' figures).
  void RefreshDisplay();
  // The controls into the copy (and a time-out into its server);
  // `fromTimeout` when the time-out field caused it.
  void UpdateTestValues(bool fromTimeout = false);
  // The memo's hosts to the server list when they changed.
  void ServersMemoExit();
  // Adds a brand item for every server that has none.
  void FillBrands();
  void BrandsListBoxClick();
  // The server list is taking new hosts on its thread.
  bool Querying() const { return FQuerying; }

  QTabWidget* DccPageControl = nullptr;
  QPlainTextEdit* ServersMemo = nullptr;
  QPushButton* UpdateButton = nullptr;
  QListWidget* BrandsListBox = nullptr;
  QGroupBox* BrandInfoGroupBox = nullptr;
  QLabel* ServerIPLabel = nullptr;
  QLabel* QueriesSentLabel = nullptr;
  QLabel* ChecksumsSentLabel = nullptr;
  QLabel* KnownChecksumsLabel = nullptr;
  QLabel* ResponseRateLabel = nullptr;
  QLabel* QueueDelayLabel = nullptr;
  QLabel* ServerIdLabel = nullptr;
  QLabel* MaxPacketVersionLabel = nullptr;
  QLineEdit* TimeoutIntEdit = nullptr;
  QLabel* ServerInfoLabel = nullptr;
  QListWidget* ChecksumListBox = nullptr;
  QGroupBox* ChecksumOperatorGroupBox = nullptr;
  QButtonGroup* ChecksumOperatorRadioGroup = nullptr;
  QGroupBox* ReturnedValueGroupBox = nullptr;
  QButtonGroup* ReturnedValueRadioGroup = nullptr;
  QComboBox* ChecksumValueComboBox = nullptr;
  QPlainTextEdit* ExplanationMemo = nullptr;
  QLabel* ChecksumExplainationLabel = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // A value typed but not left yet is taken before OK publishes.
  bool TakeFields() override;

 private:
  // The server of the selected brand item; null for "Choose Best Server"
  // or none.
  std::shared_ptr<TDccServer> ShownServer() const;
  void ShowBrandInformation();
  void QueryEnded();

  QTimer* FQueryTimer = nullptr;
  bool FQuerying = false;
};

}  // namespace halvorn
