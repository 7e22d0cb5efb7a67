/*
 * Checks an archive's signatures against public keys taken from DER certificates.
 * zek_verify_with_certificates turns each certificate into a key, and zek_verify_stream reads the
 * signature block (a count at kZekSignatureCountAt, then entries of algorithm ID, length and
 * bytes). zek_digest_and_verify then rewinds, begins one context per signature, feeds the first
 * kZekHeaderSize bytes, each entry's two fields while skipping its signature bytes, and the rest
 * of the file, and finally checks each context against its signature. Errors gather in a
 * ZekVerifyMessages, and the list structs release buffers, keys and contexts on every return.
 */
#include "archive/signature.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "archive/coding.hpp"

namespace {

// Signature buffers read from the signature block, released with the object.
struct SignatureList {
  ZekSignature entries[kZekMaxSignatures] = {};
  std::uint32_t count = 0;

  ~SignatureList() {
    for (std::uint32_t i = 0; i < count; ++i) std::free(entries[i].bytes);
  }
};

// Public keys of the certificates, released with the object.
struct KeyList {
  CryptoPublicKey* keys[kZekMaxVerifyKeys] = {};
  std::uint32_t count = 0;

  ~KeyList() {
    for (std::uint32_t i = 0; i < count; ++i) crypto_release_public_key(keys[i]);
  }
};

// Verification contexts, one per signature, destroyed with the object.
struct ContextList {
  CryptoVerifyContext* contexts[kZekMaxSignatures] = {};
  std::uint32_t count = 0;

  ~ContextList() {
    for (std::uint32_t i = 0; i < count; ++i) crypto_destroy_verify_context(contexts[i]);
  }
};

// Returns null when there are no DER bytes or the certificate does not import. The certificate is
// released as soon as its key is taken, and the caller owns the key (KeyList releases it).
CryptoPublicKey* public_key_of(const unsigned char* der, std::uint32_t length) {
  if (der == nullptr) return nullptr;
  CryptoCertificate* certificate = crypto_import_der_certificate(der, length);
  if (certificate == nullptr) return nullptr;
  CryptoPublicKey* key = crypto_certificate_public_key(certificate);
  crypto_release_certificate(certificate);
  return key;
}

// Reads one signature entry into `signature`; false with a message on any failure.
bool read_signature_entry(std::FILE* stream, ZekSignature* signature, ZekVerifyMessages* messages) {
  std::uint32_t algorithm;
  std::uint32_t length;
  if (!read_be32(stream, &algorithm)) {
    messages->add("ERROR: Could not read signatures algorithm ID.\n");
    return false;
  }
  if (!read_be32(stream, &length)) {
    messages->add("ERROR: Could not read signatures length.\n");
    return false;
  }
  if (length > kZekMaxSignatureLength) {
    messages->add("ERROR: Signature length is too large to verify.\n");
    return false;
  }
  // A zero length still asks for one byte, so a null result can only mean no memory, and a
  // zero-byte read then succeeds.
  signature->bytes = static_cast<unsigned char*>(std::malloc(length == 0 ? 1 : length));
  if (signature->bytes == nullptr) {
    messages->add("ERROR: Could allocate buffer for signature.\n");
    return false;
  }
  signature->length = length;
  if (std::fread(signature->bytes, 1, length, stream) != length) {
    messages->add("ERROR: Could not read extracted signature.\n");
    return false;
  }
  // The ID is checked only after the bytes are read. On any failure the buffer stays in the entry,
  // and the SignatureList frees it.
  if (algorithm != kZekSignatureAlgorithmRsaSha384) {
    messages->add("ERROR: Unknown signature algorithm ID.\n");
    return false;
  }
  return true;
}

// Creates and begins one context per signature, each on the key of the same position.
bool begin_contexts(CryptoPublicKey* const* keys, std::uint32_t count, ContextList* list,
                    ZekVerifyMessages* messages) {
  for (std::uint32_t i = 0; i < count; ++i) {
    CryptoPublicKey* key = keys[i];
    // A key that is too weak is handled like a missing one: it is reported, and then the loop
    // fails on the null context.
    if (key != nullptr && crypto_key_strength(key) < kZekMinKeyStrength) {
      messages->add("ERROR: Key length must be >= %d bytes\n",
                    static_cast<int>(kZekMinKeyStrength));
      key = nullptr;
    }
    CryptoVerifyContext* context = key != nullptr ? crypto_create_verify_context(key) : nullptr;
    // Each context joins the list before it is begun, so ContextList destroys it even when
    // crypto_verify_begin fails.
    if (context != nullptr) list->contexts[list->count++] = context;
    if (context == nullptr || !crypto_verify_begin(context)) {
      messages->add("ERROR: Could not initialize signature handle.\n");
      return false;
    }
  }
  return true;
}

// Feeds each entry's algorithm ID and length and skips its signature bytes; `lengths` receives
// the lengths as they were fed.
bool feed_signature_entries(std::FILE* stream, std::uint32_t count, const ContextList& list,
                            std::uint32_t* lengths, ZekVerifyMessages* messages) {
  // The signature bytes themselves are never fed, so the digest covers the file without them. The
  // lengths are taken from the bytes fed, not from the entries read earlier.
  for (std::uint32_t i = 0; i < count; ++i) {
    unsigned char length_field[kZekFieldSize];
    if (feed_field(stream, kZekFieldSize, "signature algorithm ID", list.contexts, list.count,
                   messages) != kZekVerified ||
        feed_field(stream, kZekFieldSize, "signature length", list.contexts, list.count, messages,
                   length_field) != kZekVerified) {
      return false;
    }
    lengths[i] = decode_be32(length_field);
    if (lengths[i] > kZekMaxSignatureLength) {
      messages->add("ERROR: Embedded signature length is too large.\n");
      return false;
    }
    if (fseeko(stream, lengths[i], SEEK_CUR) != 0) {
      messages->add("ERROR: Could not seek past signature.\n");
      return false;
    }
  }
  return true;
}

// Feeds every remaining byte of the stream in reads of 4096 bytes.
bool feed_remaining_bytes(std::FILE* stream, const ContextList& list, ZekVerifyMessages* messages) {
  unsigned char chunk[kZekDigestReadSize];
  for (;;) {
    std::size_t n = std::fread(chunk, 1, sizeof chunk, stream);
    // A read of zero bytes ends the loop, and ferror tells an error from the end of the file. A
    // short read that is not zero is still fed, and reading goes on.
    if (n == 0) {
      if (std::ferror(stream)) {
        messages->add("ERROR: Error reading data block.\n");
        return false;
      }
      return true;
    }
    for (std::uint32_t c = 0; c < list.count; ++c) {
      if (!crypto_verify_update(list.contexts[c], chunk, n)) {
        messages->add("ERROR: Error updating verify context with data block.\n");
        return false;
      }
    }
  }
}

}  // namespace

void ZekVerifyMessages::add(const char* format, ...) {
  // Nothing is added once only the terminator's byte is left. vsnprintf returns the length it
  // would have written, so with 10 bytes left and a 30-character message `length_` is clamped to
  // sizeof text_ - 1.
  if (length_ + 1 >= sizeof text_) return;
  std::va_list arguments;
  va_start(arguments, format);
  int written = std::vsnprintf(text_ + length_, sizeof text_ - length_, format, arguments);
  va_end(arguments);
  if (written > 0)
    length_ = std::min(length_ + static_cast<std::size_t>(written), sizeof text_ - 1);
}

// Reads exactly `size` bytes, at most kZekHeaderSize, into a local buffer and passes them to each
// context. A refusal by a context returns kZekVerifyContextRefused rather than kZekVerifyFailed.
ZekVerifyResult feed_field(std::FILE* stream, std::size_t size, const char* label,
                           CryptoVerifyContext* const* contexts, std::uint32_t count,
                           ZekVerifyMessages* messages, void* fed_bytes) {
  if (stream == nullptr || label == nullptr || contexts == nullptr || count == 0) {
    messages->add("ERROR: Invalid parameter specified.\n");
    return kZekVerifyFailed;
  }
  // A zero size returns before the size check and reads nothing.
  if (size == 0) return kZekVerified;
  unsigned char buffer[kZekHeaderSize];
  if (size > sizeof buffer) {
    messages->add("ERROR: Invalid parameter specified.\n");
    return kZekVerifyFailed;
  }
  if (std::fread(buffer, 1, size, stream) != size) {
    messages->add("ERROR: Could not read %s\n", label);
    return kZekVerifyFailed;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!crypto_verify_update(contexts[i], buffer, size)) {
      messages->add("ERROR: Could not update verify context for %s\n", label);
      return kZekVerifyContextRefused;
    }
  }
  // The bytes are copied out only after every context has taken them.
  if (fed_bytes != nullptr) std::memcpy(fed_bytes, buffer, size);
  return kZekVerified;
}

// Pairs keys[i] with signatures[i]. A null key fails in begin_contexts. `*verified` counts the
// signatures that pass in order, and the check stops at the first one that fails.
ZekVerifyResult zek_digest_and_verify(std::FILE* stream, CryptoPublicKey* const* keys,
                                      const ZekSignature* signatures, std::uint32_t count,
                                      std::uint32_t* verified, ZekVerifyMessages* messages) {
  if (keys == nullptr || signatures == nullptr || verified == nullptr) {
    messages->add("ERROR: Invalid parameter specified.\n");
    return kZekVerifyFailed;
  }
  *verified = 0;
  if (count == 0) {
    messages->add("ERROR: There must be at least one signature.\n");
    return kZekVerifyFailed;
  }
  if (count > kZekMaxSignatures) {
    messages->add("ERROR: Invalid parameter specified.\n");
    return kZekVerifyFailed;
  }
  ContextList list;
  if (!begin_contexts(keys, count, &list, messages)) return kZekVerifyFailed;
  // Rewinds after the contexts are begun: the digest starts at byte 0, whatever position the
  // signature block was read from.
  if (fseeko(stream, 0, SEEK_SET) != 0) {
    messages->add("ERROR: Could not seek to start of the file\n");
    return kZekVerifyFailed;
  }
  std::uint32_t fed_lengths[kZekMaxSignatures];
  if (feed_field(stream, kZekHeaderSize, "signature block", list.contexts, list.count, messages) !=
          kZekVerified ||
      !feed_signature_entries(stream, count, list, fed_lengths, messages) ||
      !feed_remaining_bytes(stream, list, messages)) {
    return kZekVerifyFailed;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    // The length fed must be the one whose bytes were read; a file changed in between fails.
    bool matches = signatures[i].bytes != nullptr && fed_lengths[i] == signatures[i].length &&
                   crypto_verify_finish(list.contexts[i], signatures[i].bytes, fed_lengths[i]);
    if (!matches) {
      messages->add("ERROR: Error verifying signature.\n");
      return kZekVerifyFailed;
    }
    ++*verified;
  }
  return kZekVerified;
}

ZekVerifyResult zek_verify_stream(std::FILE* stream, CryptoPublicKey* const* keys,
                                  std::uint32_t key_count, ZekVerifyMessages* messages) {
  if (stream == nullptr) {
    messages->add("ERROR: Invalid file pointer passed.\n");
    return kZekVerifyFailed;
  }
  // The size is known only here: ftello fails with a negative value, and files above
  // kZekMaxVerifiedFileSize are refused before anything is read.
  if (fseeko(stream, 0, SEEK_END) != 0) {
    messages->add("ERROR: Could not seek to the end of the ZEK file.\n");
    return kZekVerifyFailed;
  }
  off_t size = ftello(stream);
  if (size < 0 || size > kZekMaxVerifiedFileSize) {
    messages->add("ERROR: ZEK file is too large to be verified.\n");
    return kZekVerifyFailed;
  }
  if (fseeko(stream, kZekSignatureCountAt, SEEK_SET) != 0) {
    messages->add("ERROR: Could not seek to the signature block.\n");
    return kZekVerifyFailed;
  }
  if (keys == nullptr || key_count > kZekMaxVerifyKeys) {
    messages->add("ERROR: Invalid parameter specified.\n");
    return kZekVerifyFailed;
  }
  // Slots past the supplied keys stay empty: a signature without a key fails to begin.
  CryptoPublicKey* key_slots[kZekMaxSignatures] = {};
  for (std::uint32_t i = 0; i < key_count; ++i) key_slots[i] = keys[i];

  SignatureList signatures;
  std::uint32_t signature_count;
  if (!read_be32(stream, &signature_count)) {
    messages->add("ERROR: Could not read number of signatures.\n");
    return kZekVerifyFailed;
  }
  if (signature_count > kZekMaxSignatures) {
    messages->add("ERROR: At most %d signatures can be specified.\n",
                  static_cast<int>(kZekMaxSignatures));
    return kZekVerifyFailed;
  }
  for (std::uint32_t i = 0; i < signature_count; ++i) {
    // The count is raised before the entry is read, so an entry that fails partway is freed too.
    // Entries not reached stay null.
    signatures.count = i + 1;
    if (!read_signature_entry(stream, &signatures.entries[i], messages)) return kZekVerifyFailed;
  }
  if (ftello(stream) < 0) return kZekVerifyFailed;

  std::uint32_t verified = 0;
  if (zek_digest_and_verify(stream, key_slots, signatures.entries, signature_count, &verified,
                            messages) != kZekVerified) {
    return kZekVerifyFailed;
  }
  // Every signature must verify, and there must be exactly one signature per key. With two keys
  // and one good signature, `verified` is 1 and `signature_count` 1, but `key_count` is 2, so the
  // check fails with "Only 1 of 1".
  if (verified == signature_count && signature_count == key_count) return kZekVerified;
  if (verified == 0) {
    messages->add("ERROR: Not all signatures were verified.\n");
  } else {
    messages->add("ERROR: Only %d of %d signatures were verified.\n", static_cast<int>(verified),
                  static_cast<int>(signature_count));
  }
  return kZekVerifyFailed;
}

// Any certificate that yields no key fails the whole check. The keys made so far are released by
// KeyList when the function returns.
ZekVerifyResult zek_verify_with_certificates(ZekArchive* archive,
                                             const unsigned char* const* certificates,
                                             const std::uint32_t* certificate_lengths,
                                             std::uint32_t count, ZekVerifyMessages* messages) {
  if (archive == nullptr || certificates == nullptr || certificate_lengths == nullptr ||
      count == 0 || count > kZekMaxVerifyKeys) {
    messages->add("ERROR: Invalid parameter specified.\n");
    return kZekVerifyFailed;
  }
  if (archive->stream == nullptr) {
    messages->add("ERROR: ZEK file is not open.\n");
    return kZekVerifyFailed;
  }
  KeyList keys;
  for (std::uint32_t i = 0; i < count; ++i) {
    CryptoPublicKey* key = public_key_of(certificates[i], certificate_lengths[i]);
    if (key == nullptr) {
      messages->add("ERROR: Could not load public key.\n");
      return kZekVerifyFailed;
    }
    keys.keys[keys.count++] = key;
  }
  return zek_verify_stream(archive->stream, keys.keys, keys.count, messages);
}

// Collects the messages of one verification and writes them all to stderr at the end, on success
// as well as failure.
ZekVerifyResult zek_verify_with_certificates(ZekArchive* archive,
                                             const unsigned char* const* certificates,
                                             const std::uint32_t* certificate_lengths,
                                             std::uint32_t count) {
  ZekVerifyMessages messages;
  ZekVerifyResult result =
      zek_verify_with_certificates(archive, certificates, certificate_lengths, count, &messages);
  std::fputs(messages.text(), stderr);
  return result;
}
