// The fixed texts of the local POP3 server that the mail reader or the
// held-mail viewer sees, and the welcome message. Kept byte for byte,
// misspellings included: readers and users have seen them so.
#pragma once

namespace halvorn {

inline constexpr const char* kPop3MaxConnections =
    "-ERR : Maximum Connections exceded. Please try again later.";
// What a connection gets that may not use the server at all: another host
// while only local connections are allowed, or a peer that is not the
// program's user on a port any user could have taken (platform/peer_trust.h).
// It names nothing of the program: the peer learns only that it is refused.
inline constexpr const char* kPop3Refused = "-ERR Connection refused";
inline constexpr const char* kPop3LocalOnlyLog =
    "Dropping Connection. Local connections allowed only.  Connection attempted by: ";
// The second line of every sign-off.
inline constexpr const char* kPop3SignOffLine = "Halvorn POP3 server signing off";

// The answer to a login whose mailbox another session is reading (the
// response code of RFC 2449).
inline constexpr const char* kPop3InUse =
    "-ERR [IN-USE] Another mail program is reading this mailbox; try again when it has finished.";

// The answer to a QUIT whose deletions could not be made durable (RFC 1939):
// nothing was removed, the messages are there at the next login.
inline constexpr const char* kPop3DeletionsNotMade = "-ERR some deleted messages not removed";
// The answer to a QUIT whose deletions were recorded durably but whose
// removal of the files could not be flushed: the messages are gone from the
// mailbox for good, and the start-up finishes removing them.
inline constexpr const char* kPop3DeletionsFinishedLater =
    "+OK deleted messages removed (their files go at the next start)";
// The answer to a login whose mailbox could not be opened durably (the
// response code of RFC 3206): the reader may try again.
inline constexpr const char* kPop3MailboxNotOpened =
    "-ERR [SYS/TEMP] The mailbox could not be opened; try again later.";
// The answer to a RETR or TOP of a message whose file cannot be read whole
// now (out of descriptors, gone, cut short): a response code of RFC 3206,
// as the reader may try again later; nothing was served.
inline constexpr const char* kPop3UnreadableMessage =
    "-ERR [SYS/TEMP] This message cannot be read now; it was not served.";

// The answer to CAPA (RFC 2449), in the authorisation state as in the
// transaction state: what this server does. No STLS and no SASL: it speaks
// plain POP3 to programs on this machine, and a client that finds either
// listed tries them before USER. PIPELINING holds: the lines of one read
// are taken in order, each answered before the next is read.
inline constexpr const char* kPop3Capabilities[] = {
    "+OK Capability list follows", "USER", "TOP", "UIDL", "RESP-CODES", "PIPELINING",
    "IMPLEMENTATION Halvorn"};

// Why a message left the mailbox (the queue logs them).
// A message flagged deleted before the session opened: the download found
// it gone from the server, or Halvorn itself deleted it (a reader's own
// deletions end with its session, QUIT or not).
inline constexpr const char* kPop3FlaggedReason =
    "Flagged deleted before the session (gone from the server, or deleted in Halvorn)";
inline constexpr const char* kPop3OrphanReason = "Its remote account no longer exists";
inline constexpr const char* kPop3QuitReason = "Deleted by the mail reader";

// The held-mail reasons of a session that dropped the line.
inline constexpr const char* kPop3DroppedDeletedReason =
    "This message was sent to the Pendhold because your e-mail reader deleted it but then "
    "dropped the line before confirming it's deletion.  This is just a precaution.  Your email "
    "reader probably already delivered this message to you";
inline constexpr const char* kPop3DroppedRetrievedReason =
    "This message was sent to the Pendhold because your e-mail reader downloaded it and then "
    "dropped the line prematurely.  This is just a precaution.  Your email reader probably "
    "already delivered this message to you";

// The first-run welcome message; "<!Date>" becomes the current date.
inline constexpr const char* kWelcomeMessageTemplate =
    "Date: <!Date>\r\n"
    "From: Halvorn <welcome@halvorn.invalid>\r\n"
    "Subject: Welcome to Halvorn\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"----=_HalvornWelcome\"\r\n"
    "\r\n"
    "------=_HalvornWelcome\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "Content-Transfer-Encoding: 7bit\r\n"
    "\r\n"
    "Welcome to Halvorn.\r\n"
    "\r\n"
    "Your e-mail reader now reads your mail through Halvorn. Halvorn fetches\r\n"
    "your mail, checks every message before your reader sees it, and adds a\r\n"
    "short notice with links to each one.\r\n"
    "\r\n"
    "When Halvorn misjudges a message, click the link of the right category\r\n"
    "in its notice. Each message you categorise teaches Halvorn what you\r\n"
    "want and what you do not, so it judges the next ones better.\r\n"
    "\r\n"
    "------=_HalvornWelcome\r\n"
    "Content-Type: text/html; charset=us-ascii\r\n"
    "Content-Transfer-Encoding: 7bit\r\n"
    "\r\n"
    "<html><body>\r\n"
    "<p><b>Welcome to Halvorn.</b></p>\r\n"
    "<p>Your e-mail reader now reads your mail through Halvorn. Halvorn fetches\r\n"
    "your mail, checks every message before your reader sees it, and adds a\r\n"
    "short notice with links to each one.</p>\r\n"
    "<p>When Halvorn misjudges a message, click the link of the right category\r\n"
    "in its notice. Each message you categorise teaches Halvorn what you\r\n"
    "want and what you do not, so it judges the next ones better.</p>\r\n"
    "</body></html>\r\n"
    "\r\n"
    "------=_HalvornWelcome--\r\n";

}  // namespace halvorn
