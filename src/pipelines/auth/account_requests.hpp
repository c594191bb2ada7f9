// The one road on which an account's credential meets a node's request: the
// address is checked against the account's service, the token renewed when
// due, the credential put where the service wants it, and the answer turned
// into a response, one resend after a refused credential, or a sentence.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/accounts/catalogue.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/requests.hpp"

namespace vantrel {

class AccountService;
struct Account;

// Answers up to this size are read; a followed OneDrive download may be larger.
inline constexpr std::size_t kMaxAccountAnswerBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{256} << 20;

HttpAnswer send_account_request(const nodes::HttpRequest& request, const AccountService& service,
                                std::string_view account_id, std::uint64_t now_ms);

// Runs the request on the service's own threads and answers through `answer`;
// a task dropped unrun closes the channel, which the host reads as shutdown.
void account_request_task(std::shared_ptr<AccountService> service, std::string account_id,
                          nodes::HttpRequest request, AnswerSender<HttpAnswer> answer);

// What fills the host's request-sender slot.
RequestSender account_request_sender(std::shared_ptr<AccountService> service);

// A boundary none of the parts' data holds: drawn again until it is so.
std::string multipart_boundary(const std::vector<nodes::MultipartPart>& parts,
                               const std::function<std::string()>& draw);

struct MultipartEncoding {
  std::string bytes;
  std::string content_type;  // with the boundary
};
// The parts as multipart/form-data under such a boundary ("vantrel-" and a
// draw); quotes, CR and LF in names become "_".
MultipartEncoding encode_multipart(const std::vector<nodes::MultipartPart>& parts,
                                   const std::function<std::string()>& draw);

// A Google Cloud region name ("europe-west1").
bool is_gcp_region(std::string_view text);
// A Cloud Run revision address, which a Google account may GET although it is
// outside Google's API bases.
bool is_cloud_run_revision_url(std::string_view address);

// The registry host of an Azure Container Registry data-plane address.
std::optional<std::string> acr_api_host(std::string_view address);
// A read from a registry with the account's Microsoft sign-in, exchanged for
// registry tokens on the way; one more round of tokens after a 401.
HttpAnswer acr_request(const AccountService& service, const Account& account, std::string_view registry,
                       const nodes::HttpRequest& request, std::uint64_t now_ms);

// A container repository path ("team/app").
bool is_image_repository(std::string_view text);
// The first entry of a registry's JSON "errors" list, as text.
std::optional<std::string> registry_error_text(const Json& body);
// "%xx" groups decoded; anything else kept; the result made valid UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace vantrel
