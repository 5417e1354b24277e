#include "ui/list_editors/file_ext_lookup_form.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "lists/file_extensions.h"
#include "lists/phrases_list_form_driver.h"
#include "platform/dialogs.h"
#include "platform/qt_test_app.h"
#include "platform/qt_text.h"
#include "support/test_support.h"
#include "ui/window_layout_check.h"

namespace halvorn {
namespace {

// A small table in the stored form: one entry of each kind the window
// shows (descriptions and references, an alias, a risk below the list's).
constexpr const char* kFileExtFixture =
    "1=DOC,3=2,\"4=\"\"Document (Microsoft Word)\"\",\"\"Can carry macros.\"\"\","
    "5=https://docs.example/doc\r\n"
    "1=EXE,3=3,\"4=\"\"Executable File\"\"\"\r\n"
    "1=JTF,2=JPEG,3=0,\"4=\"\"JPEG Tagged Interchange Format image\"\"\"\r\n"
    "1=SIT,3=-2,\"4=\"\"Compressed archive Macintosh (Stuffit)\"\"\"\r\n";

std::string FileExtMemoText(const QPlainTextEdit* memo) {
  return platform::ToCodePage1252(memo->toPlainText());
}

class FileExtLookupFormTest : public ::testing::Test {
 protected:
  FileExtLookupFormTest() : FHome("HALVORN_HOME", FFolder.Path()) {
    ResetFolderCachesForTests();
    test::EnsureQtApplication();
    FTable->SetText(kFileExtFixture);
    FTable->LoadBuiltIn();
  }
  ~FileExtLookupFormTest() override { ResetFolderCachesForTests(); }

  // The entries of the file the window wrote, read by the table's reader.
  static std::vector<std::shared_ptr<TFileExtension>> SavedEntries() {
    return ReadFileExtensions(test::ReadFileBytes(GetFileExtensionsFilePath("Global")));
  }

  test::TempFolder FFolder;
  test::ScopedEnv FHome;
  test::TDesktopStandIns FDesktop;
  std::shared_ptr<TFileExtensionList> FTable = std::make_shared<TFileExtensionList>();
};

TEST_F(FileExtLookupFormTest, EditsSavedInTheTableAndOnDiskReadBackByTheTablesReader) {
  TFileExtLookupForm form;
  form.FSetFileExtensionList(FTable);
  EXPECT_EQ(platform::ToCodePage1252(form.windowTitle()),
            "File Extension Information. Currently 4 known file extensions recorded.");
  EXPECT_EQ(FileExtMemoText(form.InfoMemo), kSelectExtensionText);
  EXPECT_FALSE(form.SaveButton->isEnabled());
  std::vector<std::string> asked;
  const std::string output = test::OutputFolder("small_dialogs");

  const int result = test::RunModal(form, [&] {
    EXPECT_TRUE(form.grab().save(QString::fromStdString(output + "/file-ext-start.png")));
    test::ExpectControlsInsideAndApart(form);
    // Choosing an entry shows it and changes nothing.
    test::Choose(form.ExtComboBox, "DOC");
    EXPECT_EQ(FileExtMemoText(form.InfoMemo), "Document (Microsoft Word)\nCan carry macros.");
    EXPECT_EQ(FileExtMemoText(form.RefMemo), "https://docs.example/doc");
    EXPECT_EQ(platform::ToCodePage1252(form.RiskComboBox->currentText()), "high");
    EXPECT_FALSE(form.SaveButton->isEnabled());
    EXPECT_TRUE(form.grab().save(QString::fromStdString(output + "/file-ext-entry.png")));
    test::ExpectControlsInsideAndApart(form);
    // A risk below the list's shows nothing; an alias shows.
    test::Choose(form.ExtComboBox, "SIT");
    EXPECT_EQ(form.RiskComboBox->currentIndex(), -1);
    test::Choose(form.ExtComboBox, "JTF");
    EXPECT_EQ(test::TextOf(form.AliasEdit), "JPEG");

    // A change to EXE's risk, then another extension chosen: asked, Yes
    // saves it.
    test::Choose(form.ExtComboBox, "EXE");
    test::Choose(form.RiskComboBox, "moderate");
    EXPECT_TRUE(form.SaveButton->isEnabled());
    std::string question;
    test::AnswerQuestion("&Yes", &question);
    test::Choose(form.ExtComboBox, "DOC");
    EXPECT_EQ(question, kSaveExtensionQuestion);
    EXPECT_FALSE(form.SaveButton->isEnabled());

    // DOC's references edited, then an unknown extension typed: asked, No
    // drops the edit.
    test::TypeInto(form.RefMemo, "https://other.example/");
    EXPECT_TRUE(form.SaveButton->isEnabled());
    // The first key that changes the box asks (typing runs the event loop,
    // so the answer is queued after the focus moved).
    test::Focus(form.ExtComboBox);
    test::AnswerQuestion("&No");
    test::SendKey(form.ExtComboBox, Qt::Key_A, Qt::ControlModifier);
    test::SendKey(form.ExtComboBox, Qt::Key_Delete);
    EXPECT_FALSE(form.SaveButton->isEnabled());
    test::TypeInto(form.ExtComboBox, ".xyz");
    EXPECT_EQ(form.CurrentEntry(), nullptr);
    EXPECT_EQ(FileExtMemoText(form.InfoMemo), "Sorry, no information found for \".xyz\"");
    EXPECT_EQ(platform::ToCodePage1252(form.RiskComboBox->currentText()), "Unknown");
    EXPECT_TRUE(form.grab().save(QString::fromStdString(output + "/file-ext-unknown.png")));
    test::ExpectControlsInsideAndApart(form);
    // Leaving the box makes the entry, empty, at its place.
    test::LeaveField();
    ASSERT_NE(form.CurrentEntry(), nullptr);
    EXPECT_EQ(form.CurrentEntry()->Extension, "xyz");
    EXPECT_EQ(FTable->Count(), 5);

    // A new extension typed and left empty is not written; one given
    // information is, through "Save Changes".
    test::TypeInto(form.ExtComboBox, "new");
    test::LeaveField();
    test::TypeInto(form.AliasEdit, ".old");
    test::TypeInto(form.InfoMemo, "First line\nSecond line");
    test::ClickOn(form.SaveButton);
    EXPECT_FALSE(form.SaveButton->isEnabled());
    EXPECT_GE(form.ExtComboBox->findText(QStringLiteral("new")), 0);
    EXPECT_EQ(platform::ToCodePage1252(form.windowTitle()),
              "File Extension Information. Currently 6 known file extensions recorded.");

    test::AnswerQuestion("&Yes", &question);
    test::ClickOn(form.ExitButton);
    EXPECT_EQ(question, kSaveTableQuestion);
  });
  EXPECT_EQ(result, platform::mrOk);
  EXPECT_TRUE(form.TableChanged());

  struct Row {
    std::string extension, alias;
    std::int32_t risk;
    std::vector<std::string> descriptions, references;
  };
  const std::vector<Row> expected = {
      {"DOC", "", 2, {"Document (Microsoft Word)", "Can carry macros."}, {"https://docs.example/doc"}},
      {"EXE", "", 1, {"Executable File"}, {}},
      {"JTF", "JPEG", 0, {"JPEG Tagged Interchange Format image"}, {}},
      // Saved from the window: its risk list showed "Unknown".
      {"new", "old", -1, {"First line", "Second line"}, {}},
      {"SIT", "", -2, {"Compressed archive Macintosh (Stuffit)"}, {}},
  };
  const auto saved = SavedEntries();
  ASSERT_EQ(saved.size(), expected.size());
  for (std::size_t i = 0; i < saved.size(); ++i) {
    SCOPED_TRACE(expected[i].extension);
    EXPECT_EQ(saved[i]->Extension, expected[i].extension);
    EXPECT_EQ(saved[i]->Alias, expected[i].alias);
    EXPECT_EQ(saved[i]->Risk, expected[i].risk);
    EXPECT_EQ(saved[i]->Descriptions.ToVector(), expected[i].descriptions);
    EXPECT_EQ(saved[i]->URLs.ToVector(), expected[i].references);
  }
  // The empty entry stays in the table in memory.
  int index = 0;
  EXPECT_TRUE(FTable->Find("xyz", index));
}

TEST_F(FileExtLookupFormTest, DeleteAsksAndExitWithoutChangesWritesNothing) {
  TFileExtLookupForm form;
  form.FSetFileExtensionList(FTable);
  const int result = test::RunModal(form, [&] {
    // Nothing chosen: a beep.
    test::WithoutQuestion([&] { test::ClickOn(form.DeleteButton); });
    EXPECT_EQ(FDesktop.Beeps, 1);
    test::Choose(form.ExtComboBox, "EXE");
    std::string question;
    test::AnswerQuestion("&No", &question);
    test::ClickOn(form.DeleteButton);
    EXPECT_EQ(question, kDeleteExtensionQuestion);
    EXPECT_EQ(FTable->Count(), 4);
    test::AnswerQuestion("&Yes");
    test::ClickOn(form.DeleteButton);
    EXPECT_EQ(FTable->Count(), 3);
    EXPECT_EQ(form.CurrentEntry(), nullptr);
    EXPECT_EQ(form.ExtComboBox->findText(QStringLiteral("EXE")), -1);
    EXPECT_EQ(form.ExtComboBox->currentText().toStdString(), "");
    EXPECT_EQ(FileExtMemoText(form.InfoMemo), "");
    // The table changed: Exit offers to save it; No writes nothing.
    test::AnswerQuestion("&No", &question);
    test::ClickOn(form.ExitButton);
    EXPECT_EQ(question, kSaveTableQuestion);
  });
  EXPECT_EQ(result, platform::mrOk);
  EXPECT_FALSE(std::filesystem::exists(GetFileExtensionsFilePath("Global")));

  // A second window that only looks asks nothing at all.
  TFileExtLookupForm viewer;
  viewer.FSetFileExtensionList(FTable);
  test::RunModal(viewer, [&] {
    test::Choose(viewer.ExtComboBox, "DOC");
    test::WithoutQuestion([&] { test::SendKey(viewer.ExtComboBox, Qt::Key_Escape); });
  });
  EXPECT_FALSE(viewer.TableChanged());
}

TEST_F(FileExtLookupFormTest, DontPromptSavesAPendingChangeWithoutAsking) {
  TFileExtLookupForm form;
  form.FSetFileExtensionList(FTable);
  test::RunModal(form, [&] {
    test::ClickOn(form.DontPromptCheckBox);
    ASSERT_TRUE(form.DontPromptCheckBox->isChecked());
    test::Choose(form.ExtComboBox, "EXE");
    test::TypeInto(form.AliasEdit, "COM");
    test::WithoutQuestion([&] { test::Choose(form.ExtComboBox, "DOC"); });
    // Pending at Exit: saved as well, then the table question.
    test::TypeInto(form.InfoMemo, "Word document");
    test::AnswerQuestion("&No");
    test::ClickOn(form.ExitButton);
  });
  int index = 0;
  ASSERT_TRUE(FTable->Find("EXE", index));
  EXPECT_EQ(FTable->Items(index)->Alias, "COM");
  ASSERT_TRUE(FTable->Find("DOC", index));
  EXPECT_EQ(FTable->Items(index)->Descriptions.ToVector(),
            std::vector<std::string>{"Word document"});
  // "." alone is no extension: nothing to say about it.
  TFileExtLookupForm again;
  again.FSetFileExtensionList(FTable);
  test::RunModal(again, [&] {
    test::TypeInto(again.ExtComboBox, ".");
    EXPECT_EQ(FileExtMemoText(again.InfoMemo), "");
    test::WithoutQuestion([&] { test::ClickOn(again.ExitButton); });
  });
}

}  // namespace
}  // namespace halvorn
