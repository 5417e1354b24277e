// The main window's "&Log" tab: how much the program logs and how long it
// keeps its daily files, the list of those files, and the log viewer that
// opens them.
//
// The list shows the log folder's "*.log" files newest first by the date in
// their names ("<title> - dd mmm yyyy.log"), then the other "*.log" names in
// name order; it is rebuilt each time the tab is shown and after a deletion.
// A deletion takes only the file whose name the user chose and the question
// named; when that name has gone meanwhile, the list is refreshed instead.
//
// Main thread only. The tab reads and writes the two settings fields
// ("Log" "Detail" and "DelAfter") of the window it belongs to.
#pragma once

#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;
class QSlider;

namespace halvorn {

class TIntEdit;
class TLogView;
struct TSettingsFields;

inline constexpr const char* kLogTabCaption = "&Log";
inline constexpr const char* kNoLogEventsMessage = "No log events yet generated";
inline constexpr const char* kDeleteLogQuestion = "Delete this log file?";
inline constexpr const char* kDeleteLogNeverAskKey = "Delete log confirmaion";
// How long the delete question waits before it answers No.
inline constexpr int kDeleteLogQuestionSeconds = 30;

// The log folder's "*.log" file names in the order the tab lists them.
// Subfolders and other files are left out.
std::vector<std::string> ListLogFileNames(const std::string& folder);

class TLogTabSheet : public QWidget {
 public:
  TLogTabSheet(TSettingsFields& fields, QWidget* parent = nullptr);
  ~TLogTabSheet() override;

  // Sets the slider and the number box from the settings fields (after the
  // settings file was read) without applying them again.
  void ShowSettings();

  // The handlers, as the controls call them.
  void LogTabSheetShow();
  void ViewSelLogButtonClick();
  void LogListBoxKeyUp(int key);
  void ViewCurrentLogButtonClick();
  void LogBrowseButtonClick();
  void LogDetailTrackBarChange();
  void DelLogsIntEditChange();

  // The viewer; null until first used.
  TLogView* LogView() const { return FLogView.get(); }

  QSlider* LogDetailTrackBar = nullptr;
  TIntEdit* DelLogsIntEdit = nullptr;
  QListWidget* LogListBox = nullptr;
  QPushButton* ViewCurrentLogButton = nullptr;
  QPushButton* ViewSelLogButton = nullptr;
  QPushButton* LogBrowseButton = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The path of the selected name in the folder's listing; with byPosition,
  // the listing's entry at the selected row when the name has gone. Empty
  // when nothing fits.
  std::string SelectedLogPath(bool byPosition) const;
  void ShowInViewer(const std::string& path);

  TSettingsFields& FFields;
  std::unique_ptr<TLogView> FLogView;
  std::string FBrowseFolder;
  bool FShowing = false;
};

}  // namespace halvorn
