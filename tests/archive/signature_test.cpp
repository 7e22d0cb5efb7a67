// Signature verification against real RSA signatures made by the openssl CLI with the
// development keys, cross-checked with `openssl dgst -sha384 -verify`.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_reader.hpp"
#include "archive/coding.hpp"
#include "archive/signature.hpp"
#include "zek_builder.hpp"

using namespace zek_test;

namespace {

// Paths to the two development key pairs: the key paths go to sign_archive and to `openssl dgst
// -sign`, and the certificate paths are read into DER bytes for verification or passed to
// openssl_verifies.
const std::string kPrimaryKey = UPDATER_DEV_PRIMARY_KEY;
const std::string kSecondaryKey = UPDATER_DEV_SECONDARY_KEY;
const std::string kPrimaryCert = UPDATER_DEV_PRIMARY_CERT;
const std::string kSecondaryCert = UPDATER_DEV_SECONDARY_CERT;

// Builds an unsigned archive with `signatures` slots, each with algorithm ID 2 and 512 bytes;
// sign_archive then gets one key path per slot. With 0 it builds an archive with no signature
// entry, which the "no signatures" case uses.
std::string sample_archive(int signatures = 1) {
  ZekBuilder builder;
  // The slots are added before the product info and items are added.
  for (int i = 0; i < signatures; ++i) builder.signature_slot(2, 512);
  return builder.product_info("release", "63.0")
      .item("updatev3.manifest", xz_compress("type \"complete\"\nadd \"a\"\n"))
      .item("a", std::string(5000, 'a'))
      .build();
}

// Verifies `archive` with the given DER certificates; returns the result and stderr.
std::pair<int, std::string> verify(const std::string& archive,
                                   const std::vector<std::string>& certificates) {
  // zek_open takes a path, so the bytes go through a file in a temporary directory that is removed
  // when `dir` goes out of scope.
  TempDir dir;
  write_file(dir.file("a.zek"), archive);
  ZekArchive* zek = zek_open(dir.file("a.zek").c_str());
  // These are parallel arrays of pointers into the caller's strings and their lengths. They stay
  // valid only while `certificates` is alive, which covers the whole call.
  std::vector<const unsigned char*> pointers;
  std::vector<std::uint32_t> lengths;
  for (const std::string& c : certificates) {
    pointers.push_back(reinterpret_cast<const unsigned char*>(c.data()));
    lengths.push_back(static_cast<std::uint32_t>(c.size()));
  }
  // Capturing starts before the call, so every message the verification prints is returned and can
  // be compared whole; an empty string means it printed nothing.
  testing::internal::CaptureStderr();
  int result = zek_verify_with_certificates(zek, pointers.data(), lengths.data(),
                                            static_cast<std::uint32_t>(certificates.size()));
  std::string err = testing::internal::GetCapturedStderr();
  zek_close(zek);
  return {result, err};
}

// check_signature of the reader over `archive`: the result and stderr.
std::pair<int, std::string> check_embedded(const std::string& archive) {
  TempDir dir;
  write_file(dir.file("a.zek"), archive);
  UpdateArchiveReader reader;
  // A failed open is only reported, not fatal, so check_signature still runs and its result is
  // still returned.
  EXPECT_EQ(reader.open_archive(dir.file("a.zek").c_str()), 0);
  testing::internal::CaptureStderr();
  int result = reader.check_signature();
  return {result, testing::internal::GetCapturedStderr()};
}

// The two certificates are read once for the whole suite. They are stored behind static pointers
// that are allocated in SetUpTestSuite and deleted in TearDownTestSuite.
class SignatureTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    primary_ = new std::string(read_file(kPrimaryCert));
    secondary_ = new std::string(read_file(kSecondaryCert));
  }
  static void TearDownTestSuite() {
    delete primary_;
    delete secondary_;
  }
  static std::string* primary_;
  static std::string* secondary_;
};
std::string* SignatureTest::primary_ = nullptr;
std::string* SignatureTest::secondary_ = nullptr;

}  // namespace

// The same signature must pass both openssl and the library with the primary certificate. With the
// secondary certificate it must fail, with exactly one message.
TEST_F(SignatureTest, ValidSignatureVerifiesHereAndWithOpenssl) {
  std::string archive = sign_archive(sample_archive(), {kPrimaryKey});
  EXPECT_TRUE(openssl_verifies(archive, 0, kPrimaryCert));
  EXPECT_EQ(verify(archive, {*primary_}), std::make_pair(0, std::string()));
  EXPECT_EQ(verify(archive, {*secondary_}),
            std::make_pair(-1, std::string("ERROR: Error verifying signature.\n")));
}

// The header layout is "ZEK1", a be32 index offset at 4..7, a be64 total size at 8..15, a be32
// count at 16..19, then per entry a be32 algorithm ID at 20..23, a be32 length at 24..27 and the
// signature from byte 28. Flipping the low bit of any listed byte must make verification fail.
TEST_F(SignatureTest, AnyChangedByteBreaksTheSignature) {
  const std::string archive = sign_archive(sample_archive(), {kPrimaryKey});
  // The index offset read from bytes 4..7 places the "index length" and "index entry" flips inside
  // the index.
  const std::size_t index = decode_be32(&archive.at(4));
  // The "additional blocks" and "item data" flips are placed relative to this offset.
  const std::size_t blocks = signature_entry_offset(archive, 1);
  const std::pair<const char*, std::size_t> places[] = {
      {"magic", 0},
      {"index offset", 7},
      {"total size", 15},
      {"signature count", 19},
      {"algorithm ID", 20},
      {"signature byte", 28 + 100},
      {"additional blocks", blocks + 10},
      {"item data", blocks + 40},
      {"index length", index + 3},
      {"index entry", index + 10},
      {"last byte", archive.size() - 1},
  };
  for (const auto& [what, offset] : places) {
    SCOPED_TRACE(what);
    std::string tampered = archive;
    // XOR with 0x01 changes exactly one bit. For example, the count's low byte at 19 goes from 1
    // to 0, and the algorithm ID's high byte at 20 turns ID 2 into 0x01000002.
    tampered[offset] = static_cast<char>(tampered[offset] ^ 0x01);
    auto [result, err] = verify(tampered, {*primary_});
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(err.empty());
    // openssl is not asked about the count byte (19) or the algorithm ID byte (20). For those two
    // flips only the library's result is checked.
    if (offset != 19 && offset != 20) {
      EXPECT_FALSE(openssl_verifies(tampered, 0, kPrimaryCert));
    }
  }
  // A shorter signature length moves every later byte: a changed length is signed too.
  std::string shorter = archive;
  // Bytes 24..27 hold the first signature's length. Going from 512 to 511 shifts where the
  // signature ends and every later byte is read.
  encode_be32(&shorter.at(24), 511);
  EXPECT_EQ(verify(shorter, {*primary_}).first, -1);
}

TEST_F(SignatureTest, SignatureBlockLimitsAndMessages) {
  // Cutting at 100 bytes ends inside the 512-byte signature, which runs from byte 28 to byte 539.
  std::string truncated = sample_archive().substr(0, 100);
  std::string nine = sample_archive();
  // Writing 9 into the count field at 16..19 exceeds the limit of 8 signatures.
  encode_be32(&nine.at(16), 9);
  // 18 bytes end partway through the count field.
  std::string short_header = sample_archive().substr(0, 18);
  // Prefixes of this header stop just after the count (20 bytes) or just after the algorithm ID
  // (24 bytes).
  std::string one_slot = ZekBuilder().signature_slot(2, 512).build();
  struct Case {
    const char* what;
    std::string archive;
    std::string err;
  };
  // Each message is matched exactly. The "two signatures, one key" case has two signatures but
  // only the primary certificate passed. The 2048 case shows that a length of 2048 is accepted by
  // the size check and only fails at verification of the unsigned slot, while 2049 is refused.
  const Case cases[] = {
      {"no signatures", sample_archive(0), "ERROR: There must be at least one signature.\n"},
      {"two signatures, one key", sign_archive(sample_archive(2), {kPrimaryKey, kPrimaryKey}),
       "ERROR: Could not initialize signature handle.\n"},
      {"nine signatures", nine, "ERROR: At most 8 signatures can be specified.\n"},
      {"algorithm ID 1", ZekBuilder().signature_slot(1, 512).product_info("r", "1").build(),
       "ERROR: Unknown signature algorithm ID.\n"},
      {"length 2049", ZekBuilder().signature_slot(2, 2049).product_info("r", "1").build(),
       "ERROR: Signature length is too large to verify.\n"},
      {"length 2048 passes the limit",
       ZekBuilder().signature_slot(2, 2048).product_info("r", "1").build(),
       "ERROR: Error verifying signature.\n"},
      {"signature cut short", truncated, "ERROR: Could not read extracted signature.\n"},
      {"no signature count", short_header, "ERROR: Could not read number of signatures.\n"},
      {"count without entries", one_slot.substr(0, 20),
       "ERROR: Could not read signatures algorithm ID.\n"},
      {"entry without length", one_slot.substr(0, 24),
       "ERROR: Could not read signatures length.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verify(c.archive, {*primary_}), std::make_pair(-1, c.err));
  }
}

// Certificates are matched to signatures by position. Swapping their order fails, and so does a
// second signature that the second certificate did not make.
TEST_F(SignatureTest, SeveralKeysVerifyTheirSignaturesInOrder) {
  std::string two = sign_archive(sample_archive(2), {kPrimaryKey, kSecondaryKey});
  EXPECT_TRUE(openssl_verifies(two, 1, kSecondaryCert));
  EXPECT_EQ(verify(two, {*primary_, *secondary_}), std::make_pair(0, std::string()));
  EXPECT_EQ(verify(two, {*secondary_, *primary_}),
            std::make_pair(-1, std::string("ERROR: Error verifying signature.\n")));
  std::string second_bad = sign_archive(sample_archive(2), {kPrimaryKey, kPrimaryKey});
  EXPECT_EQ(verify(second_bad, {*primary_, *secondary_}),
            std::make_pair(-1, std::string("ERROR: Error verifying signature.\n")));
  std::string one = sign_archive(sample_archive(1), {kPrimaryKey});
  // One signature with two certificates fails with a count message rather than a verification
  // error.
  EXPECT_EQ(verify(one, {*primary_, *secondary_}),
            std::make_pair(-1, std::string("ERROR: Only 1 of 1 signatures were verified.\n")));
}

// An RSA signature is as long as the key's modulus, so a 2048-bit key fills a 256-byte slot and a
// 1024-bit key fills a 128-byte slot. The second is rejected because its key is under 256 bytes,
// which prints two lines.
TEST_F(SignatureTest, CertificatesAndKeyStrength) {
  TempDir dir;
  std::string cert2048 = make_rsa_certificate(dir, 2048, dir.file("k2048.pem"));
  std::string cert1024 = make_rsa_certificate(dir, 1024, dir.file("k1024.pem"));
  std::string signed2048 = sign_archive(
      ZekBuilder().signature_slot(2, 256).product_info("r", "1").build(), {dir.file("k2048.pem")});
  EXPECT_EQ(verify(signed2048, {cert2048}), std::make_pair(0, std::string()));
  std::string signed1024 = sign_archive(
      ZekBuilder().signature_slot(2, 128).product_info("r", "1").build(), {dir.file("k1024.pem")});
  EXPECT_EQ(verify(signed1024, {cert1024}),
            std::make_pair(-1, std::string("ERROR: Key length must be >= 256 bytes\n"
                                           "ERROR: Could not initialize signature handle.\n")));
  EXPECT_EQ(verify(signed2048, {"not a certificate"}),
            std::make_pair(-1, std::string("ERROR: Could not load public key.\n")));
  // An empty certificate list is refused as a parameter error before any certificate is loaded.
  EXPECT_EQ(verify(signed2048, {}),
            std::make_pair(-1, std::string("ERROR: Invalid parameter specified.\n")));
}

// An archive of exactly 524288000 bytes verifies, and one more byte makes it too large.
TEST_F(SignatureTest, SizeLimitIs500MiB) {
  // Sparse files: a 500 MiB item of zeros between a signed header and the index.
  constexpr std::uint64_t kLimit = 524288000;
  TempDir dir;
  // Bytes 4..7 of this index entry are then rewritten to index_offset - 532.
  std::string entry = index_entry(532, 0, 0644, "big");
  // The index, made of a 4-byte length and then the entry, ends exactly at kLimit. So the file
  // size equals kLimit, which the total-size field also claims.
  const std::uint32_t index_offset = static_cast<std::uint32_t>(kLimit - 4 - entry.size());
  encode_be32(&entry.at(4), index_offset - 532);
  std::string head = "ZEK1";
  put_be32(&head, index_offset);
  put_be64(&head, kLimit);
  // These fields are a count of 1, algorithm ID 2 and a length of 512.
  for (std::uint32_t field : {1u, 2u, 512u}) put_be32(&head, field);  // one 512-byte signature
  std::string tail;
  put_be32(&tail, static_cast<std::uint32_t>(entry.size()));
  tail += entry;
  // The file gets `first`, a seek leaves a hole up to `gap_end`, and `tail` is written there. On a
  // filesystem that supports it, the hole of zeros takes no disk space.
  auto write_sparse = [&](const std::string& path, const std::string& first,
                          std::uint64_t gap_end) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(first.data(), static_cast<std::streamsize>(first.size()));
    out.seekp(static_cast<std::streamoff>(gap_end));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  };
  // The signed data is the archive without its 512 signature bytes: the 28-byte header, zeros, and
  // then the index at index_offset - 512.
  write_sparse(dir.file("signed"), head, index_offset - 512);
  run_or_throw("openssl dgst -sha384 -sign '" + kPrimaryKey + "' -out '" + dir.file("sig") + "' '" +
               dir.file("signed") + "'");
  // The real archive puts the signature after the header, which moves the index to index_offset.
  write_sparse(dir.file("a.zek"), head + read_file(dir.file("sig")), index_offset);

  ZekArchive* zek = zek_open(dir.file("a.zek").c_str());
  const unsigned char* certs[] = {reinterpret_cast<const unsigned char*>(primary_->data())};
  const std::uint32_t lengths[] = {static_cast<std::uint32_t>(primary_->size())};
  EXPECT_EQ(zek_verify_with_certificates(zek, certs, lengths, 1), 0);
  zek_close(zek);

  // Appending one zero byte makes the file kLimit + 1 bytes.
  std::ofstream(dir.file("a.zek"), std::ios::binary | std::ios::app).put('\0');
  zek = zek_open(dir.file("a.zek").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(zek_verify_with_certificates(zek, certs, lengths, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: ZEK file is too large to be verified.\n");
  zek_close(zek);
}

// check_signature tries the embedded primary and secondary certificates, which only match the
// development keys when the build embeds the development certificates. Failure is reported as 19.
TEST_F(SignatureTest, CheckSignatureTriesThePrimaryThenTheSecondaryCertificate) {
  if (!UPDATER_EMBEDS_DEV_CERTS) GTEST_SKIP() << "release certificates are embedded";
  EXPECT_EQ(check_embedded(sign_archive(sample_archive(), {kPrimaryKey})),
            std::make_pair(0, std::string()));
  // A valid archive is valid without complaint, whichever certificate verifies it.
  EXPECT_EQ(check_embedded(sign_archive(sample_archive(), {kSecondaryKey})),
            std::make_pair(0, std::string()));
  // Both attempts fail for the same reason, which is said once.
  EXPECT_EQ(check_embedded(sample_archive(0)),
            std::make_pair(19, std::string("ERROR: There must be at least one signature.\n")));
  TempDir dir;
  std::string other_key = dir.file("other.pem");
  make_rsa_certificate(dir, 2048, other_key);
  // A 2048-bit key from a fresh certificate needs a 256-byte slot. Neither embedded certificate
  // matches it.
  std::string foreign = ZekBuilder().signature_slot(2, 256).product_info("release", "63.0").build();
  EXPECT_EQ(check_embedded(sign_archive(foreign, {other_key})),
            std::make_pair(19, std::string("ERROR: Error verifying signature.\n")));
}

// Without an open archive, check_signature returns 20 and prints nothing.
TEST_F(SignatureTest, CheckSignatureWithoutAnArchiveIs20) {
  UpdateArchiveReader reader;
  testing::internal::CaptureStderr();
  EXPECT_EQ(reader.check_signature(), 20);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
