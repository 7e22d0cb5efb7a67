#include "zektool/archive/archive_signing.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zektool/archive/rsa_signer.hpp"
#include "zektool/util/failure.hpp"

namespace zektool {
namespace {

constexpr std::uint64_t kLargestVerifiableArchive = 524288000;

// Hands the signed bytes (everything but the signatures' own bytes) to every signer.
class SigningSink : public ArchiveSink {
 public:
  explicit SigningSink(std::vector<std::unique_ptr<RsaSigner>>& signers) : signers_(signers) {}
  void bytes(std::span<const std::uint8_t> data) override {
    for (auto& signer : signers_) signer->update(data);
  }
  void signature_bytes(std::span<const std::uint8_t>) override {}

 private:
  std::vector<std::unique_ptr<RsaSigner>>& signers_;
};

}  // namespace

LayoutSigner::LayoutSigner(const std::vector<std::string>& key_paths) {
  if (key_paths.size() > kZekMaxSignatures) throw UsageError("at most 8 keys can sign an archive");
  for (const std::string& path : key_paths) signers_.push_back(std::make_unique<RsaSigner>(path));
}

LayoutSigner::~LayoutSigner() = default;

void LayoutSigner::sign(ArchiveLayout& layout) {
  std::vector<std::unique_ptr<RsaSigner>>& signers = signers_;

  // The signed bytes include each signature's length, so the entries are laid out with their
  // final lengths before the digest is taken; only their bytes are filled in afterwards.
  layout.signatures.clear();
  for (const auto& signer : signers) {
    layout.signatures.push_back(
        {kZekSignatureAlgorithmRsaSha384, std::vector<std::uint8_t>(signer->signature_length())});
  }
  if (archive_size(layout) > kLargestVerifiableArchive) {
    throw Failure(
        "the signed archive would exceed 524288000 bytes, more than the updater verifies");
  }
  SigningSink digest(signers);
  serialize_archive(layout, digest);
  for (std::size_t i = 0; i < signers.size(); ++i) {
    layout.signatures[i].bytes = signers[i]->finish();
    if (layout.signatures[i].bytes.size() != signers[i]->signature_length())
      throw Failure("signing failed");
  }
}

}  // namespace zektool
