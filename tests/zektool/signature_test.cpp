// sign, verify, strip, export-signature and import-signature with the development keys,
// checked by the archive library (the updater's own check) and by the openssl CLI.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_reader.hpp"
#include "archive/coding.hpp"
#include "archive/zek_format.hpp"
#include "zektool_fixture.hpp"

namespace zektool_test {
namespace {

// Paths of the development key and certificate pairs, fixed at build time; the certificates are
// DER, as the openssl x509 -inform DER call below reads them.
const std::string kPrimaryKey = UPDATER_DEV_PRIMARY_KEY;
const std::string kPrimaryCert = UPDATER_DEV_PRIMARY_CERT;
const std::string kSecondaryKey = UPDATER_DEV_SECONDARY_KEY;
const std::string kSecondaryCert = UPDATER_DEV_SECONDARY_CERT;

// The signed bytes are the whole file with each signature's contents cut out but its entry header
// kept; signatures holds those contents in file order.
struct SplitArchive {
  std::string signed_bytes;
  std::vector<std::string> signatures;
};

// Separates a signed archive into the bytes that are signed (everything but the signature
// bytes themselves) and its signatures, straight from the file layout.
SplitArchive split_signatures(const std::string& archive) {
  SplitArchive split;
  std::uint32_t count = decode_be32(&archive.at(kZekSignatureCountAt));
  split.signed_bytes = archive.substr(0, kZekHeaderSize);
  // Signature entries start right after the fixed header; each entry's header stays in the signed
  // bytes and only its contents are moved to signatures.
  std::size_t at = kZekHeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = decode_be32(&archive.at(at + kZekSignatureLengthAt));
    split.signed_bytes += archive.substr(at, kZekSignatureEntryHeaderSize);
    split.signatures.push_back(archive.substr(at + kZekSignatureEntryHeaderSize, length));
    // E.g. an entry whose length field says 512 moves at forward by the entry header size plus
    // 512.
    at += kZekSignatureEntryHeaderSize + length;
  }
  // Everything after the last entry, meaning blocks, item data and index, is signed as it stands.
  split.signed_bytes += archive.substr(at);
  return split;
}

class ZektoolSignatureTest : public ZektoolTest {
 protected:
  // Signs with the keys in the order given and returns the output path; a failed run is reported
  // but the path is still returned, so later checks fail on the missing or unsigned file.
  std::string sign(const std::string& archive, const std::vector<std::string>& keys,
                   const std::string& name) {
    std::vector<std::string> args = {"sign", archive, path(name)};
    for (const std::string& key : keys) {
      args.push_back("--key");
      args.push_back(key);
    }
    RunResult result = zektool(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return path(name);
  }
};

TEST_F(ZektoolSignatureTest, SignedArchiveVerifiesWithItsCertificateOnly) {
  std::string archive = sign(make_archive(), {kPrimaryKey}, "signed.zek");
  // make_archive's tree holds manifest and bin/tool, hence two items.
  EXPECT_EQ(zektool({"info", archive}).out,
            "channel: release\nversion: 64.0\nsignatures: 1\nitems: 2\n");

  struct Case {
    std::vector<std::string> certificates;
    int status;
  };
  // Verification passes when any given certificate matches, so a non-matching certificate listed
  // first does not stop the primary from succeeding, while the secondary alone yields status 1.
  const Case cases[] = {
      {{kPrimaryCert}, 0},
      {{kSecondaryCert, kPrimaryCert}, 0},  // tried one at a time, like the updater
      {{kSecondaryCert}, 1},
  };
  for (const Case& check : cases) {
    std::vector<std::string> args = {"verify", archive};
    for (const std::string& certificate : check.certificates) {
      args.push_back("--cert");
      args.push_back(certificate);
    }
    RunResult result = zektool(args);
    EXPECT_EQ(result.status, check.status) << check.certificates.front();
  }
  // An archive with no signatures fails verification instead of passing with nothing to check.
  EXPECT_EQ(zektool({"verify", make_archive(), "--cert", kPrimaryCert}).status, 1);  // unsigned

  // check_signature takes no certificates, so the archive is expected to pass only when the build
  // embeds the development certificates.
  if (UPDATER_EMBEDS_DEV_CERTS) {
    UpdateArchiveReader reader;
    ASSERT_EQ(reader.open_archive(archive.c_str()), 0);
    EXPECT_EQ(reader.check_signature(), 0);
  }
}

TEST_F(ZektoolSignatureTest, EverySignatureVerifiesWithTheOpensslCliOverTheSignedBytes) {
  std::string archive = sign(make_archive(), {kPrimaryKey, kSecondaryKey}, "two.zek");
  // The signed bytes are rebuilt from the file layout independently of zektool, so a difference
  // between what it signs and what the format defines shows up as an openssl failure.
  SplitArchive split = split_signatures(read_file(archive));
  ASSERT_EQ(split.signatures.size(), 2u);
  write_file(path("signed-bytes"), split.signed_bytes);

  // certificates[i] pairs with the key that made signature i, because signatures follow key order.
  const std::string certificates[] = {kPrimaryCert, kSecondaryCert};
  for (std::size_t i = 0; i < 2; ++i) {
    std::string signature = path("sig" + std::to_string(i));
    std::string public_key = path("pub" + std::to_string(i) + ".pem");
    write_file(signature, split.signatures[i]);
    // Extracts each certificate's public key as PEM for openssl dgst.
    ASSERT_EQ(shell("openssl x509 -inform DER -in " + certificates[i] + " -pubkey -noout > " +
                    public_key),
              0);
    // openssl dgst exits 0 only when the signature is a valid RSA signature over the SHA-384
    // digest of the signed bytes.
    EXPECT_EQ(shell("openssl dgst -sha384 -verify " + public_key + " -signature " + signature +
                    " " + path("signed-bytes") + " > /dev/null"),
              0)
        << "signature " << i;
  }
  // Signatures follow the order of the keys: the first one is not the secondary key's.
  EXPECT_NE(shell("openssl dgst -sha384 -verify " + path("pub1.pem") + " -signature " +
                  path("sig0") + " " + path("signed-bytes") + " > /dev/null 2>&1"),
            0);
}

TEST_F(ZektoolSignatureTest, StripExportAndImportRoundTripToTheSameArchive) {
  std::string archive = sign(make_archive(), {kPrimaryKey}, "signed.zek");
  std::string exported = path("sig.b64");
  ASSERT_EQ(zektool({"export-signature", archive, exported}).status, 0);
  // The archive holds one signature, so index 1 does not exist and export fails.
  EXPECT_EQ(zektool({"export-signature", archive, path("none.b64"), "--index", "1"}).status, 1);

  std::string stripped = path("stripped.zek");
  // strip drops the signatures but keeps channel, version and items, as the info output shows.
  ASSERT_EQ(zektool({"strip", archive, stripped}).status, 0);
  EXPECT_EQ(zektool({"info", stripped}).out,
            "channel: release\nversion: 64.0\nsignatures: 0\nitems: 2\n");
  EXPECT_EQ(zektool({"verify", stripped, "--cert", kPrimaryCert}).status, 1);

  std::string imported = path("imported.zek");
  ASSERT_EQ(zektool({"import-signature", stripped, imported, "--signature", exported}).status, 0);
  // Importing the exported signature into the stripped file must give back the signed archive byte
  // for byte.
  EXPECT_EQ(read_file(imported), read_file(archive));
  EXPECT_EQ(zektool({"verify", imported, "--cert", kPrimaryCert}).status, 0);

  // The signature covers the product information: after set-info it no longer fits.
  std::string other = path("other.zek");
  ASSERT_EQ(
      zektool({"set-info", stripped, other, "--channel", "release", "--version", "64.1"}).status,
      0);
  // Input and output are the same path; import accepts the signature without checking it, so only
  // verify reveals that the changed version no longer matches.
  ASSERT_EQ(zektool({"import-signature", other, other, "--signature", exported}).status, 0);
  EXPECT_EQ(zektool({"verify", other, "--cert", kPrimaryCert}).status, 1);

  // Content that is not base64 is refused with a message naming the problem.
  write_file(path("garbage.b64"), "not base64!");
  RunResult refused =
      zektool({"import-signature", stripped, path("x.zek"), "--signature", path("garbage.b64")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("does not hold a base64 signature"), std::string::npos) << refused.err;
}

TEST_F(ZektoolSignatureTest, SetInfoDropsSignaturesThatWouldNoLongerVerify) {
  std::string archive = sign(make_archive(), {kPrimaryKey}, "signed.zek");
  // Output and input are the same path, so the archive is rewritten in place.
  RunResult result =
      zektool({"set-info", archive, archive, "--channel", "beta", "--version", "64.0"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The new channel changes the signed bytes, so set-info removes the signature and reports it.
  EXPECT_NE(result.out.find("signatures removed"), std::string::npos);
  EXPECT_EQ(zektool({"info", archive}).out,
            "channel: beta\nversion: 64.0\nsignatures: 0\nitems: 2\n");
}

TEST_F(ZektoolSignatureTest, KeysTheUpdaterWouldRefuseAreRefused) {
  std::string archive = make_archive();
  // Keys are generated on the fly: a 1024-bit RSA key and a prime256v1 EC key; each case pairs a
  // bad key with the text its refusal must contain.
  ASSERT_EQ(shell("openssl genrsa -out " + path("weak.pem") + " 1024 2> /dev/null"), 0);
  ASSERT_EQ(shell("openssl ecparam -name prime256v1 -genkey -noout -out " + path("ec.pem")), 0);
  write_file(path("not-a-key.pem"), "hello");
  struct Case {
    std::string key;
    std::string message;
  };
  const Case cases[] = {
      {path("weak.pem"), "shorter than 2048 bits"},
      {path("ec.pem"), "not an RSA key"},
      {path("not-a-key.pem"), "cannot load the private key"},
      {path("missing.pem"), "cannot open"},
  };
  for (const Case& bad : cases) {
    RunResult result = zektool({"sign", archive, path("out.zek"), "--key", bad.key});
    EXPECT_EQ(result.status, 1) << bad.key;
    EXPECT_NE(result.err.find(bad.message), std::string::npos) << result.err;
    // A refused key leaves no output file behind.
    EXPECT_FALSE(fs::exists(path("out.zek")));
  }
}

// An encrypted key asks for its passphrase on the terminal: run the program on a
// pseudo-terminal and type it; without a terminal the key cannot be loaded.
TEST_F(ZektoolSignatureTest, EncryptedKeyTakesItsPassphraseFromTheTerminal) {
  std::string key = path("encrypted.pem");
  // Re-encrypts the primary key with AES-256 under a known passphrase, so the result still
  // verifies with the primary certificate.
  ASSERT_EQ(shell("openssl pkey -in " + kPrimaryKey + " -aes256 -passout pass:sesame -out " + key),
            0);
  std::string archive = make_archive();
  std::string signed_archive = path("signed.zek");
  std::string script = path("typist.py");
  // The helper runs the command on a pseudo-terminal, waits for a prompt containing Passphrase,
  // types the passphrase, reads until the terminal closes, and exits with the child's status.
  write_file(script,
             "import os, pty, sys\n"
             "pid, fd = pty.fork()\n"
             "if pid == 0:\n"
             "    os.execv(sys.argv[1], sys.argv[1:])\n"
             "seen = b''\n"
             "while b'Passphrase' not in seen:\n"
             "    seen += os.read(fd, 100)\n"
             "os.write(fd, b'sesame\\n')\n"
             "try:\n"
             "    while os.read(fd, 100): pass\n"
             "except OSError:\n"
             "    pass\n"
             "sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n");
  std::string command =
      std::string(ZEKTOOL_PROGRAM) + " sign " + archive + " " + signed_archive + " --key " + key;
  // timeout stops a prompt that never appears from hanging the test.
  EXPECT_EQ(shell("timeout 60 python3 " + script + " " + command + " > /dev/null"), 0);
  EXPECT_EQ(zektool({"verify", signed_archive, "--cert", kPrimaryCert}).status, 0);

  // setsid starts the command in a new session with no controlling terminal, so the passphrase
  // cannot be asked for and signing must fail with status 1.
  EXPECT_EQ(shell("timeout 60 setsid " + command + " 2> /dev/null"), 1);
}

}  // namespace
}  // namespace zektool_test
