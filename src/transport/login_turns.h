// The turns of the login attempts of the local POP3 and ESMTP servers: after
// a few failures, attempts are judged one after another, each after a wait
// that grows with the failures, so that a password cannot be guessed at
// machine speed, on one connection or on many.
//
// An attempt is known by its keys: the peer (its Unix user when it is on
// this machine, else its address; local_peer.h) and, for a peer that is not
// this program's user, the local account whose password it tries. The two
// servers share the keys: the same password opens the mailbox and sends as
// the user. While every key of an attempt has fewer than kFreeLoginFailures
// failures, the attempt is judged at once. Otherwise it takes the next turn
// of each of its keys, right password or wrong: the turn comes once the one
// before it has passed and then the wait, kLoginWaitStepMs times the
// failures beyond the free ones (the most of its keys), at most
// kMaxLoginWaitMs. A success clears its keys' failures; failures older than
// kForgetLoginFailuresMs are forgotten.
//
// The servers' replies keep their texts: the wait is the only difference a
// client sees. The user's own programs never wait behind another user's
// failures (their attempts carry no account key).
//
// Main thread only (the servers' thread); nothing is locked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halvorn {

inline constexpr int kFreeLoginFailures = 3;
// Milliseconds per failure beyond the free ones, in halves: 1.5 ms, so that
// 300 wrong passwords take over a minute and a few thousand take hours.
inline constexpr std::int64_t kLoginWaitStepHalfMs = 3;
inline constexpr std::int64_t kMaxLoginWaitMs = 5000;
inline constexpr std::int64_t kForgetLoginFailuresMs = 60 * 60 * 1000;

class TLoginTurns {
 public:
  // The servers' one instance.
  static TLoginTurns& Instance();

  // Takes the attempt's turn: answers how many milliseconds from `nowMs` it
  // must wait before it is judged (0: judge it now).
  std::int64_t Reserve(const std::vector<std::string>& keys, std::int64_t nowMs);
  // The attempt was refused. Answers true when this failure is the one
  // after which its keys' attempts begin to wait (log it once).
  bool Failed(const std::vector<std::string>& keys, std::int64_t nowMs);
  // The attempt was accepted: its keys start afresh.
  void Succeeded(const std::vector<std::string>& keys);
  // The failures counted now for the key (after forgetting old ones).
  int Failures(const std::string& key, std::int64_t nowMs);
  // Forgets everything (tests).
  void Clear() { FKeys.clear(); }

  // The wait of an attempt after `failures` failures.
  static std::int64_t WaitAfter(int failures);

 private:
  struct TKey {
    int Failures = 0;
    std::int64_t LastFailureMs = 0;
    std::int64_t NextTurnMs = 0;  // the last turn given ends here
  };
  TKey& Entry(const std::string& key, std::int64_t nowMs);
  std::map<std::string, TKey> FKeys;
};

}  // namespace halvorn
