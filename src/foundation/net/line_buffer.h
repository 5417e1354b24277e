// The program's one buffered line splitter: bytes received from a peer go in
// as they arrive, complete lines come out. No I/O of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace halvorn {

// How a line ended. The protocols' own line end is CR LF; the others are
// what a peer that breaks the rule sent, and a reader for which the line end
// matters (the end of a message's text is CR LF "." CR LF and nothing else)
// asks for it with the line.
// None: the stream ended after the line's last byte (the buffer itself
// never hands out such a line; a reader that takes the partial line does).
enum class TLineEnd : std::uint8_t { CrLf, Lf, Cr, None };

// Splits a byte stream into lines.
//
// Line ends: CR LF, a bare LF and a bare CR each end a line. An LF that
// directly follows a CR belongs to that CR (one line end), also when the CR
// and the LF arrive in different calls of Append: the result never depends
// on where the stream was cut into pieces. So a line whose CR is the last
// byte received is held back until the next byte tells CR LF from a bare CR
// (EndOfInput hands it out as ended by a bare CR when nothing more will
// come). The line end is not part of the line; an empty line between two
// line ends is handed out as an empty line.
//
// NUL bytes are dropped one by one; the bytes after a NUL are kept. A buffer
// set to keep them (SetKeepNul) takes them as ordinary bytes instead, for a
// reader that stores what the peer sent (a downloaded message); the commands
// every server reads never hold one.
//
// A line that grows beyond MaxLineLength bytes without a line end puts the
// buffer into the overflowed state: Append answers false, the unfinished line
// is discarded, and every later Append is ignored (the caller is expected to
// close the connection). Complete lines received before the overflow can
// still be taken.
//
// Not thread-safe: one owner at a time. Copying is allowed (a plain value).
class TLineBuffer {
 public:
  // 10 000 000 bytes: the largest message the ESMTP server accepts, so a
  // whole message sent without a line break still fits.
  static constexpr std::size_t kDefaultMaxLineLength = 10000000;

  explicit TLineBuffer(std::size_t maxLineLength = kDefaultMaxLineLength)
      : FMaxLineLength(maxLineLength) {}

  // Adds received bytes. Returns false when the buffer is (or now becomes)
  // overflowed; true otherwise.
  bool Append(std::string_view data);

  // Moves the oldest complete line into `line` and answers true; false (and
  // `line` untouched) when no complete line waits. The second form also says
  // how the line ended.
  bool TakeLine(std::string& line);
  bool TakeLine(std::string& line, TLineEnd& end);

  // Nothing more will be appended (the peer closed): a line held back for
  // its CR becomes complete, ended by a bare CR.
  void EndOfInput();

  // Number of complete lines waiting.
  std::size_t LineCount() const { return FLines.size(); }
  // The text received after the last line end (not yet a line), or the text
  // of a line held back for its CR (HoldsLineAtCR).
  const std::string& PartialLine() const { return FPartial; }
  // The last byte received was a CR ending PartialLine, whose end is not
  // known yet.
  bool HoldsLineAtCR() const { return FHeldAtCR; }
  // True when complete lines wait, a partial line exists or a line is held
  // back for its CR.
  bool HasPendingInput() const { return !FLines.empty() || !FPartial.empty() || FHeldAtCR; }
  bool Overflowed() const { return FOverflowed; }

  std::size_t MaxLineLength() const { return FMaxLineLength; }
  // Changes the cap; a partial line already longer overflows at the next
  // Append.
  void SetMaxLineLength(std::size_t value) { FMaxLineLength = value; }
  // Whether NUL bytes appended from now on stay in the lines (off: dropped).
  // A setting: Clear and ResetInput keep it.
  void SetKeepNul(bool keep) { FKeepNul = keep; }
  bool KeepNul() const { return FKeepNul; }

  // Forgets the queued lines, the partial line, a pending CR and the
  // overflowed state.
  void Clear();
  // Forgets the queued lines and the partial line, a line held for its CR
  // too, and nothing else (a CR just received still swallows a following
  // LF).
  void ResetInput();

 private:
  struct TLine {
    std::string Text;
    TLineEnd End;
  };
  void Complete(TLineEnd end);

  std::size_t FMaxLineLength;
  std::deque<TLine> FLines;
  std::string FPartial;
  bool FHeldAtCR = false;  // FPartial is a line whose CR was the last byte kept
  bool FAfterCR = false;   // the last byte kept was a CR whose line is gone
  bool FOverflowed = false;
  bool FKeepNul = false;
};

}  // namespace halvorn
