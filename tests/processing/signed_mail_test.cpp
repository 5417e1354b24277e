// Signed mail through the steps that add (the notice, the alternative) and
// the protection step that must change what was signed. The messages are
// signed here by gpg (PGP/MIME and clear-signed) and openssl (S/MIME,
// detached and opaque); every sealed part cut from the bytes the reader would
// get must still verify with the same tools, and a signed message must not
// look more dangerous than its unsigned twin.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "message/email_msg.h"
#include "message/msg_category.h"
#include "message/notice_test_support.h"
#include "processing/attachment_danger.h"
#include "processing/protection_action.h"
#include "processing_test_support.h"
#include "support/mail_signer.h"
#include "support/message_parts.h"
#include "support/test_support.h"

namespace halvorn {
namespace {

using test::MailSigner;

const char* const kHead =
    "From: Signer <signer@example.com>\r\nTo: reader@example.com\r\nSubject: signed\r\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <signed@example.com>\r\n";

// The signed contents: each a MIME entity without its last line end (that
// one belongs to the delimiter that follows it).
struct TContent {
  const char* Name;
  std::string Entity;
};
std::vector<TContent> Contents() {
  return {
      {"plain", "Content-Type: text/plain; charset=us-ascii\r\n\r\nHello, this text is signed.\r\n"
                "-- \r\nSigner"},
      {"html", "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
               "Content-Type: text/plain\r\n\r\nHello signed\r\n--alt\r\nContent-Type: text/html\r\n"
               "\r\n<html><body><p>Hello <b>signed</b></p></body></html>\r\n--alt--"},
      {"exe", "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
              "Content-Type: text/plain\r\n\r\nThe program is attached.\r\n--mix\r\n"
              "Content-Type: application/octet-stream; name=\"run.exe\"\r\n"
              "Content-Disposition: attachment; filename=\"run.exe\"\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\nTVqQAAMAAAAEAAAA//8AALgAAAA=\r\n--mix--"},
  };
}

// One signed message and the way to find its sealed part in the bytes the
// reader gets.
struct TSigned {
  std::string Name;
  std::string Text;      // the whole message
  std::string Unsigned;  // the same content unsigned
  // Cuts the sealed part from the delivered bytes and verifies it.
  std::function<bool(const std::string& delivered)> Verifies;
};

std::string EntityHeaderValue(const std::string& entity, const std::string& name) {
  const std::size_t at = entity.find(name + ": ");
  if (at == std::string::npos) return {};
  std::size_t end = entity.find("\r\n", at);
  while (end != std::string::npos && end + 2 < entity.size() &&
         (entity[end + 2] == ' ' || entity[end + 2] == '\t'))
    end = entity.find("\r\n", end + 2);
  return entity.substr(at + name.size() + 2, end - at - name.size() - 2);
}

std::vector<TSigned> SignedMessages(MailSigner& signer) {
  std::vector<TSigned> out;
  for (const TContent& content : Contents()) {
    const std::string unsigned_ = std::string(kHead) + "MIME-Version: 1.0\r\n" + content.Entity + "\r\n";
    // PGP/MIME, alone and forwarded inside a multipart/mixed.
    const std::string signature = signer.PgpSignature(content.Entity);
    const std::string pgp =
        "Content-Type: multipart/signed; micalg=pgp-sha256;\r\n protocol=\"application/pgp-signature\";"
        " boundary=\"sig\"\r\n\r\nThis is an OpenPGP/MIME signed message (RFC 4880 and 3156)\r\n"
        "--sig\r\n" + content.Entity + "\r\n--sig\r\nContent-Type: application/pgp-signature\r\n"
        "\r\n" + signature + "\r\n--sig--\r\n";
    auto pgpVerifies = [&signer](const std::string& delivered) {
      std::string signedPart, signaturePart, whole;
      return test::CutTwoParts(delivered, "sig", signedPart, signaturePart, whole) &&
             signer.PgpVerifies(signedPart, signaturePart);
    };
    out.push_back({std::string("PGP/MIME ") + content.Name,
                   std::string(kHead) + "MIME-Version: 1.0\r\n" + pgp, unsigned_, pgpVerifies});
    out.push_back({std::string("PGP/MIME forwarded ") + content.Name,
                   std::string(kHead) +
                       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"fwd\"\r\n\r\n"
                       "--fwd\r\nContent-Type: application/octet-stream; name=\"f.bin\"\r\n"
                       "Content-Disposition: attachment; filename=\"f.bin\"\r\n\r\nAAAA\r\n--fwd\r\n" +
                       pgp + "--fwd--\r\n",
                   std::string(kHead) +
                       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"fwd\"\r\n\r\n"
                       "--fwd\r\nContent-Type: application/octet-stream; name=\"f.bin\"\r\n"
                       "Content-Disposition: attachment; filename=\"f.bin\"\r\n\r\nAAAA\r\n--fwd\r\n" +
                       content.Entity + "\r\n--fwd--\r\n",
                   pgpVerifies});
    // S/MIME, detached and opaque.
    for (const bool opaque : {false, true}) {
      const std::string smime = signer.Smime(content.Entity + "\r\n", opaque);
      const std::string type = EntityHeaderValue(smime, "Content-Type");
      auto verifies = [&signer, type, opaque, smime](const std::string& delivered) {
        if (opaque) {
          // The body as it was signed, found whole, with its own header.
          const std::string body = smime.substr(smime.find("\r\n\r\n") + 4);
          return delivered.find(body) != std::string::npos &&
                 signer.SmimeVerifies("Content-Type: " + type +
                                      "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + body);
        }
        std::string signedPart, signaturePart, whole;
        return test::CutTwoParts(delivered, test::BoundaryOf(type), signedPart, signaturePart,
                                 whole) &&
               signer.SmimeVerifies("MIME-Version: 1.0\r\nContent-Type: " + type + "\r\n\r\n" +
                                    whole + "\r\n");
      };
      out.push_back({std::string("S/MIME ") + (opaque ? "opaque " : "") + content.Name,
                     std::string(kHead) + smime, unsigned_, verifies});
    }
  }
  // A clear-signed plain text body.
  const std::string block = signer.ClearSigned("Hello, this text is clear-signed.\r\n");
  out.push_back({"clear-signed", std::string(kHead) + "Content-Type: text/plain\r\n\r\n" + block,
                 std::string(kHead) + "Content-Type: text/plain\r\n\r\nHello, this text is "
                                       "clear-signed.\r\n",
                 [&signer](const std::string& delivered) {
                   const std::size_t start = delivered.find("-----BEGIN PGP SIGNED MESSAGE-----");
                   const std::size_t end = delivered.find("-----END PGP SIGNATURE-----");
                   return start != std::string::npos && end != std::string::npos &&
                          signer.ClearSignedVerifies(
                              delivered.substr(start, end + 27 - start) + "\r\n");
                 }});
  return out;
}

class SignedMail : public test::ProcessingTest {
 protected:
  static TEmailMsgRef Load(const std::string& text) {
    TEmailMsgRef msg = TEmailMsg::Create(Repository().UnProcessedIncoming());
    msg->SetText(text);
    msg->SetInfoValue(TEmailInfoKey::BackupFile, "backup-1.eml");
    return msg;
  }
  static std::int32_t DangerOf(const std::string& text) {
    TEmailMsgRef msg = test::MessageFromBytes(text);
    CheckAttachedFiles(*msg, nullptr);
    return msg->GetScore();
  }
};

// The notice (at the top and at the bottom) and the alternative act outside
// the sealed part: every signature still verifies in the bytes the reader
// gets, the notice is there, and the danger equals the unsigned twin's.
TEST_F(SignedMail, TheNoticeAndTheAlternativeLeaveTheSealedBytesAlone) {
  MailSigner signer;
  if (!signer.Ready()) GTEST_SKIP() << "gpg or openssl could not make a key: " << signer.Why();
  for (const TSigned& message : SignedMessages(signer)) {
    SCOPED_TRACE(message.Name);
    ASSERT_TRUE(message.Verifies(message.Text)) << "the fixture itself does not verify";
    // An opaque S/MIME message hides its parts from every reader but the
    // one that opens it: only the others can be compared.
    if (message.Name.find("opaque") == std::string::npos) {
      EXPECT_EQ(DangerOf(message.Text), DangerOf(message.Unsigned));
    }
    for (const bool top : {true, false}) {
      SCOPED_TRACE(top ? "notice on top" : "notice at the bottom");
      test::ScopedProcessingOptions options(test::NoticeOptions(0, top ? 1 : 2));
      TEmailMsgRef msg = test::MessageFromBytes(message.Text);
      msg->AddScore("Script", 30);
      EXPECT_EQ(msg->BuildSummaryReportAndInfo(), "");
      msg->AddMissingAlternative();
      const std::string delivered = test::MessageText(*msg);
      EXPECT_NE(delivered, message.Text) << "no notice was added";
      EXPECT_TRUE(message.Verifies(delivered)) << delivered;
      // The notice reads back in a text part Python's email finds.
      const test::CommandResult py = test::RunPython(R"PY(
import email, sys
m = email.message_from_bytes(sys.stdin.buffer.read())
texts = [p.get_payload(decode=True) or b"" for p in m.walk() if p.get_content_maintype() == "text"]
print(any(b"Begin_Quorvantis_Information" in t for t in texts))
)PY",
                                                     delivered);
      EXPECT_EQ(py.Output, "True\n") << delivered;
    }
  }
}

// A dangerous attachment inside a signed part is removed all the same; the
// seal goes with it (no signature part is left to fail), and the note says
// why.
TEST_F(SignedMail, ADangerousAttachmentInsideTakesTheSealOff) {
  MailSigner signer;
  if (!signer.Ready()) GTEST_SKIP() << "gpg or openssl could not make a key: " << signer.Why();
  int checked = 0;
  for (const TSigned& message : SignedMessages(signer)) {
    if (message.Name.find("exe") == std::string::npos || message.Name.find("opaque") != std::string::npos)
      continue;
    SCOPED_TRACE(message.Name);
    ++checked;
    TEmailMsgRef msg = Load(message.Text);
    {
      TCriticalSectionGuard guard(msg->MessageLock());
      test::ForEachPart(msg->GetParts(), [](TEmailMsgPart& part) {
        std::string name;
        if (part.Header() != nullptr && part.Header()->GetAttachmentName(name) && name == "run.exe")
          part.FileRiskLevel = 3;
      });
    }
    TQuorvantisAction action;
    TProtectionFindings findings;
    findings.Probability.SetPercentage(Mc_CommercialSpam, 0);
    findings.Probability.SetWeight(Mc_CommercialSpam, 1);
    findings.Probability.SetPercentage(Mc_Personal, 100);
    findings.Probability.SetWeight(Mc_Personal, 1);
    EXPECT_FALSE(action.PerformWith(*msg, findings));
    const std::string delivered = test::MessageText(*msg);
    EXPECT_EQ(delivered.find("run.exe"), std::string::npos) << delivered;
    EXPECT_EQ(delivered.find("multipart/signed"), std::string::npos) << delivered;
    EXPECT_EQ(delivered.find("pgp-signature"), std::string::npos) << delivered;
    EXPECT_EQ(delivered.find("pkcs7-signature"), std::string::npos) << delivered;
    EXPECT_NE(delivered.find("The program is attached."), std::string::npos) << delivered;
    std::string note;
    {
      TCriticalSectionGuard guard(msg->MessageLock());
      for (int i = 0; i < msg->AdditionalInfo().Count(); ++i) {
        TStringList lines;
        msg->AdditionalInfo().Items(i).ToPlainText(lines);
        note += lines.Text();
      }
    }
    EXPECT_NE(note.find("the signature was taken off"), std::string::npos) << note;
    // What is left reads as mail.
    const test::CommandResult py = test::RunPython(R"PY(
import email, sys
m = email.message_from_bytes(sys.stdin.buffer.read())
print(sorted(set(p.get_content_type() for p in m.walk())))
print(m.defects, [p.defects for p in m.walk() if p.defects])
)PY",
                                                   delivered);
    EXPECT_EQ(test::OutputLines(py.Output).at(1), "[] []") << py.Output;
  }
  EXPECT_EQ(checked, 3);
}

}  // namespace
}  // namespace halvorn
