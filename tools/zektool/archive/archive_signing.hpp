// Signing an archive layout: one RSA PKCS #1 v1.5 / SHA-384 signature per key over the signed
// bytes (the whole file but the signatures' own bytes). Used by `sign` and by `make-update`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zektool/archive/archive_layout.hpp"
#include "zektool/archive/rsa_signer.hpp"

namespace zektool {

class LayoutSigner {
 public:
  // Loads the keys (an encrypted one asks for its passphrase now, before any long work). Throws
  // UsageError for more than 8 keys and Failure for a key that cannot be loaded.
  explicit LayoutSigner(const std::vector<std::string>& key_paths);
  ~LayoutSigner();

  // Replaces the signatures of `layout` with one per key, in the order given. Throws Failure
  // when signing fails or the signed archive would be larger than the updater verifies. Once
  // only: the signer is spent afterwards.
  void sign(ArchiveLayout& layout);

 private:
  std::vector<std::unique_ptr<RsaSigner>> signers_;
};

}  // namespace zektool
