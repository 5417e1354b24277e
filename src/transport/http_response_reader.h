// Reads one HTTP/1.1 answer from the bytes a connection delivers, in pieces
// of any size, apart from the socket: the web-mail client feeds it what each
// read brings and asks it whether the answer is complete.
//
// The header is split here, not by a line reader: its lines end at LF (a CR
// before it is dropped), empty lines before the status line are skipped, and
// a line that begins with a blank or a tab continues the one before it.
// Interim answers (1xx but 101) are read and dropped. The body is framed as
// RFC 9112 says: none for 1xx, 204 and 304 (and an answer without a status
// line); chunked when the last transfer coding is "chunked" (trailers read
// and dropped); else by Content-Length (a value that is no number, or two
// that differ, is an error); else until the peer closes. The body is kept
// byte for byte: NUL, bare CR and LF and 8-bit bytes included.
//
// Every input is bounded: a header over MaxHeaderBytes, more than
// MaxInterimAnswers interim blocks, a body over MaxBodyBytes and a
// chunk-size line over MaxChunkLineBytes end the answer with
// kAnswerTooLarge, as soon as the bound is passed (a Content-Length above
// the cap at once). A reader is used by one thread; it may be copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

// The error of an answer past one of the bounds.
inline constexpr const char* kAnswerTooLarge = "Answer too large";

struct THttpReaderLimits {
  std::size_t MaxHeaderBytes = 64 * 1024;
  int MaxInterimAnswers = 5;
  std::size_t MaxBodyBytes = 16 * 1024 * 1024;
  std::size_t MaxChunkLineBytes = 1024;
};

class THttpResponseReader {
 public:
  enum class TState {
    Header,  // waiting for the rest of the header
    Body,    // the header is complete, the body is not
    Done,    // the answer is complete
    Failed,  // Error() says why; nothing more is read
  };

  explicit THttpResponseReader(THttpReaderLimits limits = {});

  // Takes the next bytes of the connection and answers the state after them.
  // Bytes after a complete answer are ignored (the connection is not reused).
  TState Feed(std::string_view bytes);
  // The peer closed the connection: completes a body read until close, and
  // fails an answer still incomplete ("Disconnected while reading header." in
  // the header, "Connection dropped while reading body" in the body).
  TState Close();

  TState State() const { return FState; }
  bool HeaderComplete() const { return FState == TState::Body || FState == TState::Done; }
  const std::string& Error() const { return FError; }
  // The error is one of the bounds (kAnswerTooLarge).
  bool TooLarge() const { return FTooLarge; }
  // Any byte at all came from the peer.
  bool ReceivedAnything() const { return FReceivedAnything; }

  // The final header's lines: the status line, then the header lines, without
  // line ends and without the closing empty line. While the header is still
  // incomplete, the lines read so far of the current block.
  const std::vector<std::string>& HeaderLines() const { return FHeaderLines; }
  // The status of the final header; -1 without a readable one.
  int Status() const { return FStatus; }
  // The body's bytes as far as they were read (the chunks joined).
  const std::string& Body() const { return FBody; }
  // How many interim answers were read and dropped: at most
  // MaxInterimAnswers (the one past it fails the answer and is not counted).
  int InterimAnswers() const { return FInterim; }

  // The status code in a status line: the second blank-separated word as a
  // number of three digits; -1 when there is none.
  static int StatusOfLine(std::string_view line);

 private:
  enum class TFraming { None, Length, Chunked, UntilClose };
  enum class TChunkStep { Size, Data, DataEnd, Trailer };

  TState Fail(const std::string& error, bool tooLarge = false);
  // Consumes header bytes; answers how many were used.
  std::size_t FeedHeader(std::string_view bytes);
  void AddHeaderLine(std::string line);
  // The header block is complete: keep it (final) or drop it (interim).
  void EndHeaderBlock();
  bool ChooseFraming();
  std::size_t FeedChunked(std::string_view bytes);
  std::size_t FeedBody(std::string_view bytes);

  THttpReaderLimits FLimits;
  TState FState = TState::Header;
  std::string FError;
  bool FTooLarge = false;
  bool FReceivedAnything = false;

  std::string FLine;  // the header or chunk line being read
  std::size_t FHeaderBytes = 0;
  std::vector<std::string> FHeaderLines;
  int FStatus = -1;
  int FInterim = 0;

  TFraming FFraming = TFraming::None;
  std::uint64_t FRemaining = 0;  // Length: body bytes; Chunked: of the chunk
  TChunkStep FChunkStep = TChunkStep::Size;
  std::string FBody;
};

}  // namespace halvorn
