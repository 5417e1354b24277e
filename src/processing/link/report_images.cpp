/*
 * Holds the table of the program's small GIF pictures and moves their compiled-in bytes into the
 * components that the link server reads. The THiddenForm1 constructor loads each component and
 * then calls FormCreate, which passes copies of the bytes on for checksums; RegisterWith later
 * hands the server the addresses of the same components, not copies made here. One index runs
 * through kReportPictures, the source table in ShippedReportPicture and FPictures, so their orders
 * must agree.
 */
#include "processing/link/report_images.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "message/message_checksums.h"

namespace halvorn {

std::string_view ShippedPictureBulk();
std::string_view ShippedPictureChainLetter();
std::string_view ShippedPictureHoax();
std::string_view ShippedPictureJoke();
std::string_view ShippedPicturePersonal();
std::string_view ShippedPicturePetition();
std::string_view ShippedPictureSpacer();
std::string_view ShippedPictureSpam();
std::string_view ShippedPictureUrbanLegend();
std::string_view ShippedPictureViewReport();
std::string_view ShippedPictureVirus();
std::string_view ShippedPictureClassify();
std::string_view ShippedPictureDotClear();
std::string_view ShippedPictureSpam2();
std::string_view ShippedPicturePersonal2();
std::string_view ShippedPictureViewReport2();

// A row's position is its picture's index. kDotClearIndex and kRegistrationOrder name pictures by
// that number, so moving a row means changing them and the source table too.
const std::array<TReportPictureInfo, kReportPictureCount> kReportPictures = {{
    {"Bulk_Gif", "bulk.gif", "GIF89a", 23, 22, 982},
    {"ChainLetter_gif", "chainletter.gif", "GIF89a", 23, 22, 1032},
    {"hoax_gif", "hoax.gif", "GIF89a", 23, 22, 1037},
    {"joke_gif", "joke.gif", "GIF89a", 23, 22, 1053},
    {"Personal_gif", "Personal.gif", "GIF89a", 23, 22, 1074},
    {"Petition_gif", "Petition.gif", "GIF89a", 23, 22, 1023},
    {"spacer_gif", "spacer.gif", "GIF87a", 3, 22, 818},
    {"spam_gif", "spam.gif", "GIF89a", 23, 22, 1005},
    {"UrbanLegend_gif", "UrbanLegend.gif", "GIF89a", 23, 22, 1027},
    {"ViewReport_gif", "ViewReport.gif", "GIF89a", 23, 22, 961},
    {"Virus_gif", "Virus.gif", "GIF89a", 23, 22, 1092},
    {"Classify_gif", "Classify.gif", "GIF89a", 23, 22, 979},
    {"DotClear_gif", "BlockedImage.gif", "GIF89a", 1, 1, 43},
    {"Spam2_gif", "Spam2.gif", "GIF89a", 23, 22, 945},
    {"Personal2_gif", "Personal2.gif", "GIF89a", 23, 22, 936},
    {"ViewReport2_gif", "ViewReport2.gif", "GIF89a", 23, 22, 925},
}};

namespace {

// The order in which start-up registers the pictures: the placeholder dot
// first, the second button bar's pictures last.
constexpr int kRegistrationOrder[kReportPictureCount] = {12, 0, 1, 2,  3,  4,  5,  6,
                                                         7,  8, 9, 10, 11, 14, 13, 15};

}  // namespace

std::string_view ShippedReportPicture(int index) {
  using TSource = std::string_view (*)();
  // Must follow the order of kReportPictures: entry 12 here and row 12 there both mean the dot.
  // The array's length is fixed, so a forgotten entry would still compile and leave a null
  // function pointer at the end.
  static constexpr TSource kSources[kReportPictureCount] = {
      ShippedPictureBulk,        ShippedPictureChainLetter, ShippedPictureHoax,
      ShippedPictureJoke,        ShippedPicturePersonal,    ShippedPicturePetition,
      ShippedPictureSpacer,      ShippedPictureSpam,        ShippedPictureUrbanLegend,
      ShippedPictureViewReport,  ShippedPictureVirus,       ShippedPictureClassify,
      ShippedPictureDotClear,    ShippedPictureSpam2,       ShippedPicturePersonal2,
      ShippedPictureViewReport2,
  };
  // The plain array checks nothing itself; -1 and 16 both end here.
  if (index < 0 || index >= kReportPictureCount) throw std::out_of_range("no such picture");
  return kSources[index]();
}

void TBinaryData::SetDataSize(std::int32_t size) {
  // The sign is tested before the cast, because -1 cast to size_t would ask for an enormous
  // string.
  FData.Bytes.resize(size < 0 ? 0 : static_cast<std::size_t>(size), '\0');
}

void TBinaryData::LoadFromStream(const std::string* stream) {
  if (stream == nullptr) {
    FData.Bytes.clear();
    return;
  }
  // Copies the bytes, so the caller's string may die right after the call, as the constructor's
  // loop variable does.
  FData.Bytes = *stream;
}

bool TBinaryData::ReadTheData(std::string_view& stored) {
  if (stored.size() < 4) return false;
  std::uint32_t raw = 0;
  // Goes from the last byte to the first, so the lowest byte ends up lowest: 2B 00 00 00 gives 43.
  // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and spoil the
  // higher bits.
  for (int i = 3; i >= 0; --i) raw = (raw << 8) | static_cast<unsigned char>(stored[static_cast<std::size_t>(i)]);
  const auto count = static_cast<std::int32_t>(raw);
  // A count with its top bit set is negative here and is treated like 0: only the four count bytes
  // are consumed.
  if (count < 1) {
    stored.remove_prefix(4);
    return true;
  }
  // The subtraction cannot wrap, since at least four bytes were found above. The test comes before
  // either the data or `stored` is touched, which keeps a refusal free of side effects.
  if (stored.size() - 4 < static_cast<std::size_t>(count)) return false;
  FData.Bytes.assign(stored.substr(4, static_cast<std::size_t>(count)));
  stored.remove_prefix(4 + static_cast<std::size_t>(count));
  return true;
}

// Empty data becomes four zero bytes. ReadTheData takes those as a count below 1 and keeps what it
// already holds, so they do not empty a filled component.
std::string TBinaryData::WriteTheData() const {
  const auto count = static_cast<std::uint32_t>(FData.Bytes.size());
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((count >> (8 * i)) & 0xFF);
  return out + FData.Bytes;
}

// The components must be filled before FormCreate runs, or the checksums would be taken from empty
// strings.
THiddenForm1::THiddenForm1() {
  for (int i = 0; i < kReportPictureCount; ++i) {
    const std::string bytes(ShippedReportPicture(i));
    FPictures[static_cast<std::size_t>(i)].LoadFromStream(&bytes);
  }
  FMainImage.Bytes = std::string(ShippedLogoPicture());
  FMainImage.Format = "jpg";
  FormCreate();
}

void THiddenForm1::FormCreate() {
  std::vector<std::string> images;
  images.reserve(kReportPictureCount);
  // Keeps table order, so a picture's place in `images` is its index in kReportPictures.
  for (const TBinaryData& picture : FPictures) images.push_back(picture.GetStream());
  RecordOwnImageChecksums(images);
}

void THiddenForm1::RegisterWith(TMiniHttpServer& server) const {
  server.AddImage(&FMainImage, "Quor.jpg");
  // Follows kRegistrationOrder rather than the table: index 12 goes first, and 14 goes before 13.
  for (const int index : kRegistrationOrder)
    server.AddBinaryData(&Picture(index).Named(), kReportPictures[static_cast<std::size_t>(index)].WebName);
}

}  // namespace halvorn
