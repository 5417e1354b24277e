/*
 * Sorts a test number into its range and takes the label from that range's own name source.
 */
#include "classify/framework/test_numbers.h"

#include "classify/rules/rule_catalogue.h"
#include "lists/dnsbl/dnsbl_servers.h"

namespace halvorn {

std::string StandardTestName(std::int32_t number) {
  if (number < 0) return "Test number out of range (Too small)";
  if (number > kLastDnsrblTest) return "Test number out of range (Too large)";
  // Negatives have already returned, so the cast to 16 bits cannot wrap.
  if (number <= kLastRuleTest) return GetSATestName(static_cast<std::uint16_t>(number));
  if (number >= kFirstDnsrblTest) return DnsrblTestName(number);
  // Unnamed numbers between the ranges fall through: 800 gives "Reserved 800".
  if (const char* name = NamedStandardTestName(number)) return name;
  return "Reserved " + std::to_string(number);
}

}  // namespace halvorn
