// What a mail failure becomes for the caller, and which pinned certificates
// the service accepts before connecting.
#include <gtest/gtest.h>

#include "base/codec.hpp"
#include "pipelines/mailbox/pool.hpp"
#include "support/test_certificates.hpp"

namespace vantrel {
namespace {

TEST(MailboxFailures, EachKindHasItsStatusWaitAndRetry) {
  // Only try_later carries a wait, 60000 ms. It and connection_lost are the two kinds worth trying
  // again, and a lost connection has no status to give, so it reports 0.
  const struct {
    MailErrorKind kind;
    std::uint16_t status;
    std::optional<std::uint64_t> wait;
    bool retryable;
  } cases[] = {
      {MailErrorKind::sign_in_refused, 401, std::nullopt, false},
      {MailErrorKind::try_later, 429, 60000, true},
      {MailErrorKind::connection_lost, 0, std::nullopt, true},
      {MailErrorKind::certificate_problem, 495, std::nullopt, false},
      {MailErrorKind::not_secure, 426, std::nullopt, false},
      {MailErrorKind::not_found, 404, std::nullopt, false},
      {MailErrorKind::unsupported, 501, std::nullopt, false},
      {MailErrorKind::other, 400, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const MailFailure failure = mail_failure(MailError{"sentence", c.kind});
    EXPECT_EQ(failure.message, "sentence");
    EXPECT_EQ(failure.status, c.status);
    EXPECT_EQ(failure.wait_ms, c.wait);
    EXPECT_EQ(failure.retryable, c.retryable) << c.status;
    // A connection can drop after the server has carried out a request but before its answer
    // arrives, so this kind alone has to admit that something may have happened.
    EXPECT_EQ(failure.may_have_acted, c.kind == MailErrorKind::connection_lost);
  }
  // The send that may have gone out is not tried again, but it may have acted.
  const MailFailure maybe = mail_failure(MailError{kSmtpMaybeSent, MailErrorKind::other});
  // The kind is the same as in the table's last row, where may_have_acted is false. Here it is
  // true, so the sentence kSmtpMaybeSent makes the difference and must reach mail_failure
  // unchanged.
  EXPECT_FALSE(maybe.retryable);
  EXPECT_TRUE(maybe.may_have_acted);
}

TEST(MailboxPinnedCertificate, OnlyForBridgeHereAndOnlyWhenItReads) {
  const auto made = testing::make_test_certificate();
  MailSettings settings;
  settings.imap = Server{"127.0.0.1", 1143, MailSecurity::start_tls};
  settings.smtp = Server{"127.0.0.1", 1025, MailSecurity::start_tls};
  // Having no stored certificate is a success that holds nothing, not an error.
  EXPECT_EQ(pinned_bridge_certificate(settings), std::nullopt);

  // Both stored forms, base64 of the DER bytes and PEM text, must come out as the same DER bytes.
  for (const std::string& stored : {base64_encode(made.der), made.cert_pem}) {
    settings.pinned_cert = stored;
    auto pinned = pinned_bridge_certificate(settings);
    ASSERT_TRUE(pinned) << pinned.error().message;
    EXPECT_EQ(*pinned, made.der);
  }
  // The first text has characters outside the base64 alphabet; the second opens like PEM but has
  // an unreadable body and no end line.
  for (const std::string& damaged : {std::string("not base64!"), std::string("-----BEGIN CERTIFICATE-----\n@\n")}) {
    settings.pinned_cert = damaged;
    EXPECT_EQ(pinned_bridge_certificate(settings).error(),
              (MailError{"The saved Bridge certificate is damaged. Choose it again.", MailErrorKind::certificate_problem}));
  }
  settings.pinned_cert = base64_encode(made.der);
  settings.smtp.host = "localhost";
  EXPECT_EQ(pinned_bridge_certificate(settings).error(),
            (MailError{"A pinned certificate is only used for Proton Mail Bridge on this computer.",
                       MailErrorKind::not_secure}));
}

}  // namespace
}  // namespace vantrel
