// Test fixtures for the archive layer: ZEK archives written byte by byte (well-formed or
// deliberately broken), signing through the openssl CLI, .xz streams from the xz CLI, and a
// temporary directory. Failures of the fixtures themselves throw std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace zek_test {

// One index entry as it is written: offset, length, mode, name and its NUL.
std::string index_entry(std::uint32_t offset, std::uint32_t length, std::uint32_t mode,
                        const std::string& name);

// Lays out an archive in file order: header, signature block, additional blocks section (only
// when blocks were added or asked for), item data in the order added, index.
class ZekBuilder {
 public:
  // A signature entry of `length` zero bytes (sign_archive fills it in later).
  ZekBuilder& signature_slot(std::uint32_t algorithm = 2, std::uint32_t length = 512);
  ZekBuilder& signature_bytes(std::uint32_t algorithm, const std::string& bytes);
  ZekBuilder& block(std::uint32_t id, const std::string& payload);
  // Block 1 holding "channel\0version\0".
  ZekBuilder& product_info(const std::string& channel, const std::string& version);
  // An additional blocks section even without blocks (block count 0).
  ZekBuilder& empty_blocks_section();
  ZekBuilder& item(const std::string& name, const std::string& stored, std::uint32_t mode = 0644);
  // Bytes written as the index instead of the entries built from the items.
  ZekBuilder& raw_index(const std::string& index);
  // Bytes appended after the index (inside the signed range).
  ZekBuilder& trailer(const std::string& bytes);

  std::string build() const;

 private:
  struct Signature {
    std::uint32_t algorithm;
    std::string bytes;
  };
  struct Item {
    std::string name;
    std::string stored;
    std::uint32_t mode;
  };
  std::vector<Signature> signatures_;
  std::vector<std::string> blocks_;
  bool blocks_section_ = false;
  std::vector<Item> items_;
  bool has_raw_index_ = false;
  std::string raw_index_;
  std::string trailer_;
};

// The bytes a signature covers: the archive with every signature's bytes left out.
std::string signed_bytes(const std::string& archive);

// Offset of signature entry `i` (its algorithm ID field).
std::size_t signature_entry_offset(const std::string& archive, std::uint32_t i);

// Fills signature slot i with an RSA PKCS #1 v1.5 SHA-384 signature made by
// `openssl dgst -sha384 -sign keys[i]` over signed_bytes(archive). Slot lengths must match.
std::string sign_archive(std::string archive, const std::vector<std::string>& keys);

// `openssl dgst -sha384 -verify` of signature `i` over the signed bytes with the public key
// of the DER certificate `certificate_der`.
bool openssl_verifies(const std::string& archive, std::uint32_t i,
                      const std::string& certificate_der);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// Runs a shell command; throws unless it exits with 0.
void run_or_throw(const std::string& command);

// `xz -c OPTIONS` of `data`.
std::string xz_compress(const std::string& data, const std::string& options = "");

// A self-signed certificate (DER) with a fresh RSA key of `bits`; the PEM key goes to `key_path`.
std::string make_rsa_certificate(const TempDir& dir, int bits, const std::string& key_path);

}  // namespace zek_test
