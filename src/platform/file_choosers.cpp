/*
 * Asks the user for a file to open or save, and sounds the beep, each through an installed hook
 * when there is one and through Qt otherwise. The hooks share one mutex, which is held only while
 * a hook is copied or replaced, never while it runs.
 */
#include "platform/file_choosers.h"

#include <QApplication>
#include <QFileDialog>
#include <QThread>

#include <mutex>

#include "platform/qt_text.h"

namespace halvorn::platform {
namespace {

std::mutex GChooserLock;
FileChooser GOpenChooser;
FileChooser GSaveChooser;
std::function<void()> GBeeper;

// Takes the hook by reference so that the read happens under the lock; the returned copy is made
// before the guard is released. The caller can then run it while another thread installs a new
// one.
template <class T>
T Installed(const T& hook) {
  std::lock_guard<std::mutex> guard(GChooserLock);
  return hook;
}

bool ChooserOnGuiThread() {
  return QApplication::instance() != nullptr &&
         QThread::currentThread() == QApplication::instance()->thread();
}

std::string RunFileDialog(const TFileChoice& choice, bool save) {
  // Widgets may be used only on the application's thread. Elsewhere the answer is empty, which
  // callers cannot tell from a cancelled dialog.
  if (!ChooserOnGuiThread()) return {};
  QFileDialog dialog(nullptr, FromCodePage1252(choice.Caption), FromCodePage1252(choice.Folder),
                     FromCodePage1252(choice.Filter));
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // Opening takes only a file that exists; saving asks before replacing one
  // (the dialog's default, which DontConfirmOverwrite would turn off).
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  if (!choice.FileName.empty()) dialog.selectFile(FromCodePage1252(choice.FileName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return ToCodePage1252(dialog.selectedFiles().constFirst());
}

}  // namespace

std::string ChooseFileToOpen(const TFileChoice& choice) {
  if (FileChooser chooser = Installed(GOpenChooser)) return chooser(choice);
  return RunFileDialog(choice, false);
}

std::string ChooseFileToSave(const TFileChoice& choice) {
  if (FileChooser chooser = Installed(GSaveChooser)) return chooser(choice);
  return RunFileDialog(choice, true);
}

void SetOpenFileChooser(FileChooser chooser) {
  std::lock_guard<std::mutex> guard(GChooserLock);
  GOpenChooser = std::move(chooser);
}

void SetSaveFileChooser(FileChooser chooser) {
  std::lock_guard<std::mutex> guard(GChooserLock);
  GSaveChooser = std::move(chooser);
}

void Beep() {
  if (std::function<void()> beeper = Installed(GBeeper)) {
    beeper();
    return;
  }
  // Without an application object and without a beeper, the call does nothing.
  if (QApplication::instance() != nullptr) QApplication::beep();
}

void SetBeeper(std::function<void()> beeper) {
  std::lock_guard<std::mutex> guard(GChooserLock);
  GBeeper = std::move(beeper);
}

}  // namespace halvorn::platform
