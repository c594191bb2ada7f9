/*
 * Runs is_same_https_origin over a table of address pairs and expected answers. Both sides must
 * use https with the same port, and the second host must be the first one or a parent domain of it
 * that is not a public suffix.
 */
#include "pipelines/web/origins.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

TEST(Origins, ACredentialServesItsHostAndParentDomainsButNoPublicSuffix) {
  struct Case {
    // The address the credential belongs to; url is where it would be sent. The order matters,
    // because the match climbs from this host towards its parents: my.site.co.uk reaches
    // site.co.uk but stops before co.uk.
    std::string reference;
    std::string url;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://registry.example.com", "https://registry.example.com/v2/", true},
      {"https://registry.example.com", "https://example.com/token", true},
      {"https://REGISTRY.example.com", "https://Example.COM/token", true},
      {"https://registry.example.com", "https://other.example.com/", false},  // a sibling, not a parent
      {"https://registry.example.com", "https://notexample.com/", false},
      {"https://registry.example.com", "http://example.com/", false},
      {"http://registry.example.com", "https://example.com/", false},
      {"https://registry.example.com:8443", "https://example.com/", false},
      {"https://registry.example.com:8443", "https://example.com:8443/", true},
      {"https://a.example.com", "https://com/", false},                     // no dot
      {"https://app.herokuapp.com", "https://herokuapp.com/", false},       // a private public suffix
      {"https://my.site.co.uk", "https://co.uk/", false},                   // an ICANN suffix
      {"https://my.site.co.uk", "https://site.co.uk/", true},
      {"https://10.0.0.1", "https://10.0.0.1/", false},                     // an address, not a name
      {"not a url", "https://example.com/", false},
  };
  // An IP address fails even against itself, so equal strings alone are not enough.
  for (const auto& c : cases) EXPECT_EQ(is_same_https_origin(c.reference, c.url), c.same) << c.reference << " " << c.url;
}

}  // namespace
}  // namespace vantrel
