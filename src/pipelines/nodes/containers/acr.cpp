// Azure Container Registry through the registry's own data-plane API; the
// account road trades the Microsoft sign-in for a registry token on the way.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "pipelines/auth/account_requests.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/nodes/azure/azure.hpp"
#include "pipelines/nodes/cloud/setting_checks.hpp"
#include "pipelines/nodes/containers/containers.hpp"

namespace vantrel::nodes {
namespace {

// The manifest request spells this number out again as its "n" parameter, so change both together.
constexpr std::size_t kAcrPageSize = 100;
constexpr char kAcrAzurePortal[] = "https://portal.azure.com/";

// The setting holds the tenant before its first slash: "t1/s9" gives "t1". Without a slash the
// result is empty, and the listing then sends no tenant header.
std::string acr_tenant_of(const Json& settings) {
  const std::string subscription = member_text(settings, "subscription");
  const auto slash = subscription.find('/');
  return slash == std::string::npos ? std::string() : subscription.substr(0, slash);
}

// Each piece is encoded on its own and the slashes are put back between them, so a repository such
// as team/api keeps its path shape in the URL.
std::string acr_joined_segments(std::string_view text) {
  std::string out;
  for (const auto& piece : encode_path_segments(text)) out += (out.empty() ? "" : "/") + piece;
  return out;
}

}  // namespace

const RegistrySource kAcrSource{"acr", "Azure Container Registry", acr_list_images, acr_image_name};

std::vector<std::string> acr_settings_problems(const Json& settings) {
  auto problems = choose_setting_problems(
      settings, {{"subscription", "a subscription"}, {"registry", "a registry"}, {"repository", "a repository"}});
  // The registry is only examined once all three choices are there, so a blank one gives a single
  // message and not two.
  if (!problems.empty()) return problems;
  if (!acr_registry_id(member_text(settings, "registry"))) return {"Choose the registry again"};
  return {};
}

// Derives the registry's login server from its Azure resource id: an id ending in
// "/registries/MyShop1/" gives "myshop1" followed by the login domain. None means the id is not a
// registry's or its name can't be used.
std::optional<std::string> acr_registry_id(std::string_view resource_id) {
  if (!is_azure_resource_id(resource_id)) return std::nullopt;
  // Azure resource ids ignore case, so the provider part is compared in lower case.
  if (ascii_lower(resource_id).find("/providers/microsoft.containerregistry/registries/") == std::string::npos) {
    return std::nullopt;
  }
  while (resource_id.ends_with('/')) resource_id.remove_suffix(1);
  const std::string name = ascii_lower(resource_id.substr(resource_id.rfind('/') + 1));
  // The name becomes the host of the request URL. Allowing only 5 to 50 letters and digits keeps
  // out dots, ports and other characters that would change which host is called.
  if (name.size() < 5 || name.size() > 50) return std::nullopt;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return name + kAcrLoginDomain;
}

// Empty when the registry id doesn't read. The repository is joined as it stands, without the
// check that the listing makes.
std::string acr_image_name(const Json& settings) {
  auto server = acr_registry_id(member_text(settings, "registry"));
  if (!server) return {};
  return *server + "/" + member_text(settings, "repository");
}

// Serves both listing roads, since a tag's attributes and a manifest entry are read by the same
// member names. Members that are missing or of the wrong type leave their part of the image unset.
RegistryImage acr_image_from_attributes(const Json& attributes, std::string digest, std::vector<std::string> tags,
                                        std::string link, std::string reference) {
  RegistryImage image;
  if (const Json* size = find_member(attributes, "imageSize")) image.size = json_u64(*size);
  image.digest = std::move(digest);
  image.tags = std::move(tags);
  if (const Json* architecture = find_member(attributes, "architecture");
      architecture && architecture->is_string() && !architecture->get_ref<const std::string&>().empty()) {
    const Json* os = find_member(attributes, "os");
    // An architecture without an "os" counts as Linux, so "arm64" alone gives "linux/arm64".
    // Without an architecture no platform is listed at all.
    image.platforms.push_back((os && os->is_string() ? os->get<std::string>() : std::string("linux")) + "/" +
                              architecture->get<std::string>());
  }
  image.link = std::move(link);
  image.reference = std::move(reference);
  // The creation time only stands in when the update time is missing or not text.
  if (const Json* updated = find_member(attributes, "lastUpdateTime"); updated && updated->is_string()) {
    image.pushed_at = updated->get<std::string>();
  } else if (const Json* created = find_member(attributes, "createdTime"); created && created->is_string()) {
    image.pushed_at = created->get<std::string>();
  }
  return image;
}

std::vector<RegistryImage> acr_manifest_images(const Json& manifests, const std::string& link,
                                               const std::string& reference) {
  std::vector<RegistryImage> images;
  if (!manifests.is_array()) return images;
  // Counts the entries looked at, not the images kept: 100 entries of which 30 have no tags give
  // at most 70 images.
  std::size_t counted = 0;
  for (const Json& entry : manifests) {
    // One page was asked for; a longer answer counts no further.
    if (counted++ == kAcrPageSize) break;
    const Json* digest = find_member(entry, "digest");
    if (!digest || !digest->is_string()) continue;
    std::vector<std::string> tags;
    if (const Json* listed = find_member(entry, "tags"); listed && listed->is_array()) {
      for (const Json& tag : *listed) {
        if (tag.is_string()) tags.push_back(tag.get<std::string>());
      }
    }
    // Tested after non-text tags were dropped, so a manifest whose tags are all unreadable is left
    // out like an untagged one.
    if (tags.empty()) continue;
    images.push_back(acr_image_from_attributes(entry, digest->get<std::string>(), std::move(tags), link, reference));
  }
  return images;
}

// Checks the account, registry and repository before anything is sent, then takes one of two
// roads. With a hint it asks for each named tag in turn, and a hint without tags sends nothing.
// Otherwise it reads a single page of manifests.
std::expected<std::vector<RegistryImage>, HttpError> acr_list_images(PipelineHost& host,
                                                                     const std::optional<std::string>& account,
                                                                     const Json& settings, const TagHint& hint,
                                                                     Json&) {
  if (!account || account->empty()) return std::unexpected(registry_no_account(kAcrNoAccount));
  const std::string tenant = acr_tenant_of(settings);
  const std::string registry = member_text(settings, "registry");
  const auto server = acr_registry_id(registry);
  if (!server) return std::unexpected(http_problem(400, "Choose the registry again."));
  const std::string repository = member_text(settings, "repository");
  if (!is_image_repository(repository)) return std::unexpected(http_problem(400, "Choose the repository again."));

  const std::string base = fmt::format("https://{}/acr/v1/{}", *server, acr_joined_segments(repository));
  // An id may end in slashes, which the server lookup also accepts. Left on, they would double the
  // slash before "repository" in the link.
  std::string resource = registry;
  while (resource.ends_with('/')) resource.pop_back();
  const std::string link = fmt::format("{}#@{}/resource{}/repository", kAcrAzurePortal, tenant, resource);
  const std::string reference = *server + "/" + repository;
  // One deadline spans the whole listing and is tested before each request, so a long hint can
  // stop between two tags. The images gathered by then are dropped and the caller gets the error.
  const RegistryDeadline deadline(host.host_clock());
  auto get = [&](std::string url, TextPairs query) -> std::expected<Json, HttpError> {
    if (deadline.passed()) return std::unexpected(RegistryDeadline::failure("https://" + *server));
    HttpRequest request;
    request.url = std::move(url);
    request.query = std::move(query);
    if (!tenant.empty()) request.headers.emplace_back("x-vantrel-tenant", tenant);
    return request_json(host, *account, std::move(request));
  };

  if (hint) {
    std::vector<std::pair<std::string, RegistryImage>> pairs;
    for (const auto& tag : *hint) {
      auto answer = get(base + "/_tags/" + percent_encode(tag), {});
      if (!answer) {
        // A hinted tag that no longer exists is simply skipped. Any other failure ends the
        // listing, so a partial answer never passes for a full one.
        if (answer.error().status == 404) continue;
        return std::unexpected(std::move(answer.error()));
      }
      const Json* attributes = find_member(*answer, "tag");
      if (!attributes || !attributes->is_object()) continue;
      const Json* digest = find_member(*attributes, "digest");
      if (!digest || !digest->is_string()) continue;
      // The image's own tag list stays empty and the tag travels beside it, so that the merge by
      // digest can bring several tags of one image together.
      pairs.emplace_back(tag, acr_image_from_attributes(*attributes, digest->get<std::string>(), {}, link, reference));
    }
    return merge_images_by_digest(std::move(pairs));
  }
  // Newest first matters because no second page is fetched: whatever falls beyond these 100
  // manifests is not seen.
  auto answer = get(base + "/_manifests", {{"orderby", "timedesc"}, {"n", "100"}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  const Json* manifests = find_member(*answer, "manifests");
  // An answer without "manifests" becomes a null value, which isn't an array and so gives an empty
  // list, not an error.
  return acr_manifest_images(manifests ? *manifests : Json(), link, reference);
}

}  // namespace vantrel::nodes
