#include "pipelines/nodes/jmap/jmap_mailboxes.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/settings_pieces.hpp"

namespace vantrel::nodes {
namespace {

// Parents added to a mailbox's own name at most: a loop of parents ends.
constexpr std::size_t kJmapMostParents = 21;

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kJmapRoleWords = {{
    {"sent", "sent"},
    {"junk", "junk"},
    {"spam", "junk"},
    {"trash", "trash"},
    {"drafts", "drafts"},
    {"archive", "archive"},
}};

const JmapMailbox* jmap_mailbox_with_role(const std::vector<JmapMailbox>& mailboxes, std::string_view role) {
  for (const auto& mailbox : mailboxes) {
    if (mailbox.role && *mailbox.role == role) return &mailbox;
  }
  return nullptr;
}

const JmapMailbox* jmap_mailbox_with_id(const std::vector<JmapMailbox>& mailboxes, std::string_view id) {
  for (const auto& mailbox : mailboxes) {
    if (mailbox.id == id) return &mailbox;
  }
  return nullptr;
}

std::string jmap_mailbox_path(const std::vector<JmapMailbox>& mailboxes, const JmapMailbox& mailbox) {
  std::string path = mailbox.name;
  const JmapMailbox* at = &mailbox;
  for (std::size_t added = 0; added < kJmapMostParents && at->parent_id; ++added) {
    at = jmap_mailbox_with_id(mailboxes, *at->parent_id);
    if (!at) break;
    path = at->name + "/" + path;
  }
  return unicode_lower(path);
}

}  // namespace

std::optional<JmapMailbox> jmap_mailbox_from_json(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const Json* id = find_member(entry, "id");
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  JmapMailbox mailbox;
  mailbox.id = id->get<std::string>();
  mailbox.name = member_text(entry, "name");
  if (const Json* role = find_member(entry, "role"); role && role->is_string()) {
    mailbox.role = unicode_lower(role->get_ref<const std::string&>());
  }
  if (const Json* parent = find_member(entry, "parentId"); parent && parent->is_string()) {
    mailbox.parent_id = parent->get<std::string>();
  }
  return mailbox;
}

std::expected<std::vector<JmapMailbox>, HttpError> jmap_mailbox_get(const JmapRequester& requester,
                                                                    const JmapSession& session) {
  auto answer = jmap_single_call(
      requester, session, {kJmapCore, kJmapMail}, "Mailbox/get",
      Json{{"accountId", session.account_id}, {"ids", nullptr}, {"properties", {"id", "name", "role", "parentId"}}},
      "m");
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<JmapMailbox> mailboxes;
  const Json* list = answer->is_object() ? find_member(*answer, "list") : nullptr;
  if (!list || !list->is_array()) return mailboxes;
  for (const Json& entry : *list) {
    if (auto mailbox = jmap_mailbox_from_json(entry)) mailboxes.push_back(std::move(*mailbox));
  }
  return mailboxes;
}

const JmapMailbox* find_jmap_mailbox(const std::vector<JmapMailbox>& mailboxes, std::string_view folder) {
  const std::string trimmed(trim_unicode_space(folder));
  std::string_view bare = trimmed;
  while (bare.starts_with('\\')) bare.remove_prefix(1);
  const std::string word = ascii_lower(bare);
  if (word == "inbox") return jmap_mailbox_with_role(mailboxes, "inbox");
  if (trimmed.starts_with('\\')) {
    for (const auto& [role_word, role] : kJmapRoleWords) {
      if (word == role_word) return jmap_mailbox_with_role(mailboxes, role);
    }
  }
  std::string_view target_view = trimmed;
  while (target_view.starts_with('/')) target_view.remove_prefix(1);
  while (target_view.ends_with('/')) target_view.remove_suffix(1);
  const std::string target = unicode_lower(target_view);
  for (const auto& mailbox : mailboxes) {
    if (jmap_mailbox_path(mailboxes, mailbox) == target) return &mailbox;
  }
  for (const auto& mailbox : mailboxes) {
    if (unicode_lower(mailbox.name) == target) return &mailbox;
  }
  return nullptr;
}

std::expected<void, StepError> jmap_email_update(const JmapRequester& requester, std::string_view email_id,
                                                 Json patch) {
  auto session = fastmail_session(requester);
  if (!session) return std::unexpected(http_error_to_step_error(std::move(session.error())));
  Json update = Json::object();
  update[std::string(email_id)] = std::move(patch);
  auto answer = jmap_single_call(requester, *session, {kJmapCore, kJmapMail}, "Email/set",
                                 Json{{"accountId", session->account_id}, {"update", std::move(update)}}, "u");
  if (!answer) {
    // A patch sets a state, so sending it again after a lost answer does no harm.
    answer.error().may_have_acted = false;
    return std::unexpected(http_error_to_step_error(std::move(answer.error())));
  }
  if (auto text = jmap_set_error_text(*answer, "notUpdated", email_id)) {
    return std::unexpected(step_problem("Fastmail didn't change the email: " + *text));
  }
  return {};
}

std::optional<std::string> jmap_set_error_text(const Json& arguments, std::string_view member, std::string_view id) {
  const Json* items = arguments.is_object() ? find_member(arguments, member) : nullptr;
  const Json* error = items && items->is_object() ? find_member(*items, id) : nullptr;
  if (!error) return std::nullopt;
  std::string type = "refused";
  if (const Json* t = error->is_object() ? find_member(*error, "type") : nullptr; t && t->is_string()) {
    type = t->get<std::string>();
  }
  const Json* description = error->is_object() ? find_member(*error, "description") : nullptr;
  std::string text = description && description->is_string() ? description->get<std::string>() + " (" + type + ")" : type;
  if (const Json* invalid = error->is_object() ? find_member(*error, "invalidRecipients") : nullptr;
      invalid && invalid->is_array()) {
    std::string addresses;
    for (const Json& address : *invalid) {
      if (!address.is_string()) continue;
      if (!addresses.empty()) addresses += ", ";
      addresses += address.get_ref<const std::string&>();
    }
    if (!addresses.empty()) text += ": " + addresses;
  }
  return text;
}

}  // namespace vantrel::nodes
