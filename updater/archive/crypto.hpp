// The few cryptographic operations that archive verification needs, over OpenSSL's libcrypto.
// No other file of the archive layer includes OpenSSL headers.
//
// Objects are opaque and owned by the caller; every release function accepts null. Functions
// throw nothing: they return null or false on failure.
#pragma once

#include <cstddef>
#include <cstdint>

struct CryptoCertificate;
struct CryptoPublicKey;
struct CryptoVerifyContext;

// Decodes a DER-encoded X.509 certificate (the bytes are copied). Null when they do not decode.
CryptoCertificate* crypto_import_der_certificate(const unsigned char* der, std::uint32_t length);
void crypto_release_certificate(CryptoCertificate* certificate);

// The certificate's public key, independent of the certificate afterwards; null on failure.
CryptoPublicKey* crypto_certificate_public_key(const CryptoCertificate* certificate);
void crypto_release_public_key(CryptoPublicKey* key);

// Key strength in bytes: the RSA modulus length (256 for a 2048-bit key). 0 on failure.
std::size_t crypto_key_strength(const CryptoPublicKey* key);

// A verification context for RSA PKCS #1 v1.5 signatures over SHA-384 digests on `key`, which
// must outlive the context. Null on failure.
CryptoVerifyContext* crypto_create_verify_context(const CryptoPublicKey* key);
void crypto_destroy_verify_context(CryptoVerifyContext* context);

// begin, then update with the signed data in pieces of any size, in order, then finish with the
// signature: finish is true only when the signature matches the digest of everything fed.
bool crypto_verify_begin(CryptoVerifyContext* context);
bool crypto_verify_update(CryptoVerifyContext* context, const void* data, std::size_t size);
bool crypto_verify_finish(CryptoVerifyContext* context, const unsigned char* signature,
                          std::size_t length);
