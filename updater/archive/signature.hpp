// Verification of a ZEK archive's RSA signatures.
//
// The signed bytes are the whole file with every signature's bytes left out: bytes 0..19
// (magic, index offset, total size, signature count), then for each signature entry its
// algorithm ID and length as stored, then every byte after the signature block up to the end
// of the file. Each signature is RSA PKCS #1 v1.5 over the SHA-384 digest of those bytes
// (algorithm ID 2); signature i is checked with key i.
//
// All functions return a ZekVerifyResult, release everything they create on every path, and
// throw nothing. Each failure is explained by one "ERROR: " line (two for a weak key) that the
// steps add to a ZekVerifyMessages. Only the entry that zektool calls prints them to stderr;
// the updater's reader gathers the lines of its two attempts and prints a failure once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "archive/crypto.hpp"
#include "archive/zek_container.hpp"

// The results of the verification functions; the archive reader turns any failure into
// kStatusSignatureInvalid.
enum ZekVerifyResult : int {
  kZekVerified = 0,
  kZekVerifyFailed = -1,          // the archive does not verify, or a step of the check failed
  kZekVerifyContextRefused = -2,  // feed_field only: a verification context refused the data
};

inline constexpr std::uint32_t kZekMaxVerifyKeys = 8;
inline constexpr long long kZekMaxVerifiedFileSize = 524288000;  // 500 MiB
inline constexpr std::size_t kZekMinKeyStrength = 256;           // bytes of RSA modulus
inline constexpr std::size_t kZekDigestReadSize = 4096;

// One signature read from the archive's signature block.
struct ZekSignature {
  unsigned char* bytes;
  std::uint32_t length;
};

// The "ERROR: " lines that explain a failed verification, gathered where each failure is found
// and printed by the caller that knows the outcome. A failure adds one line (two for a key that
// is too weak); text beyond the capacity, far more than any failure needs, is cut.
class ZekVerifyMessages {
 public:
  // Appends one line, formatted like printf.
  [[gnu::format(printf, 2, 3)]] void add(const char* format, ...);
  const char* text() const { return text_; }

 private:
  char text_[512] = {};
  std::size_t length_ = 0;
};

// Decodes each of `count` (1 to 8) DER certificates, takes its public key and verifies the
// archive's stream with those keys (zek_verify_stream); the lines of a failure go to `messages`.
ZekVerifyResult zek_verify_with_certificates(ZekArchive* archive,
                                             const unsigned char* const* certificates,
                                             const std::uint32_t* certificate_lengths,
                                             std::uint32_t count, ZekVerifyMessages* messages);

// The same, writing the lines of a failure to stderr: the one function here that prints.
ZekVerifyResult zek_verify_with_certificates(ZekArchive* archive,
                                             const unsigned char* const* certificates,
                                             const std::uint32_t* certificate_lengths,
                                             std::uint32_t count);

// Refuses files above 500 MiB, reads the signature block (at most 8 entries of at most 2048
// bytes, algorithm ID 2 only), digests and verifies. Success needs every signature verified
// and exactly as many signatures as keys.
ZekVerifyResult zek_verify_stream(std::FILE* stream, CryptoPublicKey* const* keys,
                                  std::uint32_t key_count, ZekVerifyMessages* messages);

// Feeds the signed bytes to one context per signature (key i for signature i) and finishes
// each against its signature; `verified` receives how many verified, in order. `keys` has one
// slot per signature (at most 8); an empty slot (more signatures than keys) fails the setup.
ZekVerifyResult zek_digest_and_verify(std::FILE* stream, CryptoPublicKey* const* keys,
                                      const ZekSignature* signatures, std::uint32_t count,
                                      std::uint32_t* verified, ZekVerifyMessages* messages);

// Reads exactly `size` bytes from the stream and hands them to each of `count` contexts.
// kZekVerified; kZekVerifyFailed when an argument is missing or the read fails;
// kZekVerifyContextRefused when a context refuses the data. `label` names the field in the
// messages. At most 20 bytes; a copy of them goes to `fed_bytes` when it is given.
ZekVerifyResult feed_field(std::FILE* stream, std::size_t size, const char* label,
                           CryptoVerifyContext* const* contexts, std::uint32_t count,
                           ZekVerifyMessages* messages, void* fed_bytes = nullptr);
