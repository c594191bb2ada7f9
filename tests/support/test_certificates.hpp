// Certificates made up at run time for servers in tests: an authority of its
// own and a server certificate it signed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace vantrel::testing {

struct TestCertificate {
  std::string ca_pem;    // the authority that signed it, and nothing else
  std::string cert_pem;
  std::string key_pem;
  std::string der;       // the certificate's own bytes, as a client would pin them
};

// A fresh authority and a server certificate for localhost, 127.0.0.1 and
// `dns_names`, valid from an hour ago for a day. Throws when OpenSSL fails.
TestCertificate make_test_certificate(const std::vector<std::string>& dns_names = {});

// The DER bytes of the first certificate in a PEM text; empty when it holds none.
std::string der_of_pem(std::string_view pem);

// A TLS 1.2+ server context presenting `certificate`; the caller frees it.
SSL_CTX* test_server_context(const TestCertificate& certificate);

}  // namespace vantrel::testing
