// Signing with an RSA private key: PKCS #1 v1.5 over the SHA-384 digest of data fed in pieces.
// This is the only place where zektool signs; the verifying side lives in the archive library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zektool {

class RsaSigner {
 public:
  // Loads the PEM private key at `key_path`. An encrypted key asks for its passphrase on the
  // terminal (/dev/tty, without echo). Throws Failure naming the file when the key cannot be
  // read or decrypted, is not RSA, or is shorter than 2048 bits (the updater refuses weaker
  // keys).
  explicit RsaSigner(const std::string& key_path);
  ~RsaSigner();
  RsaSigner(const RsaSigner&) = delete;
  RsaSigner& operator=(const RsaSigner&) = delete;

  // Length of the signatures this key makes (its modulus length in bytes).
  std::size_t signature_length() const;
  // Feeds the next piece of signed data.
  void update(std::span<const std::uint8_t> data);
  // The signature over everything fed; the signer is spent afterwards.
  std::vector<std::uint8_t> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zektool
