// What the held-mail viewer lists of one held message: its row.
//
// The row is made when the message joins the Pendhold (it is loaded then)
// and kept in its property line ("PendholdRow"), which the queue's load
// reads into the message's index; the viewer so lists every held message
// without reading a message or side-record file. The store drops the row
// when the message leaves the Pendhold through it.
//
// The row holds the sources of the columns, the side-record facts of the
// status, whether the message looks like mailing-list mail, the category
// the program guessed (shown, never taken for the user's) and the category
// the user chose (0 while none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/time/date_time.h"
#include "message/msg_category.h"

namespace halvorn {

class TEmailMsg;

struct THeldRow {
  // Status facts.
  bool Banned = false;      // banned sender or banned subject said yes
  bool Images = false;      // one of the four image tests said yes
  bool ListMail = false;    // the mailing-list fingerprint looks like a list
  std::int32_t Danger = 0;  // the danger level, 0..100
  // The category the program guessed / the user's choice (0: none).
  std::int32_t Guess = Mc_CommercialSpam;
  std::int32_t UserCategory = 0;
  // The column sources.
  std::string SpamProb;      // "X-Quor-CommercialSpam"; absent: HasSpamProb false
  std::string SpamProbOrig;  // "X-Quor-CommercialSpam-Orig"
  bool HasSpamProb = false;
  bool HasSpamProbOrig = false;
  std::string To;       // first recipient of To, CC or BCC
  std::string From;     // sender address of From
  std::string Subject;  // the subject in UTF-8 (GetReadableSubject), empty when none
  // The topmost Received line's time in UTC; absent when the line is
  // missing or its date cannot be read.
  std::optional<TDateTime> Received;

  // The status picture: 1 banned, 3 dangerous (6 or more), 4 images,
  // 2 mailing list, 0 otherwise; the first that applies.
  int StatusIcon() const;
  // The category shown: the user's when there is one, else the guess.
  std::int32_t Category() const { return UserCategory != 0 ? UserCategory : Guess; }
};

// The row of the message, read from its text, its side record and the
// mailing-list rules; the message is loaded when it is not. Takes the
// message lock. Any thread.
THeldRow MakeHeldRow(TEmailMsg& msg);

// The row as the property line keeps it, and back. ParseHeldRow answers
// nothing for a text that is not a whole row of this form (an empty one, or
// one an earlier build did not write).
std::string HeldRowText(const THeldRow& row);
std::optional<THeldRow> ParseHeldRow(const std::string& text);

}  // namespace halvorn
