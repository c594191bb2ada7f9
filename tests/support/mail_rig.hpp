// The private Dovecot and Postfix that tests/mail/rig starts around a test
// program: their ports, the account, the certificates and doveadm.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::testing {

struct MailRig {
  std::filesystem::path dir;
  std::uint16_t imap_port = 0;   // plain until STARTTLS
  std::uint16_t imaps_port = 0;  // TLS from the first byte
  std::string doveadm;           // the command line, configuration included
  std::string user;
  std::string password;
  // Postfix's SMTP ports, all 0 when the rig runs without it (not as root).
  std::uint16_t smtp_port = 0;        // STARTTLS offered
  std::uint16_t smtps_port = 0;       // TLS from the first byte
  std::uint16_t smtp_plain_port = 0;  // STARTTLS refused

  // A PEM file of the rig's tls folder ("ca", "bridge", ...).
  std::string pem(std::string_view name) const;
  // The DER bytes of the certificate in that file.
  std::string der(std::string_view name) const;
  // doveadm with `arguments` for the rig's user, e.g. "fetch flags mailbox INBOX uid 1";
  // answers its standard output, or none when it fails.
  std::optional<std::string> doveadm_for_user(std::string_view arguments) const;
};

// The rig this program runs in, or none when it was started without it.
const MailRig* mail_rig();

}  // namespace vantrel::testing
