/*
 * Learns from environment variables which mail rig surrounds the program, and gives tests its
 * certificates and its doveadm command. The variables are read once, on the first call of
 * mail_rig(), and the callers share that one result.
 */
#include "support/mail_rig.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace vantrel::testing {
namespace {

// A variable set to nothing counts as missing.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<MailRig> rig_from_environment() {
  auto dir = environment("VANTREL_MAIL_RIG");
  auto imap = environment("VANTREL_MAIL_RIG_IMAP_PORT");
  auto imaps = environment("VANTREL_MAIL_RIG_IMAPS_PORT");
  auto doveadm = environment("VANTREL_MAIL_RIG_DOVEADM");
  auto user = environment("VANTREL_MAIL_RIG_USER");
  auto password = environment("VANTREL_MAIL_RIG_PASSWORD");
  // These six are needed together; one missing means no rig at all. The SMTP ports are optional
  // and stay 0 without their variable.
  if (!dir || !imap || !imaps || !doveadm || !user || !password) return std::nullopt;
  MailRig rig{*dir, static_cast<std::uint16_t>(std::stoi(*imap)), static_cast<std::uint16_t>(std::stoi(*imaps)),
              *doveadm, *user, *password};
  if (auto smtp = environment("VANTREL_MAIL_RIG_SMTP_PORTS")) {
    std::istringstream ports(*smtp);
    // Three numbers parted by blanks, in this order: "2525 2465 2526" makes 2465 the TLS port.
    ports >> rig.smtp_port >> rig.smtps_port >> rig.smtp_plain_port;
  }
  return rig;
}

}  // namespace

// A file that can't be opened gives an empty string, not an error.
std::string MailRig::pem(std::string_view name) const {
  std::ifstream in(dir / "tls" / fmt::format("{}.pem", name), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string MailRig::der(std::string_view name) const { return der_of_pem(pem(name)); }

std::optional<std::string> MailRig::doveadm_for_user(std::string_view arguments) const {
  // The first word is doveadm's command; the user goes right after it.
  const auto space = arguments.find(' ');
  // "fetch flags uid 1" becomes "fetch -u USER flags uid 1". A lone command has no space, so the
  // whole text is the command and nothing follows the user.
  return run_command(fmt::format("{} {} -u {} {}", doveadm, arguments.substr(0, space), user,
                                 space == std::string_view::npos ? "" : arguments.substr(space + 1)));
}

const MailRig* mail_rig() {
  // Kept until the process ends, so the pointer stays valid; later changes to the environment
  // aren't seen.
  static const std::optional<MailRig> rig = rig_from_environment();
  return rig ? &*rig : nullptr;
}

}  // namespace vantrel::testing
