/*
 * Opens connections to mail servers and carries bytes over them under TLS. connect_mail_server
 * builds the TLS configuration, looks up and connects to the host, runs the plain STARTTLS
 * exchange if the account asks for it, then performs the handshake, checking either a pinned
 * certificate or the chain and name. Sockets are non-blocking: a TLS call that can't finish goes
 * through settle, which waits for the socket until the deadline. Failures up to the handshake are
 * MailErrors for the user; later reads and writes on the MailStream return StreamFailures.
 */
#include "pipelines/mailbox/tls.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/test_routing.hpp"
#include "base/text.hpp"
#include "pipelines/accounts/credentials.hpp"

namespace vantrel {

// Accepts exactly the pinned certificate: the chain, the name and the dates
// are not consulted, so a pinned certificate that has expired still works.
// The handshake's signature is still checked against its key.
struct PinnedVerifier {
  // The pinned certificate in DER form; a match means the same length and the same bytes.
  std::string der;

  bool accepts(X509* leaf) const {
    unsigned char* bytes = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free
    // below, which accepts null. A missing certificate gives -1 and is never accepted.
    const int size = leaf ? i2d_X509(leaf, &bytes) : -1;
    const bool same = size >= 0 && static_cast<std::size_t>(size) == der.size() &&
                      std::memcmp(bytes, der.data(), der.size()) == 0;
    OPENSSL_free(bytes);
    return same;
  }
};

namespace {
namespace mail_tls_detail {

using namespace std::chrono_literals;

MailError mail_error(MailErrorKind kind, std::string message) { return MailError{std::move(message), kind}; }

std::string system_words(int err) { return std::system_category().message(err); }

// The TLS library's words for the last error it queued, or `fallback`.
std::string tls_words(std::string_view fallback) {
  // Takes the newest entry, then empties the queue so that a later SSL_get_error isn't misled by
  // it. The reason is a string the library keeps, so it outlives the clearing.
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? std::string(reason) : std::string(fallback);
}

// Waits until `fd` is ready for `events` or the deadline passes.
std::expected<void, StreamFailure> wait_ready(int fd, short events, MailDeadline deadline) {
  for (;;) {
    // Worked out again on every pass, so an interrupted poll doesn't extend the wait. Rounding up
    // turns 0.4 ms into 1 ms; rounding down would report a timeout before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(StreamFailure{StreamFailure::Kind::timed_out, "timed out"});
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    // An error or hang-up on the socket also counts as ready, and the caller's next socket call
    // finds out what happened.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return std::unexpected(StreamFailure{StreamFailure::Kind::broken, system_words(errno)});
  }
}

// Socket writes that never raise SIGPIPE: the TLS library's own socket
// method writes with write(2), and a server that went away would end the
// program.
int quiet_socket_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  // The retry flag is what makes SSL_get_error answer WANT_WRITE when the socket buffer is full,
  // instead of reporting a failed connection.
  if (n < 0 && BIO_sock_should_retry(-1)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// Built once, on first use, and kept for the life of the program. Everything but the write is
// borrowed from the library's socket method, so BIO_set_fd and reads behave as usual.
const BIO_METHOD* quiet_socket_method() {
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    // The descriptor flag lets SSL_get_fd find this BIO; without it settle would have no socket to
    // wait on.
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "mail socket");
    if (!made) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(made, quiet_socket_write);
    BIO_meth_set_read(made, BIO_meth_get_read(socket));
    BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(made, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket));
    return made;
  }();
  return method;
}

// ---- the TCP connection ----------------------------------------------------

struct Address {
  // Large enough for IPv4 and IPv6 alike; length says how much of it is in use.
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Holds one of three outcomes: addresses, words for a failure, or timed_out with both others
// empty.
struct Lookup {
  std::vector<Address> addresses;
  std::string error;  // when nothing was found
  bool timed_out = false;
};

// Copies the addresses, so the caller can free the resolver's list straight away; this function
// doesn't free it. A lookup that succeeds without a usable entry still gets an error text.
Lookup addresses_of(addrinfo* found) {
  Lookup lookup;
  for (const addrinfo* it = found; it; it = it->ai_next) {
    if (it->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, it->ai_addr, it->ai_addrlen);
    address.length = it->ai_addrlen;
    lookup.addresses.push_back(address);
  }
  if (lookup.addresses.empty()) lookup.error = kMailNoAddress;
  return lookup;
}

// The system resolver has no time limit of its own, so a name is looked up on
// a thread of its own that is left to finish by itself when the deadline
// passes first.
Lookup look_up(const std::string& host, std::uint16_t port, MailDeadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);

  // A numeric address is tried first because it needs no name server: it is answered at once on
  // the calling thread, and a failure here just means the host is a name.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
    Lookup lookup = addresses_of(found);
    freeaddrinfo(found);
    return lookup;
  }

  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    Lookup lookup;
  };
  // Owned jointly with the thread, which may still be running after this function has given up.
  // For the same reason the thread captures copies and not references.
  auto shared = std::make_shared<Shared>();
  hints.ai_flags = 0;
  try {
    std::thread([shared, host, service, hints] {
      addrinfo* result = nullptr;
      const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
      Lookup lookup;
      if (status != 0) {
        // EAI_SYSTEM leaves the real cause in errno, which has to be read on this thread before
        // another call changes it.
        lookup.error = status == EAI_SYSTEM ? system_words(errno) : gai_strerror(status);
      } else {
        lookup = addresses_of(result);
        freeaddrinfo(result);
      }
      // Taken only to publish the result. Holding it during getaddrinfo would keep the waiting
      // side from returning at its deadline.
      std::lock_guard lock(shared->mutex);
      shared->lookup = std::move(lookup);
      shared->done = true;
      shared->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Lookup{{}, e.code().message(), false};
  }
  std::unique_lock lock(shared->mutex);
  // The predicate covers a lookup that finished before the wait began as well as spurious
  // wake-ups.
  if (!shared->done_cv.wait_until(lock, deadline, [&] { return shared->done; })) return Lookup{{}, {}, true};
  return std::move(shared->lookup);
}

// Messages name `shown`, the server as the user gave it.
std::expected<UniqueFd, MailError> open_connection(const std::string& host, std::uint16_t port, const Server& shown,
                                                   MailDeadline deadline) {
  // The deadline covers the lookup and all connection attempts together. Addresses are tried in
  // the resolver's order, and if none works the message carries the words of the last failure.
  const auto no_answer = [&] {
    return mail_error(MailErrorKind::connection_lost, fmt::format(kMailNoAnswer, shown.host, shown.port));
  };
  const auto unreachable = [&](const std::string& words) {
    return mail_error(MailErrorKind::connection_lost, fmt::format(kMailUnreachable, shown.host, shown.port, words));
  };
  Lookup lookup = look_up(host, port, deadline);
  if (lookup.timed_out) return std::unexpected(no_answer());
  if (lookup.addresses.empty()) return std::unexpected(unreachable(lookup.error));

  std::string last_error;
  for (const Address& address : lookup.addresses) {
    UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last_error = system_words(errno);
      continue;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
      if (errno != EINPROGRESS) {
        last_error = system_words(errno);
        continue;
      }
      auto ready = wait_ready(fd.get(), POLLOUT, deadline);
      if (!ready) {
        // Once the deadline has passed there is no time for the remaining addresses either, so
        // this returns instead of trying the next one.
        if (ready.error().kind == StreamFailure::Kind::timed_out) return std::unexpected(no_answer());
        last_error = ready.error().text;
        continue;
      }
      int err = 0;
      socklen_t length = sizeof err;
      // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
      if (err != 0) {
        last_error = system_words(err);
        continue;
      }
    }
    // Sends small commands at once instead of holding them back to be merged. The result is
    // ignored because the connection works without it.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
  return std::unexpected(unreachable(last_error));
}

// ---- the plain exchange before STARTTLS --------------------------------------

struct SmtpReply {
  // Taken from the last line of the reply, while text comes from the first. The inner namespace
  // keeps this type apart from the codec's SmtpReply.
  std::uint16_t code = 0;
  std::string text;  // the first line, code included
};

// Line reader and writer for the few exchanges before encryption. It borrows the descriptor, which
// must stay open while it is used, and may have read past the line it returns; drained tells
// whether anything is left.
class PlainReader {
 public:
  PlainReader(int fd, std::chrono::milliseconds read_limit) : fd_(fd), read_limit_(read_limit) {}

  std::expected<std::string, MailError> read_line() {
    for (;;) {
      // A line ends at CR LF here; a lone LF stays part of the text.
      if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = to_valid_utf8(std::string_view(buffer_).substr(0, end));
        buffer_.erase(0, end + 2);
        return line;
      }
      // Looked at before each read, so the buffer can reach at most 4096 + 1024 bytes before an
      // endless line is refused.
      if (buffer_.size() > 4096) return std::unexpected(mail_error(MailErrorKind::not_secure, kMailOverlongLine));
      char chunk[1024];
      // Each chunk gets a fresh limit, so it bounds the server's silence and not the time for a
      // whole line. Interrupted or empty reads within the chunk keep the same deadline.
      const MailDeadline deadline = mail_deadline_after(read_limit_);
      for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
          buffer_.append(chunk, static_cast<std::size_t>(n));
          break;
        }
        if (n == 0) return std::unexpected(mail_error(MailErrorKind::connection_lost, kMailPlainClosed));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(lost(system_words(errno)));
        if (auto ready = wait_ready(fd_, POLLIN, deadline); !ready) {
          if (ready.error().kind == StreamFailure::Kind::timed_out) {
            return std::unexpected(mail_error(MailErrorKind::connection_lost, kMailPlainSilent));
          }
          return std::unexpected(lost(ready.error().text));
        }
      }
    }
  }

  std::expected<void, MailError> write_all(std::string_view bytes) {
    // Tiny commands into an empty socket buffer: the deadline only guards
    // against a server that never reads.
    const MailDeadline deadline = mail_deadline_after(read_limit_);
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto ready = wait_ready(fd_, POLLOUT, deadline); !ready) return std::unexpected(lost(ready.error().text));
        continue;
      }
      // A result of zero sets no errno, so it gets words of its own.
      return std::unexpected(lost(n == 0 ? "nothing was written" : system_words(errno)));
    }
    return {};
  }

  // Reads until a line whose fourth character isn't a hyphen. "250-first" followed by "250 second"
  // gives code 250 and the text "250-first".
  std::expected<SmtpReply, MailError> read_smtp_reply() {
    SmtpReply reply;
    for (int lines = 1;; ++lines) {
      auto line = read_line();
      if (!line) return std::unexpected(line.error());
      const std::string_view text = *line;
      if (text.size() < 3 || !std::all_of(text.begin(), text.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(
            mail_error(MailErrorKind::other, fmt::format(kMailSmtpOdd, answer_excerpt(text))));
      }
      if (lines == 1) reply.text = *line;
      const bool continues = text.size() >= 4 && text[3] == '-';
      if (!continues) {
        reply.code = static_cast<std::uint16_t>((text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0'));
        return reply;
      }
      // A hundredth line that still announces another one ends the reading, so the server can't
      // keep the exchange going for ever.
      if (lines == 100) return std::unexpected(mail_error(MailErrorKind::other, kMailSmtpEndless));
    }
  }

  // Asked after the last plain reply and before the handshake, when the buffer has to be empty.
  bool drained() const { return buffer_.empty(); }

 private:
  static MailError lost(const std::string& words) {
    return mail_error(MailErrorKind::connection_lost, fmt::format(kMailPlainLost, words));
  }

  int fd_;
  std::chrono::milliseconds read_limit_;
  std::string buffer_;
};

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Reads the greeting, asks for STARTTLS and waits for the tagged answer. Only "F0 OK" lets the
// caller go on to the handshake.
std::expected<void, MailError> imap_starttls(PlainReader& reader) {
  auto greeting = reader.read_line();
  if (!greeting) return std::unexpected(greeting.error());
  const std::string upper = ascii_upper(*greeting);
  // PREAUTH means the session is already logged in, and IMAP allows STARTTLS only before login, so
  // this connection could not be encrypted any more.
  if (upper.starts_with("* PREAUTH")) return std::unexpected(mail_error(MailErrorKind::not_secure, kMailPreauth));
  if (!upper.starts_with("* OK")) {
    return std::unexpected(
        mail_error(MailErrorKind::other, fmt::format(kMailImapNoGreeting, answer_excerpt(*greeting))));
  }
  if (auto sent = reader.write_all("F0 STARTTLS\r\n"); !sent) return sent;
  for (;;) {
    auto line = reader.read_line();
    if (!line) return std::unexpected(line.error());
    const std::string answer = ascii_upper(*line);
    if (answer.starts_with("F0 OK")) return {};
    // Our tag with anything but OK is a refusal, such as "F0 NO" or "F0 BAD". Lines without the
    // tag are untagged data and are skipped.
    if (answer.starts_with("F0 ")) {
      return std::unexpected(
          mail_error(MailErrorKind::not_secure, fmt::format(kMailImapStartTlsRefused, answer_excerpt(*line))));
    }
  }
}

// Greeting, EHLO and STARTTLS strictly in turn, each waiting for its reply before the next command
// goes out. Only a 220 to STARTTLS counts as acceptance.
std::expected<void, MailError> smtp_starttls(PlainReader& reader) {
  auto greeting = reader.read_smtp_reply();
  if (!greeting) return std::unexpected(greeting.error());
  // 421 says the service is unavailable for now, so it is reported as try_later and not as a
  // broken server.
  if (greeting->code == 421) {
    return std::unexpected(
        mail_error(MailErrorKind::try_later, fmt::format(kMailSmtpBusy, answer_excerpt(greeting->text))));
  }
  if (greeting->code != 220) {
    return std::unexpected(
        mail_error(MailErrorKind::other, fmt::format(kMailSmtpNoGreeting, answer_excerpt(greeting->text))));
  }
  // Always the loopback literal: the name of this computer is nobody's business.
  if (auto sent = reader.write_all("EHLO [127.0.0.1]\r\n"); !sent) return sent;
  auto ehlo = reader.read_smtp_reply();
  if (!ehlo) return std::unexpected(ehlo.error());
  // Only the code is used. Extensions named before encryption could have been altered on the way,
  // so they are not passed on.
  if (ehlo->code != 250) {
    return std::unexpected(
        mail_error(MailErrorKind::other, fmt::format(kMailSmtpEhloRefused, answer_excerpt(ehlo->text))));
  }
  // Asked for whether or not the server announced it: a server that hides it
  // gets no chance to keep the connection plain.
  if (auto sent = reader.write_all("STARTTLS\r\n"); !sent) return sent;
  auto accepted = reader.read_smtp_reply();
  if (!accepted) return std::unexpected(accepted.error());
  if (accepted->code != 220) {
    return std::unexpected(mail_error(MailErrorKind::not_secure,
                                      fmt::format(kMailSmtpStartTlsRefused, answer_excerpt(accepted->text))));
  }
  return {};
}

// ---- the TLS handshake ------------------------------------------------------

enum class NameKind { dns, ipv4, ipv6 };

// Letters, digits, hyphens and underscores in labels of 1 to 63 characters,
// 253 in all, an optional final dot; a last label of digits only would read
// as a number, not a name.
bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    // Reached by a name with two final dots, such as "mail..": the first was taken off at the top
    // and the second leaves nothing behind it.
    if (name.empty()) return false;
  }
  // This turns away dotted IPv4 literals, whose last label is all digits, so server_name_kind goes
  // on to try them as addresses.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The kind decides how the certificate is matched and whether the name is sent to the server. An
// empty result means the host is neither a valid name nor an address.
std::optional<NameKind> server_name_kind(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  if (is_dns_name(host)) return NameKind::dns;
  if (inet_pton(AF_INET, host.c_str(), buffer) == 1) return NameKind::ipv4;
  if (inet_pton(AF_INET6, host.c_str(), buffer) == 1) return NameKind::ipv6;
  return std::nullopt;
}

// Called by the library while it checks the chain. The first parameter, its own verdict so far, is
// ignored, and the server's own certificate is compared with the pin that connect_mail_server
// attached to the SSL object. Without an attached verifier the answer is no.
int pinned_verify(int, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* verifier = ssl ? static_cast<const PinnedVerifier*>(SSL_get_app_data(ssl)) : nullptr;
  if (verifier && verifier->accepts(X509_STORE_CTX_get0_cert(store))) {
    // Overridden, so no complaint about the chain is left behind as the result.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  // certificate_reason recognizes this code and says that the certificate isn't the pinned one.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// Adds the certificates in the PEM text to a store that nothing else has filled, so they become
// the only trust anchors. Text without a usable certificate returns false and the connection isn't
// attempted.
bool trust_only(SSL_CTX* ctx, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return false;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store, cert) == 1;
    // The store holds a reference of its own, so ours is released whether or not the certificate
    // was added.
    X509_free(cert);
  }
  // Reaching the end of the text queues an error of its own, which would otherwise be taken for
  // the cause of a later failure.
  ERR_clear_error();
  return added > 0;
}

// TLS 1.2 and 1.3 with forward secrecy and authenticated encryption only.
std::expected<CtxPtr, MailError> tls_configuration(bool pinned, const std::optional<TestRoute>& route) {
  const auto failed = [] {
    return std::unexpected(mail_error(MailErrorKind::connection_lost,
                                      fmt::format(kMailTlsConfigFailed, tls_words("no usable cipher suite"))));
  };
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return failed();
  SSL_CTX* c = ctx.get();
  // TLS 1.3 suites and those of TLS 1.2 are set through separate calls. The chain stops at the
  // first setting the library refuses, and a partly configured context is not used.
  const bool ok =
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 && SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
      SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") == 1 &&
      SSL_CTX_set_cipher_list(c,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") == 1;
  if (!ok) return failed();
  // No renegotiation: the pin is only ever checked on the first handshake.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (pinned) {
    // No trust anchors are loaded in this mode, since the callback's answer replaces the chain
    // check.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, pinned_verify);
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // A test route with certificates of its own replaces the system's trust store instead of
    // adding to it.
    const bool trusted = route && !route->ca_pem.empty() ? trust_only(c, route->ca_pem)
                                                         : SSL_CTX_set_default_verify_paths(c) == 1;
    if (!trusted) return failed();
  }
  return ctx;
}

// Turns the library's result into words for the user. The various ways of not reaching a known
// issuer, self-signed certificates among them, share one sentence; codes without a case get the
// library's own text.
std::string certificate_reason(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return kMailCertificateExpired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return kMailCertificateOtherName;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return kMailCertificateUnknownIssuer;
    case X509_V_ERR_APPLICATION_VERIFICATION:
      return kMailCertificateNotPinned;
    default:
      return X509_verify_cert_error_string(result);
  }
}

// done means the call finished, again that the socket is ready and the same call must be repeated,
// ended that the server closed the connection.
enum class Step { done, again, ended };

// Where one call of the TLS library on the non-blocking socket left things;
// waits for the socket when the library needs it.
std::expected<Step, StreamFailure> settle(SSL* ssl, int result, MailDeadline deadline) {
  if (result > 0) return Step::done;
  // Saved first, because the calls that follow may change errno.
  const int saved = errno;
  const int err = SSL_get_error(ssl, result);
  const auto broken = [](std::string text) {
    return std::unexpected(StreamFailure{StreamFailure::Kind::broken, std::move(text)});
  };
  switch (err) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: {
      // The library chooses the direction, not the caller: a write may have to wait for incoming
      // data, and a read for room to send.
      auto ready = wait_ready(SSL_get_fd(ssl), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
      return Step::again;
    }
    case SSL_ERROR_ZERO_RETURN:
      return Step::ended;
    case SSL_ERROR_SYSCALL:
      // A queued library error is more precise than errno, so it is used when there is one.
      if (ERR_peek_error() != 0) return broken(tls_words("the TLS library failed"));
      // No error at all: the server closed without a close notification.
      if (saved == 0) return Step::ended;
      return broken(system_words(saved));
    default:
      // Newer versions of the library report a missing close notification as this error instead of
      // as a system error. Both count as the end of the stream, so a reader has to notice a
      // cut-off answer by its own framing.
      if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return Step::ended;
      }
      return broken(tls_words("the TLS library failed"));
  }
}

// Clears both error sources before a call of the TLS library.
void clear_errors() {
  // settle depends on both: a stale queue entry would make SSL_get_error report a failure that
  // isn't one, and a stale errno would make an ended connection look broken.
  ERR_clear_error();
  errno = 0;
}

constexpr char kClosedWords[] = "the connection was closed";

}  // namespace mail_tls_detail
}  // namespace

using namespace mail_tls_detail;

// What one encrypted connection owns. The destructor body frees the SSL object before the members
// go, so the verifier and the descriptor outlive it. Copying is disabled because two copies would
// free the same SSL object.
struct MailStream::Parts {
  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() { SSL_free(ssl); }

  UniqueFd fd;
  SSL* ssl = nullptr;
  std::unique_ptr<PinnedVerifier> verifier;  // read by the verify callback during the handshake
};

MailStream::MailStream(std::unique_ptr<Parts> parts, bool upgraded) : parts_(std::move(parts)), upgraded_(upgraded) {}
// A moved-from stream has no parts: shutdown then does nothing, but reading or writing would
// dereference null.
MailStream::MailStream(MailStream&&) noexcept = default;
MailStream& MailStream::operator=(MailStream&&) noexcept = default;
// Frees the connection without a close notification; shutdown has to be called first for the
// server to get one.
MailStream::~MailStream() = default;

// Returns as soon as some bytes are there. Zero stands for the end of the stream, with or without
// a close notification, and SmtpCodec reports it as closed.
std::expected<std::size_t, StreamFailure> MailStream::read_some(std::span<char> buffer, MailDeadline deadline) {
  SSL* ssl = parts_->ssl;
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT32_MAX));
  for (;;) {
    clear_errors();
    const int n = SSL_read(ssl, buffer.data(), size);
    auto step = settle(ssl, n, deadline);
    if (!step) return std::unexpected(step.error());
    if (*step == Step::done) return static_cast<std::size_t>(n);
    if (*step == Step::ended) return 0;
  }
}

std::expected<void, StreamFailure> MailStream::write_all(std::string_view bytes, MailDeadline deadline) {
  SSL* ssl = parts_->ssl;
  while (!bytes.empty()) {
    clear_errors();
    // SSL_write takes an int, so long text goes out in pieces of at most 1 MiB. After a wait the
    // library demands the same pointer and length again, which holds because bytes moves on only
    // when a piece is done.
    const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    auto step = settle(ssl, n, deadline);
    if (!step) return std::unexpected(step.error());
    // Reading treats the end as normal, but here part of the text is still unsent, so it is a
    // failure.
    if (*step == Step::ended) return std::unexpected(StreamFailure{StreamFailure::Kind::broken, kClosedWords});
    if (*step == Step::done) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void MailStream::shutdown(MailDeadline deadline) {
  if (!parts_) return;
  SSL* ssl = parts_->ssl;
  // Our close notification goes out; the server's is not awaited.
  for (int tries = 0; tries < 4; ++tries) {
    clear_errors();
    const int n = SSL_shutdown(ssl);
    // Zero means our notification is out and the server's hasn't come, one that both are done;
    // either is enough.
    if (n >= 0) break;
    auto step = settle(ssl, n, deadline);
    // Gives up on a timeout, an error or an ended connection. The socket is shut down below in any
    // case.
    if (!step || *step != Step::again) break;
  }
  ERR_clear_error();
  ::shutdown(parts_->fd.get(), SHUT_RDWR);
}

// Each stage returns its own MailError, and nothing is handed out until the handshake has verified
// the server. The connect and the handshake have separate limits, so a slow lookup doesn't shorten
// the handshake.
std::expected<MailStream, MailError> connect_mail_server(const Server& server, MailProtocol protocol,
                                                         std::optional<std::string_view> pinned,
                                                         const MailConnectLimits& limits) {
  std::optional<TestRoute> route;
  // A test route changes just where the socket connects. Messages, Server Name Indication and the
  // certificate check keep using the server's own name.
  if (test_route) route = test_route(ascii_lower(server.host), server.port);

  // Comes before the network so that a configuration the library refuses is reported without
  // contacting the server.
  auto ctx = tls_configuration(pinned.has_value(), route);
  if (!ctx) return std::unexpected(ctx.error());

  const MailDeadline connect_deadline = mail_deadline_after(limits.connect);
  auto fd = route ? open_connection(route->loopback_address, route->loopback_port, server, connect_deadline)
                  : open_connection(server.host, server.port, server, connect_deadline);
  if (!fd) return std::unexpected(fd.error());

  const bool upgraded = server.security == MailSecurity::start_tls;
  // Without start_tls the handshake is the first thing on the wire and no plain text is exchanged.
  if (upgraded) {
    PlainReader reader(fd->get(), limits.plain_read);
    auto accepted = protocol == MailProtocol::imap ? imap_starttls(reader) : smtp_starttls(reader);
    if (!accepted) return std::unexpected(accepted.error());
    // Anything already here came before encryption and would be read as if
    // it came after: a man in the middle's classic.
    if (!reader.drained()) return std::unexpected(mail_error(MailErrorKind::not_secure, kMailInjection));
  }

  std::string name = server.host;
  const auto kind = server_name_kind(name);
  if (!kind) return std::unexpected(mail_error(MailErrorKind::other, kMailBadServerName));
  // Certificates and Server Name Indication carry names without the final dot, so "mail.example."
  // is looked up as given but checked as "mail.example".
  if (name.ends_with('.')) name.pop_back();

  auto parts = std::make_unique<MailStream::Parts>();
  parts->fd = std::move(*fd);
  // The SSL object takes its own reference to the context, so ctx may go away when this function
  // returns.
  parts->ssl = SSL_new(ctx->get());
  SSL* ssl = parts->ssl;
  BIO* bio = ssl ? BIO_new(quiet_socket_method()) : nullptr;
  // Covers a failure of SSL_new as well, since bio is null then too.
  if (!bio) {
    return std::unexpected(
        mail_error(MailErrorKind::connection_lost, fmt::format(kMailTlsConfigFailed, tls_words("out of memory"))));
  }
  // BIO_NOCLOSE leaves closing to parts->fd; otherwise the descriptor would be closed twice.
  BIO_set_fd(bio, parts->fd.get(), BIO_NOCLOSE);
  // Passes the BIO to the SSL object, which frees it from here on. One BIO serves both directions.
  SSL_set_bio(ssl, bio, bio);
  if (pinned) {
    parts->verifier = std::make_unique<PinnedVerifier>(PinnedVerifier{std::string(*pinned)});
    // The SSL object keeps a bare pointer. The verifier lives on the heap inside parts, so its
    // address stays the same when parts is moved into the stream.
    SSL_set_app_data(ssl, parts->verifier.get());
  } else {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // "*.example" may still match a host, but a pattern with a star inside a label, such as
    // "m*.example", may not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Makes the name part of chain verification, so a valid certificate for another host fails the
    // handshake. Addresses are compared with the certificate's address entries, not its names.
    const bool named = *kind == NameKind::dns ? X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1
                                              : X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    if (!named) return std::unexpected(mail_error(MailErrorKind::other, kMailBadServerName));
  }
  // Server Name Indication carries DNS names only.
  if (*kind == NameKind::dns && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return std::unexpected(mail_error(MailErrorKind::other, kMailBadServerName));
  }

  const MailDeadline handshake_deadline = mail_deadline_after(limits.handshake);
  for (;;) {
    clear_errors();
    const int n = SSL_connect(ssl);
    auto step = settle(ssl, n, handshake_deadline);
    if (step && *step == Step::done) break;
    if (step && *step == Step::again) continue;
    // Tested before the verify result, so a slow server is reported as slow and not as a
    // certificate problem.
    if (!step && step.error().kind == StreamFailure::Kind::timed_out) {
      return std::unexpected(mail_error(MailErrorKind::connection_lost, kMailHandshakeSlow));
    }
    // A rejected certificate shows up as a general handshake failure; the verify result holds the
    // actual reason.
    if (const long result = SSL_get_verify_result(ssl); result != X509_V_OK) {
      return std::unexpected(mail_error(MailErrorKind::certificate_problem,
                                        fmt::format(kMailCertificateUntrusted, certificate_reason(result))));
    }
    const std::string words = step ? kClosedWords : step.error().text;
    return std::unexpected(mail_error(MailErrorKind::connection_lost, fmt::format(kMailTlsConfigFailed, words)));
  }
  return MailStream(std::move(parts), upgraded);
}

// Hands out prefix before anything from the inner transport. An SMTP server sends no second
// greeting after STARTTLS, while SmtpCodec::greet waits for one; a prefix holding a 220 line
// satisfies it.
Greeted::Greeted(std::string_view prefix, std::unique_ptr<MailTransport> inner)
    : prefix_(prefix), inner_(std::move(inner)) {}

std::expected<std::size_t, StreamFailure> Greeted::read_some(std::span<char> buffer, MailDeadline deadline) {
  if (sent_ < prefix_.size()) {
    // One read never mixes prefix and network bytes: a prefix of 10 bytes read into a buffer of 4
    // gives 4, 4 and 2, and the next read goes to the inner transport.
    const std::size_t n = std::min(buffer.size(), prefix_.size() - sent_);
    std::memcpy(buffer.data(), prefix_.data() + sent_, n);
    sent_ += n;
    return n;
  }
  return inner_->read_some(buffer, deadline);
}

// Goes straight through, even while part of the prefix is still unread.
std::expected<void, StreamFailure> Greeted::write_all(std::string_view bytes, MailDeadline deadline) {
  return inner_->write_all(bytes, deadline);
}

void Greeted::shutdown(MailDeadline deadline) { inner_->shutdown(deadline); }

}  // namespace vantrel
