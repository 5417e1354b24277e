// The picture commands of the link server: "Image" serves a registered
// picture by name (and the web-bug placeholder of a message, whose outside
// picture is fetched only once the user agreed for that message), and
// "ImagePrompt" and "EmbeddedImage" serve pictures behind a question to the
// user. Pictures go out not cacheable, under the link's "Name", whose
// extension gives the content type.
//
// The question is the program's message dialog with Yes and No. While it is
// open the event loop runs on, so requests that would ask again are put off
// in 500 ms steps; the connection that asked is kept alive across the
// question and answers nothing when its peer has left. Where nobody can
// answer (no display, no answer hook) the placeholder goes out and nothing
// is stored.
//
// Main thread only (the link server's).
#pragma once

#include <cstdint>

#include "message/quor_url.h"

namespace halvorn {

class TCategorizeHttpServer;
class TCategorizeHttpServerSpawnedSocket;

// A picture question is on the screen (one for the whole program).
extern bool PictureQuestionOpen;

// The placeholder picture for pictures that are not shown.
inline constexpr const char* kBlockedImageName = "BlockedImage.gif";

// "Image" ("Name", "CId", "OrigUrl").
void DoImage(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "ImagePrompt" ("CId", "EncUrl", "Name"): answers live as long as the
// server.
void DoImagePrompt(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// "EmbeddedImage" ("CId", "Name"): a file of the images folder, by its bare
// name.
void DoEmbeddedImage(TCategorizeHttpServerSpawnedSocket& connection, const TQuorUrl& link);
// The mail reader displayed a picture of the message, so it has the message:
// a held duplicate of it (Pendhold, "POPDuplicate" = "1") is removed.
void RemoveHeldDuplicate(std::int32_t contentId);

}  // namespace halvorn
