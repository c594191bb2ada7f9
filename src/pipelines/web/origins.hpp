// Which sites a saved web credential may go to.
#pragma once

#include <string_view>

namespace vantrel {

// Whether a credential saved for `reference` may also serve `url`: both https
// on the same port, and the url's host a name that is the reference's host
// or one of its parent domains, never a public suffix (one for
// app.herokuapp.com never reaches herokuapp.com).
bool is_same_https_origin(std::string_view reference, std::string_view url);

// Whether `host` (lower case) is a public suffix, private suffixes included.
bool is_public_suffix(std::string_view host);

}  // namespace vantrel
