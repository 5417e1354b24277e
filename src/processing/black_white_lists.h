// The black and white lists of incoming mail: before the analysis, the
// user's lists decide whether a message is wanted (whitelisted) or unwanted
// (blacklisted), each reason written into its report, and the queue is
// reordered (wanted mail first, unwanted last); after the analysis, wanted
// mail feeds the lists and the tests' training.
//
// The verdict is the message's user verdict: setting it never turns a
// recorded yes into anything else, which is how a whitelisted message
// resists the blacklisting reasons found after it. Every reason is looked
// up, so the "not blacklisted even though" lines appear too.
//
// Threads: the incoming processing thread calls these; the phrase lists and
// known mailing lists are read and changed through their own locks.
#pragma once

#include <memory>

#include "foundation/text/string_list.h"
#include "message/email_msg.h"
#include "processing/notice_links.h"

namespace halvorn {

class TEmailHeader;
class TEmailMsgList;
class TPhrases;
class TSimpleHtml;

// The built-in phrase list of the index (bplSentMessageIds ..) of the global
// set (TPhrasesList::GetBuiltInList); null while there is no global set.
std::shared_ptr<TPhrases> BuiltInList(int index);

// Checks one message whose verdict is still unknown: the mailing-list links
// and inference (AddMailingListLinks), the whitelisting reasons, the
// mailing-list verdict and the blacklisting reasons, setting the standard-
// test entries 757-769 and 787-789. The first whitelisting reason goes to
// GeneralInfo and also to `mainReason` (the caller keeps it for the run, as
// the run clears GeneralInfo); later lines go to a new extra fragment of
// AdditionalInfo.
void CheckBlackWhiteMessage(TEmailMsg& msg, bool firstRun, const TQueueFingerprints* queueMail,
                            TSimpleHtml& mainReason);

// One reorder walk of the queue: every message not yet reordered (and not
// missing, flagged deleted, locked or held by another owner) is marked
// reordered; a wanted one moves to the front, an unwanted one to the end.
void ReorderQueue(TEmailMsgList& queue);

// After the analysis of a wanted message: its Message-ID joins {Sent
// Message ids}, and its sender addresses are approved (ApproveAutomatically,
// which passes over own, list and banned addresses); its To and CC addresses
// too when `whitelistFriends` is on and one of them is an own address (mail
// to the user and friends). Nothing for any other message, nor for one that
// only its mailing list made wanted (entry 770 yes, none of 757-764): a
// list's mail vouches for no one. Answers how many addresses were passed
// over.
int PerformWhitelistedOptions(TEmailMsg& msg, bool whitelistFriends);

// The reason a message discarded by "BuildingTestStats" goes to the trash
// with.
inline constexpr const char* kBuildingTestStatsReason = "FPerformSpecialBlackWhiteProcessing";

// In the cleanup of a run, before the store commits it: a wanted message
// becomes personal (working category 9) and is queued for the tests'
// training. While the developer switch BuildingTestStats is on, a message
// the lists decided whose analysis ran to its end (`analysed`) is measured
// (building_test_stats.h), an unwanted one is queued as commercial spam (8),
// and each is moved to the trash: kept on the server when wanted, deleted
// there too when unwanted. That switch discards the user's mail: it is for
// measuring the tests on a mailbox of known mail, never for daily use. Mail
// an action sent on stays where it is.
void PerformSpecialBlackWhiteProcessing(TEmailMsg& msg, bool analysed);

}  // namespace halvorn
