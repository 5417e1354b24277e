// What the central service knows of an incoming message: the match query
// and its answer written into the match report (QchInfo), the danger points
// of a virus verdict, and the test results reported back after the
// analysis.
//
// Every exchange goes through the caller's socket; a service that cannot be
// reached (on a user's machine its host does not even resolve) costs one
// failed exchange and leaves the "not able to reach" line. Values from the
// service or the message are escaped in lines of kind 0 and 1; the links are
// local links, with a short "Decode" form in the text.
//
// Threads: each function works on one message, from the thread that owns
// the socket.
#pragma once

#include <cstdint>
#include <string>

#include "message/msg_search_rec.h"

namespace halvorn {

class TEmailMsg;
class TQCHClientSocket;
class TStopCodesQchUdpMsg;

// A message's match-query id besides the service's ids: no query sent yet,
// and nothing to ask (the message has no checksums).
inline constexpr std::int32_t kQchNoQuery = 0;
inline constexpr std::int32_t kQchNothingToAsk = 1;

// The command of the links to the service's record of a message.
inline constexpr const char* kCmdMsgInfo = "MsgInfo";
// The danger entries of a virus verdict.
inline constexpr const char* kQchStaffVirusDanger = "Categorized as Virus by Quorvantis";
inline constexpr const char* kQchUsersVirusDanger = "Categorized as Virus by users";
// The name of the probabilities the service's reply adds.
inline constexpr const char* kQchProbabilitiesName = "QCHProbs";

// Sends the message's checksums and DCC digests as a match query when
// `queryId` is kQchNoQuery: the query's id goes into `queryId` and the
// answer is true. A message without checksums gets "  Found no message
// matches" and kQchNothingToAsk. False when nothing was sent (a failed send
// leaves `queryId` 0, so a later call may try again).
bool StartQchMatchQuery(TEmailMsg& msg, TQCHClientSocket& socket, std::int32_t& queryId);

// Waits for the answer of the message's query (starting it first when none
// is pending) and writes it into QchInfo; without an answer QCHMsgId becomes
// negative and the report says the service was not reached. `threshold` is
// the processing option MessageMatchThreshold.
void ProduceQchInfo(TEmailMsg& msg, TQCHClientSocket& socket, std::int32_t& queryId,
                    int threshold);

// The answer's part of ProduceQchInfo: the records (attachment records into
// the top-level parts with their checksums), the summary, the statistics,
// the verdict with its danger points and the detail lines. `bestMatchId` and
// `extraInfo` are the reply's item of the extra information and its text.
void WriteQchMatchInfo(TEmailMsg& msg, TMsgSearchRecArray records, std::int32_t bestMatchId,
                       const std::string& extraInfo, int threshold);

// Reports the message's standard-test entries and result codes as the stop
// codes ask: over UDP (kinds 4 and 7) and over TCP, where the service's
// probabilities answer join the message's list. The caller reads the stop
// codes once for the message.
void SubmitQchTests(TEmailMsg& msg, TQCHClientSocket& socket,
                    const TStopCodesQchUdpMsg& stopCodes);

// Sends the service a relayed message caught as spam: its checksums and
// digests, the category commercial spam and the extra information "MB" (the
// maker's user-mail domain), "P" (the saved copy) and "RC" (the number of
// recipients in its "RcptTo" property, which the frame has no field for).
// False when it has no checksums or the service did not take it.
inline constexpr const char* kQchRecipientCountKey = "RC";
bool SubmitRelayedMessage(TEmailMsg& msg, TQCHClientSocket& socket, const std::string& copyPath,
                          const std::string& makerDomain);

}  // namespace halvorn
