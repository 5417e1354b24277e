/*
 * Exercises the storing, joining and deleting of message/partial pieces, from file names up to
 * whole sets. Pieces are built as raw text or split by mpack, pass through a carrier message into
 * a folder, and are joined again by id. Joined results are compared line by line or handed to
 * Python's email package, so the check does not rest on the program's own parser. A join has to
 * fail until the set is complete, and a delete has to leave the files of other ids alone.
 */
#include "message/store/partial_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/files/install_folders.h"
#include "message/mime_decoders.h"
#include "repository_test_support.h"
#include "support/string_list_helpers.h"

namespace halvorn {
namespace {

using test::Lines;
using test::ReadFileBytes;

class PartialMessages : public test::MessageFolderTest {
 protected:
  PartialMessages() : Folder(FRoot.Sub("partials")) {}

  // Stores the piece message of the text; answers the store's answer.
  bool Store(const std::string& text) {
    TEmailMsgRef msg = TEmailMsg::Create();
    msg->SetText(text);
    const bool stored = StorePartialMessage(Folder, *msg);
    msg->FSetFlaggedDeleted(true);  // the object is only a carrier here
    return stored;
  }

  // The id is quoted so that characters such as "<", "@" or "(" survive as one parameter value.
  // `extraHeader` must bring its own CR LF, because the CR LF added after it is the empty line
  // that ends the header.
  static std::string Piece(const std::string& id, int number, int total, const std::string& body,
                           const std::string& extraHeader = {}) {
    return "Subject: piece\r\nContent-Type: message/partial; number=" + std::to_string(number) +
           "; total=" + std::to_string(total) + "; id=\"" + id + "\"\r\n" + extraHeader + "\r\n" +
           body;
  }

  // What Python's email package finds in the joined lines: each attachment
  // decoded, as hexadecimal text, one line each.
  static Lines Attachments(const TStringList& lines) {
    // walk() also reaches nested parts, and decode=True undoes the transfer encoding. Hexadecimal
    // keeps binary data with line breaks in it on a single output line.
    const test::CommandResult py = test::RunPython(
        "import sys, email\n"
        "msg = email.message_from_bytes(sys.stdin.buffer.read())\n"
        "for part in msg.walk():\n"
        "    if part.get_filename():\n"
        "        print(part.get_filename(), part.get_payload(decode=True).hex())\n",
        lines.Text());
    EXPECT_EQ(py.ExitCode, 0) << py.Output;
    return test::OutputLines(py.Output);
  }

  const std::string Folder;
};

TEST_F(PartialMessages, FileNames) {
  // Characters unfit for a file name become "=" and their decimal byte value, without padding: "/"
  // is 47, so "abc/1" gives "abc=471", and byte 0xe9 gives "=233". Spaces stay. Numbers fill four
  // digits and keep only the last four, so 123456 becomes 3456.
  const struct {
    const char* id;
    std::int64_t number, total;
    const char* name;
  } rows[] = {
      {"abc/1", 2, 3, "abc=471(0002)of(0003).eml"},
      {"<a@b.c>\\x", 1, 1, "=60a@b.c=62=92x(0001)of(0001).eml"},
      {"q\"*:?|x y", 12, 9999, "q=34=42=58=63=124x y(0012)of(9999).eml"},
      {"tab\tand\xe9", 123456, 7, "tab=9and=233(3456)of(0007).eml"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(PartialMessageFileName(row.id, row.number, row.total), row.name);
  }
}

TEST_F(PartialMessages, OnlyWholePiecesAreStored) {
  // A piece needs an id and a numeric number and total, with 1 <= number <= total. A total of
  // 10000 is refused, as it would not fit the four digits of the file name.
  const struct {
    const char* contentType;
    bool stored;
  } rows[] = {
      {"message/partial; number=1; total=3; id=\"x\"", true},
      {"message/partial; number=3; total=3; id=x", true},
      {"message/partial; total=3; id=\"x\"", false},
      {"message/partial; number=one; total=3; id=\"x\"", false},
      {"message/partial; number=1; total=; id=\"x\"", false},
      {"message/partial; number=1; total=3", false},
      {"message/partial; number=0; total=3; id=\"x\"", false},
      {"message/partial; number=4; total=3; id=\"x\"", false},
      {"message/partial; number=1; total=10000; id=\"x\"", false},
      {"message/partial; number=-1; total=3; id=\"x\"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.contentType);
    const bool stored =
        Store(std::string("Subject: s\r\nContent-Type: ") + row.contentType + "\r\n\r\nbody\r\n");
    EXPECT_EQ(stored, row.stored);
  }
  // Refused pieces leave no file behind. Piece 2 of 3 is absent, so the join below fails and adds
  // no lines.
  EXPECT_EQ(test::EmlFiles(Folder), (Lines{"x(0001)of(0003).eml", "x(0003)of(0003).eml"}));
  TStringList lines;
  EXPECT_FALSE(ReassemblePartialMessage(Folder, "x", lines));
  EXPECT_FALSE(ReassemblePartialMessage(FRoot.Sub("none"), "x", lines));
  EXPECT_TRUE(lines.Empty());
}

// mpack's pieces, stored in shuffled order, join into the message it split.
TEST_F(PartialMessages, MpackPiecesJoinIntoTheSplitMessage) {
  const std::string work = FRoot.Sub("mpack");
  std::filesystem::create_directories(work);
  // The fixed seed gives the same data on each run.
  std::mt19937 random(11);
  std::string data(30000, '\0');
  for (char& c : data) c = static_cast<char>(random());
  ASSERT_TRUE(test::WriteFileBytes(work + "/data.bin", data));
  const test::CommandResult split = test::RunCommand(
      {"mpack", "-s", "Split test", "-m", "3000", "-o", work + "/out", work + "/data.bin"});
  // This test comes before the check for exit code 0, so a machine without mpack skips instead of
  // failing.
  if (split.ExitCode == -1) GTEST_SKIP() << "mpack is not installed (scripts/setup.sh test)";
  ASSERT_EQ(split.ExitCode, 0) << split.Output;
  std::vector<std::string> pieces;
  for (const std::string& name : Entries(work)) {
    // The prefix keeps data.bin, which lies in the same folder, out of the pieces.
    if (name.rfind("out.", 0) == 0) pieces.push_back(ReadFileBytes(work + "/" + name));
  }
  ASSERT_GT(pieces.size(), 3u);
  std::string id;
  {
    TEmailMsgRef first = TEmailMsg::Create();
    first->SetText(pieces[0]);
    // mpack makes up the id itself, so it is read back from a piece.
    ASSERT_TRUE(first->GetHeader()->GetDecodedParam("Content-Type", "id", id));
    first->FSetFlaggedDeleted(true);
  }
  // Pieces of another set whose id begins with the same characters.
  ASSERT_TRUE(Store(Piece(id + "x", 1, 1, "other\r\n")));

  std::shuffle(pieces.begin(), pieces.end(), random);
  TStringList lines;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Runs before each store, so it sees 0 up to size - 1 pieces, and every incomplete set must be
    // refused.
    EXPECT_FALSE(ReassemblePartialMessage(Folder, id, lines)) << i << " pieces stored";
    ASSERT_TRUE(Store(pieces[i]));
  }
  ASSERT_TRUE(ReassemblePartialMessage(Folder, id, lines));
  EXPECT_EQ(Attachments(lines), Lines{"data.bin " + test::HexOf(data)});

  EXPECT_TRUE(DeletePartialMessage(Folder, id));
  // The set whose id is one "x" longer must survive the delete.
  EXPECT_EQ(test::EmlFiles(Folder), Lines{PartialMessageFileName(id + "x", 1, 1)});
  EXPECT_FALSE(ReassemblePartialMessage(Folder, id, lines));
}

// A hand-split set: the first piece is the enclosed header with the empty
// line that ends it, the second the body, sent base64-encoded once more.
TEST_F(PartialMessages, AHandSplitSetKeepsEveryLineAndIsDecoded) {
  const std::string data = "attached bytes \x01\x02\xff and more";
  TStringList inner64, outer64;
  DecoderClass<TBase64Decoder>()->Encode(data, inner64);
  // Two layers of base64: the outer one belongs to the piece and must be undone, the inner one
  // belongs to the attachment and must stay, since the header in piece 1 announces it.
  DecoderClass<TBase64Decoder>()->Encode(inner64.Text(), outer64);
  const std::string header =
      "Subject: inner\r\nMIME-Version: 1.0\r\nContent-Type: application/octet-stream; "
      "name=\"a.bin\"\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  // Piece 2 is stored first, so the order of the join has to come from the piece numbers.
  ASSERT_TRUE(
      Store(Piece("<hand@split>", 2, 2, outer64.Text(), "Content-Transfer-Encoding: base64\r\n")));
  ASSERT_TRUE(Store(Piece("<hand@split>", 1, 2, header)));
  TStringList lines;
  ASSERT_TRUE(ReassemblePartialMessage(Folder, "<hand@split>", lines));
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(Attachments(lines), Lines{"a.bin " + test::HexOf(data)});
}

// The pieces of an id are exactly those of its name pattern, with case.
TEST_F(PartialMessages, IdsThatBeginAlikeOrDifferInCaseKeepApart) {
  // "a(x" even shares the "a(" that starts the file names of "a", so comparing a prefix up to the
  // bracket is not enough. "a" and "A" need a file system that tells case apart, or their files
  // would overwrite each other.
  for (const std::string id : {"a", "a(x", "A", "a<b>"}) {
    for (int n = 1; n <= 2; ++n)
      ASSERT_TRUE(Store(Piece(id, n, 2, id + " piece " + std::to_string(n) + "\r\n")));
  }
  for (const std::string id : {"a", "a(x", "A", "a<b>"}) {
    SCOPED_TRACE(id);
    TStringList lines;
    ASSERT_TRUE(ReassemblePartialMessage(Folder, id, lines));
    EXPECT_EQ(lines.ToVector(), (Lines{id + " piece 1", id + " piece 2"}));
  }
  EXPECT_TRUE(DeletePartialMessage(Folder, "a"));
  EXPECT_TRUE(DeletePartialMessage(Folder, "a<b>"));
  // Upper case sorts before lower case in this byte-wise order.
  EXPECT_EQ(test::EmlFiles(Folder), (Lines{"A(0001)of(0002).eml", "A(0002)of(0002).eml",
                                           "a(x(0001)of(0002).eml", "a(x(0002)of(0002).eml"}));
  EXPECT_FALSE(DeletePartialMessage(FRoot.Sub("none"), "a"));
}

// The forms without a folder use the user's "Partials" folder and the
// total of the set.
TEST_F(PartialMessages, TheUsersFolderForms) {
  TEmailMsgRef msg = TEmailMsg::Create();
  msg->SetText(Piece("u", 1, 1, "only\r\n"));
  ASSERT_TRUE(StorePartialMessage(*msg));
  msg->FSetFlaggedDeleted(true);
  EXPECT_TRUE(std::filesystem::exists(GetPartialsDir(kSingleUserName) + "/u(0001)of(0001).eml"));
  TStringList lines;
  // The set on disk is 1 of 1, so a wrong total finds nothing, and neither does a total of 0.
  EXPECT_FALSE(ReassemblePartialMessage("u", 2, lines));
  EXPECT_FALSE(ReassemblePartialMessage("u", 0, lines));
  ASSERT_TRUE(ReassemblePartialMessage("u", 1, lines));
  EXPECT_EQ(lines.ToVector(), Lines{"only"});
  EXPECT_TRUE(DeletePartialMessage("u", 1));
  EXPECT_TRUE(test::EmlFiles(GetPartialsDir(kSingleUserName)).empty());

  // A set whose pieces hold no line joins into nothing: no empty message.
  msg = TEmailMsg::Create();
  msg->SetText(Piece("empty", 1, 1, ""));
  ASSERT_TRUE(StorePartialMessage(*msg));
  msg->FSetFlaggedDeleted(true);
  // The set is complete and its total is right, yet the answer is false because no line came out
  // of it.
  EXPECT_FALSE(ReassemblePartialMessage("empty", 1, lines));
}

}  // namespace
}  // namespace halvorn
