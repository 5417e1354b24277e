// The status tab's way into the held-mail viewer.
#include <QApplication>
#include <QCursor>

#include "platform/dialogs.h"
#include "processing/held_mail_expiry.h"
#include "ui/held_mail/release_held_mail_form.h"
#include "ui/held_mail/view_pendhold_form.h"
#include "ui/main_window/main_quor_form.h"

namespace halvorn {

void TMainQuorForm::ViewPendholdButtonClick() {
  if (CountHeldMessages() == 0) {
    platform::QuorMessageDlg("No messages in the Pendhold", platform::mtInformation, platform::mbOK,
                             "", 0, "", 0, platform::mrOk);
    return;
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QApplication::processEvents();
  // Deleting spam and releasing personal mail ask what to learn from it.
  SetPendholdListChanger(RunRemovePendholdForm);
  TViewPendholdForm viewer(this);
  QApplication::restoreOverrideCursor();
  viewer.ShowModal();
  // Deleted here, they may have to go from the server too.
  if (viewer.DeletedCount() > 0) CheckForMailNowButtonClick(TCheckMailSender::ViewPendholdButton);
  raise();
}

}  // namespace halvorn
