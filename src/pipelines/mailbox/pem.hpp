// Certificates in PEM text (RFC 7468), as Proton Mail Bridge exports them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantrel {

inline constexpr char kPemNoCertificate[] = "That file has no certificate in it. Choose the cert.pem that Bridge exported.";
inline constexpr char kPemDamaged[] = "That certificate file can't be read. Export it from Bridge again.";

// The DER bytes of the first CERTIFICATE section; sections with other labels
// (keys, requests) are passed over.
std::expected<std::string, std::string> first_pem_certificate(std::string_view text);

}  // namespace vantrel
