// Encrypted and signed mail through every step that adds a text part: the
// messages are made here by gpg (PGP/MIME encrypted and signed) and openssl
// (S/MIME detached, opaque and encrypted), and the bytes the reader would get
// are decrypted and verified by the same tools. A step that adds no notice
// leaves such a message exactly as it came; the notice goes beside the seal.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message/email_msg.h"
#include "message/notice_test_support.h"
#include "processing_test_support.h"
#include "support/mail_signer.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::MailSigner;

const char* const kSealedHead =
    "From: Signer <signer@example.com>\r\nTo: reader@example.com\r\nSubject: sealed\r\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <sealed@example.com>\r\n"
    "MIME-Version: 1.0\r\n";
const char* const kSealedWords = "The sealed words, for the reader alone.";

std::string SealedTextEntity() {
  return std::string("Content-Type: text/plain; charset=us-ascii\r\n\r\n") + kSealedWords;
}
// A signed file with no text beside it: the body has no text part at all.
std::string SealedPdfEntity() {
  return "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n"
         "JVBERi0xLjQKJcOkw7zDtsOfCjIgMCBvYmoKPDwvTGVuZ3RoIDM+PgpzdHJlYW0KZW5kc3RyZWFtCmVuZG9iago=";
}

std::string SealedAlternativeEntity() {
  return std::string("Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n") +
         "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + kSealedWords +
         "\r\n--alt\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<html><body><p>" +
         kSealedWords +
         "</p><img src=\"http://images.example.com/a.png\"></body></html>\r\n--alt--\r\n";
}

// One sealed message and how the reader opens its seal in the bytes it gets.
struct TSealedCase {
  std::string Name;
  std::string Text;
  std::function<bool(const std::string& delivered)> Opens;
};

// The payload, as it stands, of the first application/pkcs7-mime leaf of the
// message (Python's email reads the tree as a reader does); empty when none.
std::string SealedPayloadOf(const std::string& delivered) {
  const test::CommandResult py = test::RunPython(R"PY(
import email, sys
m = email.message_from_bytes(sys.stdin.buffer.read())
for p in m.walk():
    if p.get_content_type() in ("application/pkcs7-mime", "application/x-pkcs7-mime") and not p.is_multipart():
        sys.stdout.write(p.get_payload())
        break
)PY",
                                                 delivered);
  return py.Output;
}

std::vector<TSealedCase> SealedCases(MailSigner& signer) {
  std::vector<TSealedCase> out;
  // PGP/MIME encrypted: two parts, the first application/pgp-encrypted.
  const std::string armored = signer.PgpEncrypted(SealedTextEntity() + "\r\n");
  out.push_back(
      {"PGP/MIME encrypted",
       std::string(kSealedHead) +
           "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";"
           " boundary=\"enc\"\r\n\r\nThis is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)"
           "\r\n--enc\r\nContent-Type: application/pgp-encrypted\r\n"
           "Content-Description: PGP/MIME version identification\r\n\r\nVersion: 1\r\n\r\n--enc\r\n"
           "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
           "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n" +
           armored + "\r\n--enc--\r\n",
       [&signer](const std::string& delivered) {
         const std::size_t start = delivered.find("-----BEGIN PGP MESSAGE-----");
         const std::size_t end = delivered.find("-----END PGP MESSAGE-----");
         std::string plain;
         return start != std::string::npos && end != std::string::npos &&
                signer.PgpDecrypts(delivered.substr(start, end + 25 - start) + "\r\n", plain) &&
                plain.find(kSealedWords) != std::string::npos;
       }});
  // PGP/MIME signed, a text part and a file alone.
  for (const bool pdf : {false, true}) {
    const std::string entity = pdf ? SealedPdfEntity() : SealedTextEntity();
    const std::string signature = signer.PgpSignature(entity);
    out.push_back({std::string("PGP/MIME signed ") + (pdf ? "file alone" : "text"),
                   std::string(kSealedHead) +
                       "Content-Type: multipart/signed; micalg=pgp-sha256;\r\n"
                       " protocol=\"application/pgp-signature\"; boundary=\"sig\"\r\n\r\n"
                       "This is an OpenPGP/MIME signed message (RFC 4880 and 3156)\r\n--sig\r\n" +
                       entity + "\r\n--sig\r\nContent-Type: application/pgp-signature\r\n\r\n" +
                       signature + "\r\n--sig--\r\n",
                   [&signer](const std::string& delivered) {
                     std::string signedPart, signaturePart, whole;
                     return test::CutTwoParts(delivered, "sig", signedPart, signaturePart,
                                              whole) &&
                            signer.PgpVerifies(signedPart, signaturePart);
                   }});
  }
  // S/MIME signed detached: a file alone; a plain and an HTML alternative
  // (the shape mail programs sign most).
  for (const bool alternative : {false, true}) {
    const std::string smime =
        signer.Smime((alternative ? SealedAlternativeEntity() : SealedPdfEntity()) + "\r\n", false);
    const std::size_t typeAt = smime.find("Content-Type: ");
    const std::size_t typeEnd = smime.find("\r\n\r\n", typeAt);
    const std::string type = smime.substr(typeAt + 14, typeEnd - typeAt - 14);
    out.push_back({alternative ? "S/MIME signed alternative" : "S/MIME signed file alone",
                   std::string(kSealedHead) + smime.substr(typeAt),
                   [&signer, type](const std::string& delivered) {
                     std::string signedPart, signaturePart, whole;
                     return test::CutTwoParts(delivered, test::BoundaryOf(type), signedPart,
                                              signaturePart, whole) &&
                            signer.SmimeVerifies("MIME-Version: 1.0\r\nContent-Type: " + type +
                                                 "\r\n\r\n" + whole + "\r\n");
                   }});
  }
  // S/MIME single parts: opaque signed, encrypted.
  auto singlePart = [&](const std::string& name, const std::string& smime, bool encrypted) {
    // The entity's own header lines go into the message's header.
    const std::string body = smime.substr(smime.find("\r\n\r\n") + 4);
    std::string fields = smime.substr(0, smime.find("\r\n\r\n") + 2);
    const std::size_t mime = fields.find("MIME-Version: 1.0\r\n");
    if (mime != std::string::npos) fields.erase(mime, 19);
    out.push_back({name, std::string(kSealedHead) + fields + "\r\n" + body,
                   [&signer, encrypted](const std::string& delivered) {
                     const std::string payload =
                         SealedPayloadOf(delivered);
                     if (payload.empty()) return false;
                     const std::string entity =
                         "MIME-Version: 1.0\r\nContent-Type: application/pkcs7-mime; smime-type=" +
                         std::string(encrypted ? "enveloped-data" : "signed-data") +
                         "; name=\"smime.p7m\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                         payload;
                     if (!encrypted) return signer.SmimeVerifies(entity);
                     std::string plain;
                     return signer.SmimeDecrypts(entity, plain) &&
                            plain.find(kSealedWords) != std::string::npos;
                   }});
  };
  singlePart("S/MIME opaque signed", signer.Smime(SealedTextEntity() + "\r\n", true), false);
  singlePart("S/MIME encrypted", signer.SmimeEncrypted(SealedTextEntity() + "\r\n"), true);
  return out;
}

// The shape a reader sees: each sealed part's type with its parts' types,
// and whether a text part holds the notice.
struct TSealedShape {
  std::string Seals;
  bool Notice = false;
};
TSealedShape SealedShapeOf(const std::string& delivered) {
  const test::CommandResult py = test::RunPython(R"PY(
import email, sys
m = email.message_from_bytes(sys.stdin.buffer.read())
seals = []
for p in m.walk():
    t = p.get_content_type()
    if t in ("multipart/signed", "multipart/encrypted"):
        seals.append(t + "(" + ",".join(q.get_content_type() for q in p.get_payload()) + ")")
    elif t in ("application/pkcs7-mime", "application/x-pkcs7-mime"):
        seals.append(t + ("(multipart)" if p.is_multipart() else ""))
texts = [p.get_payload(decode=True) or b"" for p in m.walk() if p.get_content_maintype() == "text"]
print(" ".join(seals))
print(any(b"Begin_Quorvantis_Information" in t for t in texts))
)PY",
                                                 delivered);
  TSealedShape shape;
  const std::size_t end = py.Output.find('\n');
  shape.Seals = py.Output.substr(0, end);
  shape.Notice = end != std::string::npos && py.Output.compare(end + 1, 4, "True") == 0;
  return shape;
}

class SealedMail : public test::ProcessingTest {};

// Each way the processing adds a text part, on each sealed message: without
// a notice nothing changes at all; with one the seal still opens at the
// reader, keeps its parts, and the notice is in a text part beside it.
// One step of the processing on a message.
struct TSealedStep {
  const char* Name;
  int Notice;  // 0 none, 1 on top, 2 at the bottom
  std::function<void(TEmailMsg&)> Run;
};
// The steps given, then the two ways a notice goes in (the second followed by
// every addition).
std::vector<TSealedStep> WithNoticeSteps(std::vector<TSealedStep> steps) {
  steps.push_back(
      {"notice on top", 1, [](TEmailMsg& m) { EXPECT_EQ(m.BuildSummaryReportAndInfo(), ""); }});
  steps.push_back({"notice at the bottom, then every addition", 2, [](TEmailMsg& m) {
                     EXPECT_EQ(m.BuildSummaryReportAndInfo(), "");
                     m.AddMissingAlternative();
                     m.AddPlainTextAlternative();
                     m.AddHtmlTextAlternative();
                     m.EnsureTextPart();
                   }});
  return steps;
}

TEST_F(SealedMail, NoStepAddsInsideOrAroundTheSeal) {
  MailSigner signer;
  if (!signer.Ready()) GTEST_SKIP() << "gpg or openssl could not make a key: " << signer.Why();
  const std::vector<TSealedStep> steps = WithNoticeSteps({
      {"the parse alone", 0, [](TEmailMsg&) {}},
      {"EnsureTextPart", 0, [](TEmailMsg& m) { m.EnsureTextPart(); }},
      {"AddPlainTextPart", 0, [](TEmailMsg& m) { m.AddPlainTextPart(); }},
      {"FAddHtmlTextPart", 0, [](TEmailMsg& m) { m.FAddHtmlTextPart(); }},
      {"AddPlainTextAlternative", 0, [](TEmailMsg& m) { m.AddPlainTextAlternative(); }},
      {"AddHtmlTextAlternative", 0, [](TEmailMsg& m) { m.AddHtmlTextAlternative(); }},
      {"AddMissingAlternative", 0, [](TEmailMsg& m) { m.AddMissingAlternative(); }},
  });
  for (const TSealedCase& sealed : SealedCases(signer)) {
    SCOPED_TRACE(sealed.Name);
    ASSERT_TRUE(sealed.Opens(sealed.Text)) << "the fixture itself does not open:\n" << sealed.Text;
    const TSealedShape original = SealedShapeOf(sealed.Text);
    ASSERT_FALSE(original.Seals.empty());
    for (const TSealedStep& step : steps) {
      SCOPED_TRACE(step.Name);
      test::ScopedProcessingOptions options(test::NoticeOptions(0, step.Notice == 1 ? 1 : 2));
      TEmailMsgRef msg = test::MessageFromBytes(sealed.Text);
      msg->AddScore("Script", 30);
      step.Run(*msg);
      // The reader's copy is read from the file again before it is served.
      TEmailMsgRef served = test::MessageFromBytes(test::MessageText(*msg));
      const std::string delivered = test::MessageText(*served);
      if (step.Notice == 0) {
        EXPECT_EQ(delivered, sealed.Text);
        continue;
      }
      EXPECT_TRUE(sealed.Opens(delivered)) << delivered;
      const TSealedShape shape = SealedShapeOf(delivered);
      EXPECT_EQ(shape.Seals, original.Seals) << delivered;
      EXPECT_TRUE(shape.Notice) << delivered;
    }
  }
}

// The sealed message forwarded as an attachment of a message of its own,
// under the attached-message type given.
std::string Forwarded(const std::string& sealed, const std::string& type) {
  std::string inner = sealed;
  if (inner.size() < 2 || inner.compare(inner.size() - 2, 2, "\r\n") != 0) inner += "\r\n";
  return "From: Forwarder <forwarder@example.com>\r\nTo: reader@example.com\r\n"
         "Subject: Fwd: sealed\r\nDate: Mon, 1 Jan 2024 11:00:00 +0000\r\n"
         "Message-ID: <forwarded@example.com>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"fwd\"\r\n\r\n--fwd\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n\r\nHave a look at this one.\r\n"
         "--fwd\r\nContent-Type: " +
         type + "\r\nContent-Disposition: attachment\r\n\r\n" + inner + "\r\n--fwd--\r\n";
}
// The attached message's bytes as the reader's program cuts them out of the
// delivered forward; empty when the attachment is not found.
std::string AttachedMessageOf(const std::string& delivered, const std::string& type) {
  const std::size_t typeAt = delivered.find("Content-Type: " + type);
  const std::size_t start = typeAt == std::string::npos ? typeAt : delivered.find("\r\n\r\n", typeAt);
  const std::size_t end = delivered.rfind("\r\n--fwd--");
  if (start == std::string::npos || end == std::string::npos || end < start + 4) return {};
  return delivered.substr(start + 4, end - start - 4);
}

// A sealed message forwarded as an attachment: every step leaves the attached
// message byte for byte as it came, so its seal opens at the reader, and a
// notice goes into the forward's own text, never inside the attachment.
TEST_F(SealedMail, ForwardedSealedMessageIsNeverChanged) {
  MailSigner signer;
  if (!signer.Ready()) GTEST_SKIP() << "gpg or openssl could not make a key: " << signer.Why();
  const std::vector<TSealedStep> steps = WithNoticeSteps({
      {"the parse alone", 0, [](TEmailMsg&) {}},
      {"the name repairs", 0,
       [](TEmailMsg& m) {
         m.FixMultilineAttachmentNames();
         m.FixAttachmentNameLengths();
         m.CleanAttachmentNames();
       }},
      {"AddMissingAlternative", 0, [](TEmailMsg& m) { m.AddMissingAlternative(); }},
      {"ReplaceImageExternalRefs", 0, [](TEmailMsg& m) { m.ReplaceImageExternalRefs("x"); }},
  });
  for (const TSealedCase& sealed : SealedCases(signer)) {
    for (const std::string type : {"message/rfc822", "message/global"}) {
      SCOPED_TRACE(sealed.Name + " forwarded as " + type);
      const std::string forward = Forwarded(sealed.Text, type);
      const std::string attached = AttachedMessageOf(forward, type);
      ASSERT_TRUE(sealed.Opens(attached)) << "the fixture itself does not open:\n" << forward;
      for (const TSealedStep& step : steps) {
        SCOPED_TRACE(step.Name);
        test::ScopedProcessingOptions options(test::NoticeOptions(0, step.Notice == 1 ? 1 : 2));
        TEmailMsgRef msg = test::MessageFromBytes(forward);
        msg->AddScore("Script", 30);
        step.Run(*msg);
        TEmailMsgRef served = test::MessageFromBytes(test::MessageText(*msg));
        const std::string delivered = test::MessageText(*served);
        const std::string got = AttachedMessageOf(delivered, type);
        EXPECT_EQ(got, attached) << delivered;
        EXPECT_TRUE(sealed.Opens(got)) << delivered;
        if (step.Notice == 0) continue;
        // The attachment is unchanged, so a notice found is the forward's own.
        EXPECT_TRUE(SealedShapeOf(delivered).Notice) << delivered;
      }
    }
  }
}

}  // namespace
}  // namespace halvorn
