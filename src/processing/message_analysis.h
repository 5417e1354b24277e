// The analysis of an incoming message that comes before the rules after
// processing: its text parts, the danger of its attachments and the danger
// points of an over-long "Date". It only reads: the attachment names are
// read as their repairs would write them (TEmailHeader::GetAttachmentName),
// and the repairs themselves are written only into a message whose body a
// step changes anyway, so that mail nobody asked to change reaches the
// reader as the server sent it. The incoming
// processing thread runs the steps at its own places (its rules before
// processing and the central service's information lie between them);
// halvorn-classify, which applies no rule, runs them all at once, so a
// message is judged there on what the thread would have found.
//
// Processing thread, or a program's one judging thread; the message belongs
// to the caller for the call.
#pragma once

namespace halvorn {

class TEmailMsg;
class TFileExtensionList;

// The name of the over-long "Date" danger entry.
extern const char* const kLongDateScoreName;

// The text parts, analysed (TEmailMsg::AnalyzeTextParts).
void AnalyzeMessageText(TEmailMsg& msg);
// Joins attachment names split over lines, cleans them and cuts them to
// length, each written in its own form (TEmailHeader::FixNames). An error of
// one repair is logged and the next one runs. For a message whose body a
// step changed (TEmailMsg::WasBodyEdited).
void RepairAttachmentNames(TEmailMsg& msg);
// The attachment danger analysis with the extension table (null: none), then
// the danger points of a "Date" longer than 60 characters.
void ScoreAttachmentsAndDate(TEmailMsg& msg, TFileExtensionList* extensions);
// Both, in this order.
void AnalyzeBeforeRules(TEmailMsg& msg, TFileExtensionList* extensions);

}  // namespace halvorn
