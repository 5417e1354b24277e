// The account pages' commands: a failure notice's forms change the user id,
// password, server and port of a POP3 account, the user id and password of a
// web-mail account, the local account's SMTP settings, or delete a remote
// account. They come by GET or POST; the link server has checked the link
// key before.
//
// A form changes an account only when its "FormSig" signs the command and
// the form's account fields (QuorUserId, and UniqueId for a remote account's
// form; link_key.h): the program wrote it for that account. A form of a
// notice of an earlier version carries instead "PasswordMD5", the MD5 of the
// account's current password in upper-case hexadecimal (compared exactly, in
// constant time), which still counts for such a form. The accounts guard
// their own fields; the accounts file takes the change at its next save. No
// log line holds a form value.
//
// A refused form's page carries its status: 400 for a missing or bad value,
// 404 for an account that is not there, 403 for a form not written for the
// account.
//
// Main thread only (the link server's).
#pragma once

#include "foundation/text/string_list.h"

namespace halvorn {

class TCategorizeHttpServerSpawnedSocket;

// Each takes the form data as lines (a POST body's, or a GET query's one).
void DoPopUserInfo(TCategorizeHttpServerSpawnedSocket& connection, const TStringList& form);
void DoHotmailUserInfo(TCategorizeHttpServerSpawnedSocket& connection, const TStringList& form);
void DoSmtpUserInfo(TCategorizeHttpServerSpawnedSocket& connection, const TStringList& form);
// Takes the remote account out of its local account's collection; a worker
// that holds it keeps its reference until it lets go.
void DoDeleteAccount(TCategorizeHttpServerSpawnedSocket& connection, const TStringList& form);

}  // namespace halvorn
