/*
 * Turns a change of running revision into the JSON event a deploy trigger emits, and holds the
 * image-name parsing and filtering that this needs. deploy_event picks one container with
 * deploy_image_matches, pairs it with its predecessor, and builds both the sentence and the fields
 * from that pair. parse_image_ref sits underneath the matching, the display text and the digest
 * lookup, so a change to how it splits a reference reaches all three. The functions keep no state
 * between calls.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "pipelines/kinds/file_helpers.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/deploy/deploy.hpp"
#include "pipelines/nodes/deploy/source_helpers.hpp"

namespace vantrel::nodes {
namespace {

// A missing key, a value that isn't a string and a blank string all come back empty, so callers
// have a single "not set" case to handle.
std::string deploy_trimmed_setting(const Json& settings, std::string_view key) {
  const Json* value = find_member(settings, key);
  if (!value || !value->is_string()) return {};
  return std::string(trim_unicode_space(value->get_ref<const std::string&>()));
}

// The names an image is known by: as written, without its registry host, and
// without Docker Hub's "library/" for official images.
std::vector<std::string> image_repository_names(const std::string& repository) {
  // The full name stays first and shorter ones are added behind it: "docker.io/library/nginx"
  // gives itself, then "library/nginx", then "nginx".
  std::vector<std::string> names{repository};
  const auto slash = repository.find('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string_view host = std::string_view(repository).substr(0, slash);
    // The first part counts as a host only with a dot, a colon or the name localhost. In
    // "acme/api" it is a namespace, so nothing is cut off.
    if (host.find('.') != std::string_view::npos || host.find(':') != std::string_view::npos || host == "localhost") {
      names.push_back(repository.substr(slash + 1));
    }
  }
  // Looks at the last name added, so it works whether or not a host was removed above; 8 is the
  // length of "library/".
  if (names.back().starts_with("library/")) names.push_back(names.back().substr(8));
  return names;
}

// The digest reported for the container wins; one written after "@" in the image text is the
// fallback.
std::optional<std::string> container_digest(const Ctr& container) {
  if (container.digest) return container.digest;
  return parse_image_ref(container.image).digest;
}

Json deploy_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

std::string_view outcome_text(DeployOutcome outcome) {
  switch (outcome) {
    case DeployOutcome::deployed: return "deployed";
    case DeployOutcome::partial: return "partial";
    case DeployOutcome::failed: return "failed";
    case DeployOutcome::rolledBack: return "rolledBack";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "deployed";
}

// Splits "localhost:5000/acme/api:v2@sha256:ab" into repository "localhost:5000/acme/api", tag
// "v2" and digest "sha256:ab". The digest has to come off first, because its own ":" would
// otherwise be taken for the start of a tag. Tag and digest stay unset when their separator is
// absent.
ImageRef parse_image_ref(std::string_view text) {
  text = trim_unicode_space(text);
  ImageRef ref;
  std::string_view name = text;
  if (const auto at = text.find('@'); at != std::string_view::npos) {
    ref.digest = std::string(text.substr(at + 1));
    name = text.substr(0, at);
  }
  const auto slash = name.rfind('/');
  const std::size_t last_start = slash == std::string_view::npos ? 0 : slash + 1;
  const auto colon = name.rfind(':');
  // A ":" before the last "/" is a registry port, never a tag.
  if (colon != std::string_view::npos && colon >= last_start) {
    ref.repository = std::string(name.substr(0, colon));
    ref.tag = std::string(name.substr(colon + 1));
  } else {
    ref.repository = std::string(name);
  }
  return ref;
}

// short_digest is the container watcher's: one definition for both.

std::string image_display_text(const Ctr& container) {
  // With a tag and a digest, "acme/api:v2" reads as "api:v2" followed by the short digest in
  // brackets; with neither, just "api".
  const ImageRef ref = parse_image_ref(container.image);
  const std::string name = after_last_slash(ref.repository);
  if (!ref.tag && !container.digest) return name;
  if (!ref.tag) return fmt::format("{}@{}", name, short_digest(*container.digest));
  if (!container.digest) return fmt::format("{}:{}", name, *ref.tag);
  return fmt::format("{}:{} ({})", name, *ref.tag, short_digest(*container.digest));
}

// Both filters must pass, and an empty one lets everything through. The repository patterns need
// to match just one of the image's names, so "nginx" also finds "docker.io/library/nginx".
bool deploy_image_matches(const Json& settings, std::string_view image) {
  const ImageRef ref = parse_image_ref(image);
  const std::string repository = deploy_trimmed_setting(settings, "repository");
  if (!repository.empty()) {
    bool any = false;
    for (const auto& name : image_repository_names(ref.repository)) any = any || matches_name_patterns(repository, name);
    if (!any) return false;
  }
  const std::string tags = deploy_trimmed_setting(settings, "tags");
  if (tags.empty()) return true;
  // An untagged image can't satisfy a tag filter, whatever the pattern.
  return ref.tag && matches_name_patterns(tags, *ref.tag);
}

Json deploy_event(const DeploySource& source, const Json& settings, const DeployChange& change) {
  const Rev& rev = change.revision;
  const Ctr* chosen = nullptr;
  for (const auto& c : rev.containers) {
    if (deploy_image_matches(settings, c.image)) {
      chosen = &c;
      break;
    }
  }
  // When no container passes the filters, the first one represents the revision, so chosen is null
  // only for a revision without containers.
  if (!chosen && !rev.containers.empty()) chosen = &rev.containers.front();

  const Ctr* earlier = nullptr;
  if (change.before) {
    // Containers are paired by name, not position, so a sidecar added or moved between revisions
    // doesn't become the "previous image".
    const std::string wanted = chosen ? chosen->name : std::string();
    for (const auto& c : change.before->containers) {
      if (c.name == wanted) {
        earlier = &c;
        break;
      }
    }
  }

  const std::string service = source.service_name(settings);
  const std::string what = chosen ? image_display_text(*chosen) : rev.name;
  std::string line;
  switch (change.outcome) {
    case DeployOutcome::deployed:
      line = fmt::format("{} on {}: now {}", service, source.label, what);
      if (earlier) line += fmt::format(" (was {})", image_display_text(*earlier));
      break;
    case DeployOutcome::partial:
      line = fmt::format("{} on {}: {} gets {}% of the traffic", service, source.label, what, rev.traffic.value_or(0));
      break;
    case DeployOutcome::failed:
      line = fmt::format("{} on {}: deploying {} failed", service, source.label, what);
      break;
    case DeployOutcome::rolledBack:
      line = fmt::format("{} on {}: deploying {} failed and was rolled back", service, source.label, what);
      break;
  }
  // This is the flag on the change, not the local earlier container above; the suffix goes after
  // any outcome's text, before the reason.
  if (change.earlier) line += ", back to an earlier version";
  if (change.reason) line += ": " + *change.reason;

  const std::optional<ImageRef> ref = chosen ? std::optional(parse_image_ref(chosen->image)) : std::nullopt;
  const std::optional<std::string> digest = chosen ? container_digest(*chosen) : std::nullopt;
  const std::optional<std::string> previous_digest = earlier ? container_digest(*earlier) : std::nullopt;
  // The keys must stay in step with deploy_output_fields. Unknown values are written as null
  // rather than left out, except repository, which becomes an empty string when there is no
  // container.
  return Json{
      {"cloud", source.provider},
      {"platform", source.label},
      {"service", service},
      {"where", source.where(settings)},
      {"outcome", outcome_text(change.outcome)},
      {"image", chosen ? Json(chosen->image) : Json()},
      {"repository", ref ? ref->repository : std::string()},
      {"tag", ref ? deploy_text_or_null(ref->tag) : Json()},
      {"digest", deploy_text_or_null(digest)},
      {"shortDigest", digest ? Json(short_digest(*digest)) : Json()},
      {"images", containers_to_json(rev.containers)},
      {"revision", rev.name},
      {"startedAt", deploy_text_or_null(rev.started_at)},
      {"traffic", rev.traffic ? Json(*rev.traffic) : Json()},
      {"previousImage", earlier ? Json(earlier->image) : Json()},
      {"previousDigest", deploy_text_or_null(previous_digest)},
      {"previousShort", previous_digest ? Json(short_digest(*previous_digest)) : Json()},
      {"previousRevision", change.before ? Json(change.before->name) : Json()},
      {"earlierVersion", change.earlier},
      {"reason", deploy_text_or_null(change.reason)},
      {"link", rev.link.empty() ? Json() : Json(rev.link)},
      {"text", line},
  };
}

// Picks the revision with the largest traffic share, skipping those at zero. Shares of 90 and 10
// give the first; 50 and 50 go to the newer. Returns nothing if the list is empty or every
// revision is at zero.
std::optional<Rev> serving_revision(const std::vector<Rev>& revisions) {
  const Rev* best = nullptr;
  for (const auto& rev : revisions) {
    if (rev.traffic && *rev.traffic == 0) continue;
    if (!best) {
      best = &rev;
      continue;
    }
    // A revision that reports no share counts as 100, so it ties with one holding all the traffic
    // and the start time decides.
    const std::uint32_t share = rev.traffic.value_or(100);
    const std::uint32_t best_share = best->traffic.value_or(100);
    if (share != best_share) {
      if (share > best_share) best = &rev;
      continue;
    }
    // Equal shares: the newer wins, and on equal times the later listed.
    if (best->started_at && (!rev.started_at || *rev.started_at < *best->started_at)) continue;
    best = &rev;
  }
  if (!best) return std::nullopt;
  return *best;
}

// Reports problems in the order of the pairs, one for each blank setting, such as "Choose a
// project"; an empty result means the settings pass.
std::vector<std::string> deploy_settings_check(const Json& settings,
                                               const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> problems;
  for (const auto& [key, label] : pairs) {
    if (deploy_trimmed_setting(settings, key).empty()) problems.push_back("Choose " + label);
  }
  return problems;
}

}  // namespace vantrel::nodes
