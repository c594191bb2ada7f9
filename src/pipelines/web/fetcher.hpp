// The one way pipeline code and site discovery reach an arbitrary web
// address. It asks robots.txt first, paces requests to one host, follows
// redirects itself so every hop is checked again, keeps this computer and
// the local network out of reach when asked, adds a saved web credential only
// where it belongs, keeps at most max_bytes of the body, and reports every
// failure as a sentence with a kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "pipelines/auth/web_credentials.hpp"
#include "pipelines/kinds/answer_channel.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/web_types.hpp"
#include "pipelines/web/robots.hpp"

namespace vantrel {

class Clock;

// {} stand, in order, for what each names; addresses are quoted without
// user, query or fragment.
inline constexpr char kFetchNotAWebAddress[] = "\"{}\" isn't a web address.";
inline constexpr char kFetchOnlyHttp[] = "Only http and https addresses can be fetched, not {}.";
inline constexpr char kFetchLocalHost[] = "{} is on this computer or the local network, which discovery doesn't reach.";
inline constexpr char kFetchLocalhost[] = "localhost is this computer, which discovery doesn't reach.";
inline constexpr char kFetchBadMethod[] = "{} isn't an HTTP method.";
inline constexpr char kFetchUnsendableHeader[] = "The header {} holds a character that can't be sent.";
inline constexpr char kFetchRobots[] = "{}'s robots.txt asks automated tools like Vantrel not to fetch {}.";
inline constexpr char kFetchRobotsUnreadable[] =
    "{}'s robots.txt couldn't be read, so Vantrel didn't fetch {}, as the robots.txt standard asks.";
inline constexpr char kCredentialsNotReady[] = "Web credentials aren't ready yet.";
inline constexpr char kCredentialWrongOrigin[] = "The credential \"{}\" is only for {}; this request goes to {}.";
inline constexpr char kFetchTooSlow[] = "{} took too long to answer.";
inline constexpr char kFetchUnreachable[] = "{} couldn't be reached.";
inline constexpr char kFetchNoProperAnswer[] = "{} didn't answer properly.";
inline constexpr char kFetchBrokenRedirect[] = "The site redirected to a broken address.";
inline constexpr char kFetchTooManyRedirects[] = "{} redirected more than 5 times.";

inline constexpr char kWebFetchPoolName[] = "web-fetch";

// Given a credential id: the credential with its secret, or the sentence.
using CredentialLookup = std::function<std::expected<WebCredentialWithSecret, std::string>(std::string_view id)>;

struct WebFetcherSettings {
  // The least time between the end of one polite request to a host and the
  // start of the next.
  std::chrono::milliseconds host_delay{1000};
  std::size_t workers = 4;
};

class WebFetcher {
 public:
  // `client` for ordinary fetches, `public_client` (guarded, no proxy) for
  // public-only ones. `clock` times the pacing and robots.txt expiry.
  WebFetcher(Clock& clock, HttpClient client, HttpClient public_client, WebFetcherSettings settings = {});
  // Fetches still waiting end without an answer; those sending are stopped.
  ~WebFetcher();
  WebFetcher(const WebFetcher&) = delete;
  WebFetcher& operator=(const WebFetcher&) = delete;

  // Set once, after the pipelines store has opened; a second call is ignored.
  bool set_credential_lookup(CredentialLookup lookup);
  // The unexpired robots.txt answer for an origin, as fetched with or without public_only.
  std::optional<RobotsRules> cached_robots(std::string_view origin, bool public_only) const;

  struct Core;

 private:
  friend void web_fetch(WebRequest, const std::shared_ptr<WebFetcher>&, std::move_only_function<void(WebFetchResult)>);
  friend void robots_rules(const std::shared_ptr<WebFetcher>&, const nodes::ParsedUrl&, bool,
                           std::move_only_function<void(RobotsRules)>);
  std::shared_ptr<Core> core_;
};

// The program's fetcher: `http_client` without guard, and a guarded client that never uses a proxy.
std::shared_ptr<WebFetcher> make_web_fetcher(Clock& clock, WebFetcherSettings settings = {});

// Requests run on the fetcher's own pool; `done` is called once, on one of
// its threads (or at once, on this one, for a request refused before any
// wait), or dropped uncalled when the fetcher goes away first.
void web_fetch(WebRequest request, const std::shared_ptr<WebFetcher>& fetcher,
               std::move_only_function<void(WebFetchResult)> done);
// The same, answering on a channel the caller waits on.
void web_fetch_task(WebRequest request, const std::shared_ptr<WebFetcher>& fetcher,
                    AnswerSender<WebFetchResult> reply);
// What start-up binds into the run host's web-fetch slot (HostSlots::web_fetcher).
std::function<void(WebRequest, AnswerSender<WebFetchResult>)> web_fetch_sender(std::shared_ptr<WebFetcher> fetcher);
// Blocks the calling thread until the answer (for callers outside the pool).
WebFetchResult web_fetch_and_wait(WebRequest request, const std::shared_ptr<WebFetcher>& fetcher);

// The robots.txt answer for the url's origin; never fails (Unreachable instead).
void robots_rules(const std::shared_ptr<WebFetcher>& fetcher, const nodes::ParsedUrl& url, bool public_only,
                  std::move_only_function<void(RobotsRules)> done);

// The per-hop address check: http or https, and with public_only neither a
// local IP literal nor localhost.
std::expected<void, WebFetchError> check_fetch_address(const nodes::ParsedUrl& url, bool public_only);

// "scheme://host[:port]/path" of what the user typed, for sentences: no user, query or fragment.
std::string quoted_address(std::string_view text);

}  // namespace vantrel
