// The program's own pictures: what Python's struct, hashlib and PIL read in
// the bytes the link server serves (version, size, byte count, the checksum
// the message model recognises them by), the stored "TheData" property, and
// the picture addresses of the button bars following the link port.
#include "processing/link/report_images.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/text/text_normalisation.h"
#include "foundation/threads/heartbeat.h"
#include "message/message_checksums.h"
#include "message/page_texts.h"
#include "processing/link/link_command_support.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

// Reads one picture per input line (hex) and prints, per picture: the GIF
// version (or "JPEG"), width and height from the header by struct, the byte
// count, the checksum (MD5 of the last 1024 bytes, the first four digest
// bytes little-endian shifted right by 8, type 2 on top) and the size PIL
// decodes.
constexpr const char* kPictureOracle = R"PY(
import sys, struct, hashlib, io
from PIL import Image
for line in sys.stdin.read().split():
    data = bytes.fromhex(line)
    if data[:6] in (b"GIF87a", b"GIF89a"):
        kind = data[:6].decode()
        width, height = struct.unpack("<HH", data[6:10])
    else:
        kind = "JPEG" if data[:2] == b"\xff\xd8" else "?"
        at, width, height = 2, 0, 0
        while kind == "JPEG" and at + 4 <= len(data):
            length = struct.unpack(">H", data[at + 2:at + 4])[0]
            if data[at + 1] == 0xC0:
                height, width = struct.unpack(">HH", data[at + 5:at + 9])
                break
            at += 2 + length
    digest = hashlib.md5(data[-1024:]).digest()
    checksum = ((struct.unpack("<I", digest[:4])[0] >> 8) & 0xFFFFFF) | (2 << 24)
    image = Image.open(io.BytesIO(data))
    image.load()
    print(kind, width, height, len(data), checksum, image.size[0], image.size[1])
)PY";

TEST(ReportImages, PicturesAsPythonReadsThemAndTheirChecksums) {
  const THiddenForm1 form;  // records the checksums
  const TCheckSumArray recorded = OwnImageChecksums();
  ASSERT_EQ(recorded.size(), static_cast<std::size_t>(kReportPictureCount));

  std::string input;
  for (int i = 0; i < kReportPictureCount; ++i) input += test::HexOf(form.Picture(i).GetStream()) + "\n";
  input += test::HexOf(form.MainImage().Bytes) + "\n";
  const test::CommandResult result = test::RunPython(kPictureOracle, input);
  const std::vector<std::string> lines = test::OutputLines(result.Output);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kReportPictureCount + 1)) << result.Output;

  for (int i = 0; i < kReportPictureCount; ++i) {
    const TReportPictureInfo& info = kReportPictures[static_cast<std::size_t>(i)];
    SCOPED_TRACE(info.Component);
    const std::string size = std::to_string(info.Width) + " " + std::to_string(info.Height);
    EXPECT_EQ(lines[static_cast<std::size_t>(i)],
              std::string(info.Version) + " " + size + " " + std::to_string(info.Bytes) + " " +
                  std::to_string(recorded[static_cast<std::size_t>(i)]) + " " + size);
    EXPECT_EQ(recorded[static_cast<std::size_t>(i)] >> 24, 2u);
    EXPECT_EQ(form.Picture(i).DataSize(), info.Bytes);
  }
  // The dot's checksum covers all its 43 bytes, the virus button's only its
  // last 1024 (a change in front leaves it).
  std::string dot(ShippedReportPicture(kDotClearIndex));
  std::string virus(ShippedReportPicture(10));
  EXPECT_NE(CheckSumOfStream(dot), CheckSumOfStream("x" + dot.substr(1)));
  EXPECT_EQ(CheckSumOfStream(virus), CheckSumOfStream("x" + virus.substr(1)));
  // The logo: a JPEG of 160 x 48 that PIL decodes.
  EXPECT_TRUE(lines.back().starts_with("JPEG 160 48 " + std::to_string(form.MainImage().Bytes.size()) + " "))
      << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" 160 48")) << lines.back();
}

// The stored property: the count, then the bytes; a count below 1 leaves
// the data as DataSize made it; a payload cut short is refused.
TEST(ReportImages, TheDataProperty) {
  const auto le = [](std::int32_t n) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((static_cast<std::uint32_t>(n) >> (8 * i)) & 0xFF);
    return out;
  };
  struct Row {
    const char* Name;
    std::string Stored;
    bool Accepted;
    std::string Data;   // after reading, starting from "abc" sized to 5
    std::size_t Left;   // bytes of `Stored` left after the property
  };
  const std::string start("abc\0\0", 5);
  const Row rows[] = {
      {"bytes", le(3) + "xyz" + "next", true, "xyz", 4},
      {"count 0", le(0) + "tail", true, start, 4},
      {"negative count", le(-7) + "tail", true, start, 4},
      {"cut payload", le(9) + "short", false, start, 9},
      {"cut count", std::string("\x02\x00", 2), false, start, 2},
      {"zero bytes", le(2) + std::string("\0\0", 2), true, std::string("\0\0", 2), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    TBinaryData data;
    const std::string abc = "abc";
    data.LoadFromStream(&abc);
    data.SetDataSize(5);
    std::string_view stored = row.Stored;
    EXPECT_EQ(data.ReadTheData(stored), row.Accepted);
    EXPECT_EQ(data.GetStream(), row.Data);
    EXPECT_EQ(stored.size(), row.Left);
  }

  // Writing and reading back: the same bytes and DataSize, a picture too.
  TBinaryData picture, copy;
  const std::string bytes(ShippedReportPicture(0));
  picture.LoadFromStream(&bytes);
  const std::string written = picture.WriteTheData();
  EXPECT_EQ(written.size(), bytes.size() + 4);
  std::string_view view = written;
  ASSERT_TRUE(copy.ReadTheData(view));
  EXPECT_EQ(copy.GetStream(), bytes);
  EXPECT_EQ(copy.DataSize(), picture.DataSize());
  EXPECT_TRUE(view.empty());
  TBinaryData empty;
  EXPECT_EQ(empty.WriteTheData(), le(0));
  copy.LoadFromStream(nullptr);
  EXPECT_EQ(copy.DataSize(), 0);
}

// Start-up's registration, served by the link server: the logo and the
// sixteen pictures under their web names (any case), bytes as compiled in,
// not cacheable, and what struct reads in the served bytes (kind, width,
// height, byte count, checksum) as the table of pictures says; the
// unregistered "DotClear.gif" is the bad-URL page.
TEST(ReportImages, RegisteredWithTheLinkServer) {
  test::TempFolder home;
  test::ScopedEnv homeEnv("HALVORN_HOME", home.Path());
  const THiddenForm1 form;
  test::LinkCommandServer http;
  ASSERT_TRUE(http.Active);
  form.RegisterWith(http.Server);

  // The oracle's line for picture i (-1: the logo), as the table says.
  const TCheckSumArray recorded = OwnImageChecksums();
  const auto tableLine = [&](int i) {
    const std::string bytes(i < 0 ? ShippedLogoPicture() : ShippedReportPicture(i));
    if (i < 0) return "JPEG 160 48 " + std::to_string(bytes.size());
    const TReportPictureInfo& info = kReportPictures[static_cast<std::size_t>(i)];
    return std::string(info.Version) + " " + std::to_string(info.Width) + " " +
           std::to_string(info.Height) + " " + std::to_string(info.Bytes) + " " +
           std::to_string(recorded[static_cast<std::size_t>(i)]);
  };
  struct Expected {
    std::string Name;
    std::string Bytes;
    std::string Line;  // kind, width, height, byte count (and checksum)
  };
  std::vector<Expected> expected = {
      {"Quor.jpg", std::string(ShippedLogoPicture()), tableLine(-1)},
      {"BlockedImage.gif", std::string(ShippedReportPicture(kDotClearIndex)),
       tableLine(kDotClearIndex)},
      {"SPACER.GIF", std::string(ShippedReportPicture(6)), tableLine(6)},
      {"Spacer.gif", std::string(ShippedReportPicture(6)), tableLine(6)},
  };
  for (int i = 0; i < kReportPictureCount; ++i)
    expected.push_back({kReportPictures[static_cast<std::size_t>(i)].WebName,
                        std::string(ShippedReportPicture(i)), tableLine(i)});
  std::vector<test::LinkRequest> requests;
  for (const Expected& e : expected) requests.emplace_back(test::LinkPath("Image", {{"Name", e.Name}}));
  requests.emplace_back(test::LinkPath("Image", {{"Name", "DotClear.gif"}}));
  const std::vector<test::LinkReply> replies = http.Fetch(requests);
  std::string served;
  for (std::size_t i = 0; i < expected.size(); ++i) served += test::HexOf(replies[i].Body) + "\n";
  const test::CommandResult read = test::RunPython(kPictureOracle, served);
  const std::vector<std::string> lines = test::OutputLines(read.Output);
  ASSERT_EQ(lines.size(), expected.size()) << read.Output;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(replies[i].Status, 200);
    EXPECT_EQ(replies[i].Body, expected[i].Bytes);
    const std::string extension = expected[i].Name.substr(expected[i].Name.rfind('.') + 1);
    EXPECT_EQ(replies[i].Header("content-type"), "image/" + extension);
    EXPECT_EQ(replies[i].Header("cache-control"), "no-cache");
    EXPECT_EQ(replies[i].Header("pragma"), "no-cache");
    // The JPEG's checksum is no own-picture checksum: its size only.
    EXPECT_TRUE(lines[i].starts_with(expected[i].Line + " ")) << lines[i];
  }
  EXPECT_NE(replies.back().Body.substr(0, 3), "GIF");
}

// The button bars' pictures come from the port the links carry.
TEST(ReportImages, ButtonBarPicturesFollowTheLinkPort) {
  const std::int32_t port = CategoryRequestPort.load();
  CategoryRequestPort.store(7043);
  for (const std::string* memo : {&FullButtonsTemplateMemo(), &BriefButtonsTemplateMemo()}) {
    const std::string bar = OnCategoryRequestPort(*memo);
    EXPECT_EQ(bar.find(":6173"), std::string::npos);
    EXPECT_NE(bar.find("src=\"http://127.0.0.1:7043/Image?Name=Spacer.gif\""), std::string::npos);
  }
  // At the usual port only the host changes: the server's own address.
  CategoryRequestPort.store(6173);
  std::string named = FullButtonsTemplateMemo();
  ReplaceAll("http://LocalHost:6173/", "http://127.0.0.1:6173/", named);
  EXPECT_EQ(OnCategoryRequestPort(FullButtonsTemplateMemo()), named);
  CategoryRequestPort.store(port);
}

}  // namespace
}  // namespace halvorn
