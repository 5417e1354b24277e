// The program's own pictures and the form that holds them.
//
// The notices and reports show sixteen small GIF pictures (the category
// buttons, the report button, a spacer and a transparent dot) and the link
// server's pages a logo. They are compiled into the program (drawn by
// scripts/make-report-images.py) and held by THiddenForm1, a form that is
// never shown. At start-up the form records the pictures' checksums
// (RecordOwnImageChecksums), so that a picture of ours that comes back in a
// reply or forward is recognised and taken out, and the main window
// registers them with the link server under their web names.
//
// The page texts the form also stands for (report, button bars, the six
// link-server pages, the welcome message) live in message/page_texts.h and
// transport/pop3_texts.h; the form refers to them rather than holding copies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "processing/link/mini_http_server.h"

namespace halvorn {

// Arbitrary bytes kept by a component, with the stored form its window's
// description gives them. The bytes are a THttpNamedObject without a format
// (binary data), so the link server can serve them as they stand.
class TBinaryData {
 public:
  TBinaryData() = default;
  TBinaryData(const TBinaryData&) = delete;
  TBinaryData& operator=(const TBinaryData&) = delete;

  std::int32_t DataSize() const { return static_cast<std::int32_t>(FData.Bytes.size()); }
  // Sets the size: bytes beyond the new size are dropped, new bytes are zero.
  // A negative size empties the data.
  void SetDataSize(std::int32_t size);
  // Replaces the data by the stream's bytes; nullptr empties it.
  void LoadFromStream(const std::string* stream);
  // The component's own bytes (not a copy).
  std::string& GetStream() { return FData.Bytes; }
  const std::string& GetStream() const { return FData.Bytes; }
  // The bytes as the link server registers them (AddBinaryData).
  const THttpNamedObject& Named() const { return FData; }

  // The stored property "TheData": a 32-bit little-endian count n, then n
  // bytes. Reading takes the property from the front of `stored` and moves
  // past it. A count below 1 leaves the data as it is. A payload shorter
  // than its count is refused: false, the data and `stored` unchanged.
  bool ReadTheData(std::string_view& stored);
  // The property's payload: the count, then the bytes (none for 0).
  std::string WriteTheData() const;

 private:
  THttpNamedObject FData;
};

// One of the form's pictures: the component name, the link server's web
// name, and the version, size and byte count each has.
struct TReportPictureInfo {
  const char* Component;
  const char* WebName;
  const char* Version;  // "GIF89a" or "GIF87a"
  int Width;
  int Height;
  int Bytes;
};

inline constexpr int kReportPictureCount = 16;
// In the order of the own-picture checksum table.
extern const std::array<TReportPictureInfo, kReportPictureCount> kReportPictures;
// The web name of the transparent dot (index 12), the placeholder for
// pictures that are not shown.
inline constexpr int kDotClearIndex = 12;

// The form of the program's pictures. Made once at start-up by the main
// window, which keeps it for the run; main thread only.
class THiddenForm1 {
 public:
  // Loads the compiled-in pictures into the components and runs FormCreate.
  THiddenForm1();
  THiddenForm1(const THiddenForm1&) = delete;
  THiddenForm1& operator=(const THiddenForm1&) = delete;

  // Hands every picture, in table order, to RecordOwnImageChecksums (each
  // the checksum of its last 1024 bytes, with the picture type 2 on top).
  void FormCreate();

  TBinaryData& Picture(int index) { return FPictures.at(static_cast<std::size_t>(index)); }
  const TBinaryData& Picture(int index) const { return FPictures.at(static_cast<std::size_t>(index)); }
  // The main window's logo, registered as "Quor.jpg".
  const THttpNamedObject& MainImage() const { return FMainImage; }

  // Registers the logo under "Quor.jpg" (AddImage), then the sixteen pictures
  // (AddBinaryData), the dot first as "BlockedImage.gif", then the rest under
  // their web names. The form must outlive the server's use of them.
  void RegisterWith(TMiniHttpServer& server) const;

 private:
  std::array<TBinaryData, kReportPictureCount> FPictures;
  THttpNamedObject FMainImage;
};

// The compiled-in bytes of picture `index` (table order), and of the logo.
std::string_view ShippedReportPicture(int index);
std::string_view ShippedLogoPicture();

}  // namespace halvorn
