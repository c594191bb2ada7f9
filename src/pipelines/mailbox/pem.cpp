/*
 * Walks PEM text section by section with OpenSSL until a certificate turns up, and gives back its
 * decoded bytes or a sentence for the user.
 */
#include "pipelines/mailbox/pem.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace vantrel {

std::expected<std::string, std::string> first_pem_certificate(std::string_view text) {
  // BIO_new_mem_buf takes its length as an int, so larger text is turned away before the cast.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(kPemDamaged);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::unexpected(kPemDamaged);
  std::expected<std::string, std::string> result = std::unexpected(kPemNoCertificate);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
      // The end of the text, or a section that doesn't decode.
      const unsigned long error = ERR_peek_last_error();
      // OpenSSL gives this reason when no further BEGIN line is found, so text holding just a key
      // ends as kPemNoCertificate, while a section that breaks off ends as kPemDamaged.
      const bool at_end = ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (!at_end) result = std::unexpected(kPemDamaged);
      break;
    }
    const bool certificate = std::string_view(name) == "CERTIFICATE";
    if (certificate) result = std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (certificate) break;
  }
  BIO_free(bio);
  if (result && result->empty()) return std::unexpected(kPemDamaged);
  return result;
}

}  // namespace vantrel
