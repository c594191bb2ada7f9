// Releases as the maker publishes them, made with the real tools: keys and
// signatures from Debian's minisign, tarballs from tar, and an
// `openssl s_server -WWW` that serves a folder over TLS.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::testing {

// Quotes `text` for sh.
std::string shell_quote(std::string_view text);
// Runs a sh command; a failure fails the calling test and answers "".
std::string must_run(const std::string& command);

// A minisign key pair without a password.
struct MinisignPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  // Base64 of the public-key file, the form the build setting takes.
  std::string public_base64() const;
};
MinisignPair make_minisign_pair(const std::filesystem::path& dir, std::string_view name);

// Base64 of the signature file, the form the manifest carries.
std::string minisign_sign(const MinisignPair& key, const std::filesystem::path& file,
                          std::string_view trusted_comment, bool legacy = false);
// Several files in one run of minisign, answered in their order.
std::vector<std::string> minisign_sign_all(const MinisignPair& key, const std::vector<std::filesystem::path>& files,
                                           std::string_view trusted_comment);
// The trusted comment minisign writes with a version field added.
std::string trusted_comment_for(std::string_view version);

// A user-install folder: the program (a script printing `greeting`) and the marker.
void write_install_folder(const std::filesystem::path& dir, std::string_view greeting);
// `tar -czf` of the folder's contents, as "./vantrel", "./vantrel-user-install", ….
void make_tarball(const std::filesystem::path& folder, const std::filesystem::path& tarball);

// SHA-256 over every path, type and content below `dir`, so any change shows.
std::string tree_digest(const std::filesystem::path& dir);

// openssl s_server -WWW on 127.0.0.1 serving `root` with a certificate for
// `host` from a throw-away certificate authority made in `scratch`.
class OpensslWebServer {
 public:
  OpensslWebServer(const std::filesystem::path& root, const std::filesystem::path& scratch, std::string_view host);
  ~OpensslWebServer();
  OpensslWebServer(const OpensslWebServer&) = delete;
  OpensslWebServer& operator=(const OpensslWebServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string ca_pem_;
};

}  // namespace vantrel::testing
