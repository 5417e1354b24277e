#include "processing/security_tests.h"

#include <array>

namespace halvorn {

std::string SecurityTestDescription(int n) {
  static const std::array<const char*, kSecurityTestCount + 1> kDescriptions = {
      // 0
      "None. All mail will be let through unmodified due to security concerns.",
      // 1
      "Quorvantis knows the e-mail to contain a virus",
      // 2
      "E-mail contains an attachment that more than one user has classified as a virus",
      // 3
      "E-mail contains an inline attachment that is very dangerous",
      // 4
      "E-mail contains an attachment with a benign file extension hiding a very dangerous file extension. (Common virus writer's trick)",
      // 5
      "E-mail contains an attachment with a very dangerous file extension and multiple spaces in the file name",
      // 6
      "E-mail contains an attachment that is very dangerous",
      // 7
      "E-mail contains an attachment with a dangerous file extension and multiple spaces in the file name",
      // 8
      "E-mail contains an attachment with a moderately dangerous file extension and multiple spaces in the file name",
      // 9
      "E-mail contains an attachment whose MIME type indicates a lower risk than it's file extension",
      // 10
      "E-mail contains an attachment with more than one file extension",
      // 11
      "E-mail contains an attachment who's file type is indicated by class id",
      // 12
      "E-mail contains HTML content with imbedded objects",
      // 13
      "E-mail contains HTML content with imbedded frames",
      // 14
      "E-mail contains an attachment with more than one name and these names have different file extensions",
      // 15
      "E-mail contains an inline attachment that is dangerous",
      // 16
      "E-mail contains an attachment that is dangerous",
      // 17
      "E-mail contains HTML content with scripts",
      // 18
      "E-mail contains an attachment with more than one name",
      // 19
      "E-mail contains an inline attachment that is moderately dangerous",
      // 20
      "E-mail contains an attachment with multiple spaces in the file name",
      // 21
      "E-mail contains an attachment that is moderately dangerous",
      // 22
      "E-mail content type is Multipart/Related (Causes attached files to be opened on viewing)",
      // 23
      "E-mail contains ANY attachments",
      // 24
      "E-mail format contains HTML",
  };
  if (n < 0 || n > kSecurityTestCount) return {};
  return kDescriptions[static_cast<std::size_t>(n)];
}

}  // namespace halvorn
