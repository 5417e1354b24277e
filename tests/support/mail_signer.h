// Signed mail made and checked with the real tools, for the tests that send
// signed mail through the program: a throw-away gpg home with a signing key
// and an S/MIME certificate made by openssl, and the cutting of a two-part
// multipart/signed out of delivered bytes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace halvorn::test {

// A throw-away gpg home with one signing key and an S/MIME certificate.
class MailSigner {
 public:
  MailSigner() : FDir(TempFolder::ForSockets()) {
    const CommandResult key =
        Gpg({"--quick-gen-key", "Signer <signer@example.com>", "ed25519", "sign", "never"});
    const CommandResult cert = RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048",
                                           "-nodes", "-keyout", Path("key.pem"), "-out",
                                           Path("cert.pem"), "-subj", "/CN=signer", "-days", "2"});
    FReady = key.ExitCode == 0 && cert.ExitCode == 0;
    FWhy = key.Output + cert.Output;
  }
  ~MailSigner() { RunCommand({"gpgconf", "--homedir", FDir.Path(), "--kill", "all"}); }

  bool Ready() const { return FReady; }
  const std::string& Why() const { return FWhy; }

  // An armored detached signature of the bytes.
  std::string PgpSignature(const std::string& bytes) {
    WriteFileBytes(Path("data"), bytes);
    std::remove(Path("data.asc").c_str());
    Gpg({"--armor", "--detach-sign", "-o", Path("data.asc"), Path("data")});
    return WithCrLf(ReadFileBytes(Path("data.asc")));
  }
  std::string ClearSigned(const std::string& text) {
    WriteFileBytes(Path("text"), text);
    std::remove(Path("text.asc").c_str());
    Gpg({"--clearsign", "-o", Path("text.asc"), Path("text")});
    return WithCrLf(ReadFileBytes(Path("text.asc")));
  }
  bool PgpVerifies(const std::string& bytes, const std::string& signature) {
    WriteFileBytes(Path("check"), bytes);
    WriteFileBytes(Path("check.asc"), signature);
    return Gpg({"--verify", Path("check.asc"), Path("check")}).ExitCode == 0;
  }
  bool ClearSignedVerifies(const std::string& block) {
    WriteFileBytes(Path("check.asc"), block);
    return Gpg({"--verify", Path("check.asc")}).ExitCode == 0;
  }

  // The bytes encrypted to the signer's own key, armored ("" when gpg could
  // not). An encryption subkey is added at the first call.
  std::string PgpEncrypted(const std::string& bytes) {
    if (!FCanEncrypt) {
      const CommandResult keys = Gpg({"--with-colons", "--list-secret-keys"});
      const std::size_t at = keys.Output.find("\nfpr:");
      if (at == std::string::npos) return {};
      const std::size_t start = keys.Output.find_first_not_of(':', at + 5);
      const std::string fingerprint =
          keys.Output.substr(start, keys.Output.find(':', start) - start);
      FCanEncrypt = Gpg({"--quick-add-key", fingerprint, "cv25519", "encr", "never"}).ExitCode == 0;
      if (!FCanEncrypt) return {};
    }
    WriteFileBytes(Path("plain"), bytes);
    std::remove(Path("plain.asc").c_str());
    if (Gpg({"--armor", "--trust-model", "always", "--encrypt", "-r", "signer@example.com", "-o",
             Path("plain.asc"), Path("plain")})
            .ExitCode != 0)
      return {};
    return WithCrLf(ReadFileBytes(Path("plain.asc")));
  }
  // What gpg decrypts from an armored message; false when it cannot.
  bool PgpDecrypts(const std::string& armored, std::string& plain) {
    WriteFileBytes(Path("secret.asc"), armored);
    std::remove(Path("secret").c_str());
    if (Gpg({"-o", Path("secret"), "--decrypt", Path("secret.asc")}).ExitCode != 0) return false;
    plain = ReadFileBytes(Path("secret"));
    return true;
  }
  // The MIME entity encrypted by openssl to the signer's certificate: an
  // application/pkcs7-mime entity, CR LF.
  std::string SmimeEncrypted(const std::string& entity) {
    WriteFileBytes(Path("clear"), entity);
    RunCommand({"openssl", "smime", "-encrypt", "-aes256", "-in", Path("clear"), "-out",
                Path("enveloped"), "-crlfeol", Path("cert.pem")});
    return WithCrLf(ReadFileBytes(Path("enveloped")));
  }
  // What openssl decrypts from an S/MIME entity; false when it cannot.
  bool SmimeDecrypts(const std::string& entity, std::string& plain) {
    WriteFileBytes(Path("check.p7m"), entity);
    std::remove(Path("opened").c_str());
    if (RunCommand({"openssl", "smime", "-decrypt", "-in", Path("check.p7m"), "-inkey",
                    Path("key.pem"), "-recip", Path("cert.pem"), "-out", Path("opened")})
            .ExitCode != 0)
      return false;
    plain = ReadFileBytes(Path("opened"));
    return true;
  }

  // The MIME entity signed by openssl: its header lines and body, CR LF.
  std::string Smime(const std::string& entity, bool opaque) {
    WriteFileBytes(Path("entity"), entity);
    std::vector<std::string> argv = {"openssl",       "smime",   "-sign",          "-in",
                                     Path("entity"),  "-signer", Path("cert.pem"), "-inkey",
                                     Path("key.pem"), "-out",    Path("signed"),   "-crlfeol"};
    if (opaque) argv.push_back("-nodetach");
    RunCommand(argv);
    // The base64 lines of an opaque message end in LF alone; mail arrives
    // with CR LF.
    return WithCrLf(ReadFileBytes(Path("signed")));
  }
  bool SmimeVerifies(const std::string& entity) {
    WriteFileBytes(Path("check.eml"), entity);
    return RunCommand({"openssl", "smime", "-verify", "-noverify", "-in", Path("check.eml"), "-out",
                       Path("check.out")})
               .ExitCode == 0;
  }

 private:
  std::string Path(const std::string& name) const { return FDir.Sub(name); }
  CommandResult Gpg(std::vector<std::string> args) {
    std::vector<std::string> argv = {"gpg",      "--homedir",    FDir.Path(),
                                     "--batch",  "--yes",        "--pinentry-mode",
                                     "loopback", "--passphrase", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
  }
  static std::string WithCrLf(const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
      out += c;
    }
    return out;
  }

  TempFolder FDir;
  bool FReady = false;
  bool FCanEncrypt = false;
  std::string FWhy;
};

// Between the first "--boundary" line and the closing one of the boundary:
// the two parts (without the line ends that belong to the delimiters) and
// the whole, delimiters included. False when either delimiter is missing.
inline bool CutTwoParts(const std::string& text, const std::string& boundary, std::string& first,
                        std::string& second, std::string& whole) {
  const std::string open = "--" + boundary + "\r\n";
  const std::size_t start = text.find(open);
  if (start == std::string::npos) return false;
  const std::size_t mid = text.find("\r\n" + open, start + open.size());
  const std::size_t end = text.find("\r\n--" + boundary + "--", start);
  if (mid == std::string::npos || end == std::string::npos || mid > end) return false;
  first = text.substr(start + open.size(), mid - start - open.size());
  second = text.substr(mid + 2 + open.size(), end - mid - 2 - open.size());
  whole = text.substr(start, end + 6 + boundary.size() - start);
  return true;
}

// The quoted boundary="..." parameter of a Content-Type value; empty when
// there is none.
inline std::string BoundaryOf(const std::string& contentType) {
  const std::size_t at = contentType.find("boundary=\"");
  if (at == std::string::npos) return {};
  return contentType.substr(at + 10, contentType.find('"', at + 10) - at - 10);
}

}  // namespace halvorn::test
