// The two DER certificates whose public keys the updater trusts, compiled in by the build
// (UPDATER_PRIMARY_CERT / UPDATER_SECONDARY_CERT, or generated development certificates).
#pragma once

#include <cstdint>

extern const unsigned char kPrimaryCertificate[];
extern const std::uint32_t kPrimaryCertificateLength;
extern const unsigned char kSecondaryCertificate[];
extern const std::uint32_t kSecondaryCertificateLength;
