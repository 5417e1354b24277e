// Where log records go.
//
// Code of every layer records what it does through Log. The records are
// written by the program's daily log (app/log.h), which makes itself the
// receiver here when its module starts; until then, and in programs that
// never start it, Log does nothing. This unit depends on nothing else, so the
// locks, threads and files that the daily log is built on can log too.
#pragma once

#include <cstdint>
#include <string>

namespace halvorn {

// Writes one record: the service that logs, the text, its detail level (0 to
// 11, higher is more important) and whether it reports an error. What the
// daily log keeps of it is said in app/log.h. Never fails towards its caller
// and never raises. Safe from any thread, also from within code the log
// itself calls.
void Log(const std::string& service, const std::string& text, std::uint8_t detail, bool error);

// The function that receives every record. It must be safe from any thread,
// never raise, and stay callable for the rest of the process.
using TLogReceiver = void (*)(const std::string& service, const std::string& text,
                              std::uint8_t detail, bool error);

// Makes `receiver` the one receiver (null: records are dropped), without a
// keep filter (SetLogKeepFilter sets one for it). Called by the daily log's
// start-up; safe from any thread.
void SetLogReceiver(TLogReceiver receiver);

// Whether a record of this detail level would be kept now (the receiver's
// detail setting and options): false while there is no receiver. Lets a
// writer that rations its records count only those that would be written.
// Safe from any thread.
bool LogWouldKeep(std::uint8_t detail);

// The receiver's answer to LogWouldKeep; null: every record is kept while a
// receiver exists. Same rules as the receiver.
using TLogKeepFilter = bool (*)(std::uint8_t detail);
void SetLogKeepFilter(TLogKeepFilter filter);

// While one lives, the records this thread writes are an outsider's: they
// tell of a connection of another user of this machine or of another
// machine. The daily log gives them a share of the day only (app/log.h), so
// that an outsider cannot fill the day and leave the user's own records no
// room. Scopes nest.
class TOutsiderRecords {
 public:
  TOutsiderRecords();
  ~TOutsiderRecords();
  TOutsiderRecords(const TOutsiderRecords&) = delete;
  TOutsiderRecords& operator=(const TOutsiderRecords&) = delete;

 private:
  bool FWas;
};

// A TOutsiderRecords lives on this thread.
bool WritingOutsiderRecords();

}  // namespace halvorn
