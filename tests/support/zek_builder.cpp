/*
 * Assembles ZEK archives byte by byte and signs and checks them with the openssl CLI. ZekBuilder
 * gathers signature entries, blocks, items, an optional raw index and a trailer; build() writes
 * the header, each signature as algorithm, length and bytes, the optional block section, the item
 * data, then the index length and index, and finally fills the index offset and total size into
 * the header. signed_bytes() keeps every signature entry's header but drops its bytes;
 * sign_archive() fills the slots in place, and openssl_verifies() checks one. The shell helpers
 * run through std::system.
 */
#include "zek_builder.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "archive/coding.hpp"
#include "archive/zek_format.hpp"

namespace zek_test {

namespace {

// The length of the signature bytes of the entry at `entry`, and the entry's whole size.
std::uint32_t signature_length(const std::string& archive, std::size_t entry) {
  // at() throws std::out_of_range when the archive is too short to hold the length field.
  return decode_be32(&archive.at(entry + kZekSignatureLengthAt));
}

std::size_t entry_size(const std::string& archive, std::size_t entry) {
  // Adding this size to an entry's offset gives the next entry's offset.
  return kZekSignatureEntryHeaderSize + signature_length(archive, entry);
}

}  // namespace

std::string index_entry(std::uint32_t offset, std::uint32_t length, std::uint32_t mode,
                        const std::string& name) {
  std::string entry;
  for (std::uint32_t field : {offset, length, mode}) put_be32(&entry, field);
  // Three big-endian words and then the name with its NUL: name "a" gives 12 + 1 + 1 = 14 bytes.
  return entry + name + std::string(1, '\0');
}

ZekBuilder& ZekBuilder::signature_slot(std::uint32_t algorithm, std::uint32_t length) {
  // Zero bytes of the final length keep every later offset fixed, so signing can overwrite them in
  // place.
  return signature_bytes(algorithm, std::string(length, '\0'));
}

ZekBuilder& ZekBuilder::signature_bytes(std::uint32_t algorithm, const std::string& bytes) {
  signatures_.push_back({algorithm, bytes});
  return *this;
}

ZekBuilder& ZekBuilder::block(std::uint32_t id, const std::string& payload) {
  std::string bytes;
  // The length field counts the block header as well: a 5-byte payload is written with
  // kZekBlockHeaderSize + 5.
  put_be32(&bytes, static_cast<std::uint32_t>(kZekBlockHeaderSize + payload.size()));
  put_be32(&bytes, id);
  blocks_.push_back(bytes + payload);
  // Adding any block turns the section on.
  blocks_section_ = true;
  return *this;
}

ZekBuilder& ZekBuilder::product_info(const std::string& channel, const std::string& version) {
  return block(kZekProductInfoBlockId,
               channel + std::string(1, '\0') + version + std::string(1, '\0'));
}

ZekBuilder& ZekBuilder::empty_blocks_section() {
  blocks_section_ = true;
  return *this;
}

ZekBuilder& ZekBuilder::item(const std::string& name, const std::string& stored,
                             std::uint32_t mode) {
  items_.push_back({name, stored, mode});
  return *this;
}

ZekBuilder& ZekBuilder::raw_index(const std::string& index) {
  // The flag is kept apart from the string so that an empty raw index still replaces the built
  // one.
  has_raw_index_ = true;
  raw_index_ = index;
  return *this;
}

ZekBuilder& ZekBuilder::trailer(const std::string& bytes) {
  trailer_ = bytes;
  return *this;
}

std::string ZekBuilder::build() const {
  // The index offset and the total size are filled in once they are known.
  std::string out(kZekHeaderSize, '\0');
  // The rest of the header stays zero until the index offset and total size are filled in below.
  out.replace(0, sizeof kZekMagic, kZekMagic, sizeof kZekMagic);
  encode_be32(&out[kZekSignatureCountAt], static_cast<std::uint32_t>(signatures_.size()));
  for (const Signature& s : signatures_) {
    put_be32(&out, s.algorithm);
    put_be32(&out, static_cast<std::uint32_t>(s.bytes.size()));
    out += s.bytes;
  }
  if (blocks_section_) {
    put_be32(&out, static_cast<std::uint32_t>(blocks_.size()));
    for (const std::string& b : blocks_) out += b;
  }
  std::string index;
  for (const Item& item : items_) {
    // Each item's offset is where its bytes start in `out`, so data follows in the order the items
    // were added.
    index += index_entry(static_cast<std::uint32_t>(out.size()),
                         static_cast<std::uint32_t>(item.stored.size()), item.mode, item.name);
    out += item.stored;
  }
  // A raw index replaces only the entries; the item data is written all the same.
  if (has_raw_index_) index = raw_index_;
  // The index offset points at the index's length field.
  encode_be32(&out[kZekIndexOffsetAt], static_cast<std::uint32_t>(out.size()));
  put_be32(&out, static_cast<std::uint32_t>(index.size()));
  out += index + trailer_;
  // The total size is measured last and so includes the trailer.
  encode_be64(&out[kZekTotalSizeAt], out.size());
  return out;
}

std::size_t signature_entry_offset(const std::string& archive, std::uint32_t i) {
  std::size_t offset = kZekHeaderSize;
  // Walking needs entries 0 to i-1 to carry readable length fields.
  for (std::uint32_t k = 0; k < i; ++k) offset += entry_size(archive, offset);
  return offset;
}

std::string signed_bytes(const std::string& archive) {
  std::uint32_t count = decode_be32(&archive.at(kZekSignatureCountAt));
  std::string out = archive.substr(0, kZekHeaderSize);
  std::size_t offset = kZekHeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Only each entry's header, algorithm and length, is kept; the rest copied below starts just
    // after the last entry and runs to the end.
    out += archive.substr(offset, kZekSignatureEntryHeaderSize);
    offset += entry_size(archive, offset);
  }
  return out + archive.substr(offset);
}

std::string sign_archive(std::string archive, const std::vector<std::string>& keys) {
  TempDir dir;
  // Computed once before any slot is filled; since signature bytes are left out, filling one slot
  // leaves what the others sign unchanged.
  write_file(dir.file("signed"), signed_bytes(archive));
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    run_or_throw("openssl dgst -sha384 -sign '" + keys[i] + "' -out '" + dir.file("sig") + "' '" +
                 dir.file("signed") + "'");
    std::string signature = read_file(dir.file("sig"));
    std::size_t entry = signature_entry_offset(archive, i);
    // An RSA signature is as long as the key's modulus, so the 512-byte default slot fits a
    // 4096-bit key.
    if (signature_length(archive, entry) != signature.size()) {
      throw std::runtime_error("signature slot length does not match the key");
    }
    // The signature has the slot's length, so no other offset moves.
    archive.replace(entry + kZekSignatureEntryHeaderSize, signature.size(), signature);
  }
  return archive;
}

bool openssl_verifies(const std::string& archive, std::uint32_t i,
                      const std::string& certificate_der) {
  TempDir dir;
  std::size_t entry = signature_entry_offset(archive, i);
  write_file(dir.file("signed"), signed_bytes(archive));
  write_file(dir.file("sig"), archive.substr(entry + kZekSignatureEntryHeaderSize,
                                             signature_length(archive, entry)));
  // Takes the certificate's public key out as PEM for dgst -verify.
  run_or_throw("openssl x509 -inform DER -in '" + certificate_der + "' -pubkey -noout > '" +
               dir.file("pub.pem") + "'");
  std::string command = "openssl dgst -sha384 -verify '" + dir.file("pub.pem") + "' -signature '" +
                        dir.file("sig") + "' '" + dir.file("signed") + "' > /dev/null 2>&1";
  // A failed verification returns false instead of throwing, and openssl's output is discarded.
  return std::system(command.c_str()) == 0;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run_or_throw(const std::string& command) {
  // Any nonzero status throws, including a shell that could not be started.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

std::string xz_compress(const std::string& data, const std::string& options) {
  TempDir dir;
  write_file(dir.file("in"), data);
  // `options` goes in unquoted, so several options can be passed in one string.
  run_or_throw("xz -c " + options + " '" + dir.file("in") + "' > '" + dir.file("out.xz") + "'");
  return read_file(dir.file("out.xz"));
}

std::string make_rsa_certificate(const TempDir& dir, int bits, const std::string& key_path) {
  std::string pem = dir.file("cert-" + std::to_string(bits) + ".pem");
  std::string der = dir.file("cert-" + std::to_string(bits) + ".der");
  // -nodes leaves the key unencrypted; files are named by key size, so certificates of several
  // sizes can share one directory.
  run_or_throw("openssl req -x509 -newkey rsa:" + std::to_string(bits) +
               " -sha384 -nodes -days 30 -subj /CN=test -keyout '" + key_path + "' -out '" + pem +
               "' 2>/dev/null");
  run_or_throw("openssl x509 -in '" + pem + "' -outform DER -out '" + der + "'");
  return read_file(der);
}

}  // namespace zek_test
