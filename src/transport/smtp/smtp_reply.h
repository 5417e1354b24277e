// One way to read an SMTP reply, for every client side of the program: the
// send thread, direct delivery, the pass-through relay and the return-address
// check.
//
// A reply is one or more lines (RFC 5321, 4.2): each line begins with the
// reply code, three digits, the first 2 to 5, the second 0 to 5, the third 0
// to 9; a "-" after the code says another line follows, a blank or the end of
// the line says this one is the last. Every line of a reply carries the same
// code. A line that is no reply line (too short, letters where the digits
// belong, "250x", "2501 ok") ends the reply, and the reply counts as garbled:
// its code is 0, whatever came before. So "250x" is never taken for an
// acceptance on one route and a failure on another.
//
// Limits. A reply holds at most kMaxSmtpReplyLines lines and
// kMaxSmtpReplyBytes bytes (its lines joined by CR LF); a peer that sends
// more is cut off there (TooLong), never followed further.
//
// Each caller turns the outcome into its own texts and rules (the reply
// class a step needs, what a garbled reply costs); only the reading is here.
// Any thread: nothing here holds state between calls.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

inline constexpr std::size_t kMaxSmtpReplyBytes = 65536;
inline constexpr int kMaxSmtpReplyLines = 100;

// The reply code of one line as RFC 5321 writes it, followed by the end of
// the line, a blank or "-"; 0 when the line is no reply line.
int SmtpLineCode(std::string_view line);
// The line is a reply line whose code a "-" follows: more lines come.
bool SmtpLineContinues(std::string_view line);

// How a caller reads (the relay passes a long reply through to the mail
// program; the others need far less).
struct TSmtpReplyLimits {
  std::size_t MaxBytes = kMaxSmtpReplyBytes;
  int MaxLines = kMaxSmtpReplyLines;
};

struct TSmtpReply {
  enum TEnd {
    Whole,       // a last line came: Code and Text hold the reply
    ReadFailed,  // a read failed (time-out, closed connection) before the end
    TooLong,     // past the limits: the rest is not read
  };
  TEnd End = ReadFailed;
  // The code of a whole reply whose lines all carry it; 0 for a garbled one
  // and for one that did not end.
  int Code = 0;
  // The lines read, joined by CR LF (without the last CR LF).
  std::string Text;

  bool IsWhole() const { return End == Whole; }
  // The first digit of the code (2 for "250"); 0 when garbled.
  int Class() const { return Code / 100; }
  // A whole reply with a code of the class 1, 2 or 3 (a success or an
  // intermediate reply).
  bool Positive() const { return End == Whole && Code >= 100 && Code < 400; }
};

// The parameters of an extension keyword an EHLO reply offers, upper-cased:
// "AUTH" in "250-AUTH LOGIN PLAIN" (and in the older "250-AUTH=LOGIN") gives
// "LOGIN" and "PLAIN". The first line names the server and offers nothing;
// the keyword is matched whole, without case. Empty when it is not offered.
std::vector<std::string> EhloKeywordParameters(std::string_view reply, std::string_view keyword);
// Whether an EHLO reply offers the extension keyword ("8BITMIME",
// "SMTPUTF8"), with or without parameters; matched as EhloKeywordParameters
// matches it.
bool EhloOffers(std::string_view reply, std::string_view keyword);

// Reads one reply, each line through readLine (false: the read failed).
TSmtpReply ReadSmtpReply(const std::function<bool(std::string& line)>& readLine,
                         const TSmtpReplyLimits& limits = {});
// The same for a caller that has read the first line already (it looks at a
// connection between the first line and the rest).
TSmtpReply ContinueSmtpReply(std::string firstLine,
                             const std::function<bool(std::string& line)>& readLine,
                             const TSmtpReplyLimits& limits = {});

}  // namespace halvorn
