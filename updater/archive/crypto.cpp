/*
 * Wraps OpenSSL's libcrypto behind opaque handles. A DER certificate is decoded, its public key is
 * taken with a reference of its own, and a verify context pairs a new digest context with that
 * borrowed key. Verification runs begin, then updates in order, then finish, checking an RSA PKCS
 * #1 v1.5 signature over SHA-384.
 */
#include "archive/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <new>

// The opaque types are OpenSSL's own objects behind our names.
struct CryptoVerifyContext {
  EVP_MD_CTX* digest;
  EVP_PKEY* key;
};

namespace {

X509* as_x509(CryptoCertificate* certificate) { return reinterpret_cast<X509*>(certificate); }
const X509* as_x509(const CryptoCertificate* certificate) {
  return reinterpret_cast<const X509*>(certificate);
}
EVP_PKEY* as_pkey(CryptoPublicKey* key) { return reinterpret_cast<EVP_PKEY*>(key); }
const EVP_PKEY* as_pkey(const CryptoPublicKey* key) {
  return reinterpret_cast<const EVP_PKEY*>(key);
}

}  // namespace

CryptoCertificate* crypto_import_der_certificate(const unsigned char* der, std::uint32_t length) {
  // d2i_X509 takes a long length, so empty input and lengths beyond the signed 32-bit range are
  // refused rather than narrowed.
  if (der == nullptr || length == 0 || length > 0x7fffffff) return nullptr;
  const unsigned char* cursor = der;
  // d2i_X509 advances only the local cursor, so the caller's pointer is left unchanged.
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(length));
  return reinterpret_cast<CryptoCertificate*>(certificate);
}

void crypto_release_certificate(CryptoCertificate* certificate) { X509_free(as_x509(certificate)); }

CryptoPublicKey* crypto_certificate_public_key(const CryptoCertificate* certificate) {
  if (certificate == nullptr) return nullptr;
  // X509_get_pubkey takes a reference of its own, so the key outlives the certificate.
  EVP_PKEY* key = X509_get_pubkey(const_cast<X509*>(as_x509(certificate)));
  return reinterpret_cast<CryptoPublicKey*>(key);
}

void crypto_release_public_key(CryptoPublicKey* key) { EVP_PKEY_free(as_pkey(key)); }

std::size_t crypto_key_strength(const CryptoPublicKey* key) {
  if (key == nullptr) return 0;
  // For RSA this is the modulus length in bytes, for example 256 for a 2048-bit key; a
  // non-positive result becomes 0.
  int size = EVP_PKEY_get_size(as_pkey(key));
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

CryptoVerifyContext* crypto_create_verify_context(const CryptoPublicKey* key) {
  // Only RSA keys are accepted because begin sets RSA padding; the context stores the key without
  // a reference of its own.
  if (key == nullptr || EVP_PKEY_get_base_id(as_pkey(key)) != EVP_PKEY_RSA) return nullptr;
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  if (digest == nullptr) return nullptr;
  auto* context =
      new (std::nothrow) CryptoVerifyContext{digest, const_cast<EVP_PKEY*>(as_pkey(key))};
  // When the wrapper cannot be allocated, the digest context is freed here so nothing leaks.
  if (context == nullptr) EVP_MD_CTX_free(digest);
  return context;
}

void crypto_destroy_verify_context(CryptoVerifyContext* context) {
  if (context == nullptr) return;
  EVP_MD_CTX_free(context->digest);
  delete context;
}

bool crypto_verify_begin(CryptoVerifyContext* context) {
  if (context == nullptr) return false;
  EVP_PKEY_CTX* key_context = nullptr;
  if (EVP_DigestVerifyInit(context->digest, &key_context, EVP_sha384(), nullptr, context->key) !=
      1) {
    return false;
  }
  // key_context belongs to the digest context; padding is set after init and before any update.
  return EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) == 1;
}

bool crypto_verify_update(CryptoVerifyContext* context, const void* data, std::size_t size) {
  return context != nullptr && EVP_DigestVerifyUpdate(context->digest, data, size) == 1;
}

bool crypto_verify_finish(CryptoVerifyContext* context, const unsigned char* signature,
                          std::size_t length) {
  return context != nullptr && signature != nullptr &&
         EVP_DigestVerifyFinal(context->digest, signature, length) == 1;
}
