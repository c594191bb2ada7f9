// The seven Instagram kinds, in the catalogue's order: the account tree, the
// message and comment triggers, and the three ways to answer.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/account_boxes.hpp"
#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/mail/hosted_settings.hpp"
#include "pipelines/nodes/instagram/instagram_replies.hpp"
#include "pipelines/nodes/instagram/instagram_trigger.hpp"

namespace vantrel::nodes {
namespace {
namespace ig_records {

// Builds the Instagram entries of the node catalogue as data: texts, ports, settings schemas,
// defaults, sample output and pointers to the functions that do the work. instagram_node_specs
// starts from the list account_boxes returns and appends two triggers, then three actions. Each
// trigger starts from trigger_spec and trigger_schema, each action from instagram_reply_spec, and
// instagram_node_specs then fills in what differs, such as `run` and the output fields. Nothing
// here talks to Instagram itself.
constexpr char kCategory[] = "instagram";
// Both triggers and the three reply kinds ask for this one scope, so changing it changes what all
// five need.
constexpr char kScope[] = "instagram:api";
// Text rather than a number, because field samples are passed as strings. It counts milliseconds,
// as the `date` labels say: 1793100600000 stands for 1793100600 seconds.
constexpr char kTimeExample[] = "1793100600000";

// Sets what the two triggers share. The result isn't complete: the caller still has to set the
// summary, outputs, factory, run function, schema, defaults and output fields.
NodeSpec trigger_spec(std::string id, std::string name, std::string icon, std::string description, std::string item) {
  NodeSpec spec = build_node_spec(std::move(id), std::move(name), NodeKind::trigger);
  spec.description = std::move(description);
  spec.category = kCategory;
  spec.icon = std::move(icon);
  spec.inputs = {{"account", "Instagram", PortType::account}};
  spec.scopes = {kScope};
  // Applied to comments as well as direct messages, since both triggers bring in text that other
  // people wrote.
  spec.restricted = {Restriction{PrivateKind::othersMessages, std::nullopt, std::nullopt}};
  spec.poll_interval = poll_interval_from_every;
  spec.checks_service = true;
  spec.listens = false;
  // Filled by position, so the values must follow PollCost's declaration order; two swapped
  // numbers or flags would still compile. `item` is moved from here and must not be read
  // afterwards.
  spec.poll_cost = PollCost{"Instagram", "requests", 1, 1, std::move(item), false, 172800, false, false};
  return spec;
}

// Adds the two settings both triggers share to the caller's own and puts them last. For the
// message trigger, the order `fromUser`, `contains` becomes `fromUser`, `contains`, `every`,
// `privateText`. A caller's property that is already called `every` or `privateText` would be
// overwritten.
Json trigger_schema(Json properties, std::vector<std::string> order) {
  properties["every"] = instagram_check_every_setting();
  properties["privateText"] = instagram_private_text_setting();
  order.emplace_back("every");
  order.emplace_back("privateText");
  // The JSON library makes a braced list an object only when each element is itself a pair
  // starting with a string. So the outer list becomes an object, while the list holding just
  // `every` stays an array of one name.
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"every"}}, {"order", order}};
}

// Takes the field by value and returns it, so it can wrap a plain_field call inside a list. The
// readable example stays as it was; the JSON sample is added beside it.
FieldDoc with_sample(FieldDoc field, std::string sample) {
  field.example_json = std::move(sample);
  return field;
}

// Gives the three actions the same second field, `input`, after the one that describes their own
// result.
std::vector<FieldDoc> sent_fields(FieldDoc first) {
  return {std::move(first), plain_field("input", "What it got, when that wasn't fields", "…", FieldKind::text, true)};
}

}  // namespace ig_records
}  // namespace

Json instagram_check_every_setting() { return check_every_setting(); }

// The label is shared, but the default isn't: each trigger sets `privateText` in its own
// default_config.
Json instagram_private_text_setting() { return boolean_setting("Keep message text out of run history"); }

// Common base for the three actions. The caller passes just its own settings and defaults, and
// must still set `summary`, `output_fields` and `run` on the result.
NodeSpec instagram_reply_spec(std::string id, std::string title, std::string description, std::string icon,
                              Json schema, Json defaults) {
  // These two calls extend the local schema and defaults together, so they must come before both
  // are moved into the spec below. Called later, they would change moved-from values and the spec
  // would lack the confirm, practice and retry settings.
  with_confirm_and_practice(schema, defaults, "Ask me first", "Practice mode (only show what it would send)");
  with_retries(schema, defaults, 1);
  NodeSpec spec = build_node_spec(std::move(id), std::move(title), NodeKind::action);
  spec.description = std::move(description);
  spec.category = ig_records::kCategory;
  spec.icon = std::move(icon);
  spec.inputs = {{"in", "Input", PortType::any}};
  spec.outputs = {{"out", "Done", PortType::any}};
  spec.suggest_next = {"local.notify.desktop"};
  spec.keywords = {"instagram", "reply", "send", "message"};
  spec.scopes = {ig_records::kScope};
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  // One validator serves all three actions, so a change to it must hold for settings with `to` and
  // for those with `comment`.
  spec.validate = instagram_reply_validate;
  spec.passes_on = true;
  return spec;
}

NodeSpecs instagram_node_specs() {
  using namespace ig_records;
  // There is no service box here, unlike in the Google tree: the account's `account` output
  // matches the input port trigger_spec gives the triggers, so they connect straight to it.
  NodeSpecs specs = account_boxes(
      kCategory,
      {{.type_id = "instagram.provider",
        .name = "Instagram",
        .kind = NodeKind::provider,
        .icon = "instagram",
        .description = "Groups your Instagram professional accounts (Business or Creator). Add an account after it.",
        .provider = "instagram",
        .output = {"accounts", "Accounts"},
        .suggest_next = {"instagram.account"},
        .keywords = {"instagram", "dm", "direct message", "comments", "meta"}},
       {.type_id = "instagram.account",
        .name = "Instagram account",
        .kind = NodeKind::account,
        .icon = "account",
        .description = "One Instagram Business or Creator account, through a token from your own Meta app. It stays "
                       "in the system keyring and Vantrel renews it every day. Add a trigger after it.",
        .provider = "instagram",
        .input = std::pair<std::string, std::string>{"provider", "Provider"},
        .output = {"account", "Instagram"},
        .suggest_next = {"instagram.trigger.message", "instagram.trigger.comment"},
        .keywords = {"login", "token", "instagram"}}});

  NodeSpec message = trigger_spec(
      "instagram.trigger.message", "New Instagram message", "instagram",
      "Starts the pipeline when someone sends your Instagram account a direct message. Vantrel checks every few "
      "minutes (Instagram only pushes messages to a public web address). Messages from before it's switched on don't "
      "count, and your own replies are skipped. You can reply within 24 hours of their last message.",
      "message");
  // Refers to the `fromUser` setting, not to the `fromUsername` output field, so it has to change
  // if that setting is renamed.
  message.summary = "{fromUser}";
  message.outputs = {{"out", "The message", PortType::message}};
  message.keywords = {"instagram", "dm", "direct message", "message", "inbox", "trigger"};
  message.suggest_next = {"ai.summarize", "ai.draft_reply", "instagram.action.reply", "local.notify.desktop",
                          "logic.if"};
  message.make_trigger = make_instagram_message_trigger;
  message.run = instagram_message_trigger_run;
  message.config_schema = trigger_schema(
      {{"fromUser", text_setting("Only from", "An Instagram username, such as blue.kite. Empty for anyone.", 100)},
       {"contains", text_setting("Only messages containing",
                                 "Text the message must have, in any case. Empty for every message.", 200)}},
      {"fromUser", "contains"});
  // Needs a default for each property of the finished schema, including the two trigger_schema
  // adds. `every` is a string, so the default is "1", not 1. Text stays out of run history by
  // default here, as direct messages are private.
  message.default_config = {{"fromUser", ""}, {"contains", ""}, {"every", "1"}, {"privateText", true}};
  // Describes the output for users and later steps; it doesn't produce it. The names must
  // therefore match the keys the trigger really emits. `when` is tied to `date` by its last
  // argument, so those two must be renamed together.
  message.output_fields = {
      plain_field("conversationId", "The conversation's ID", "t_10012345678901234"),
      plain_field("messageId", "The message's ID", "m_AbCdEfGh…"),
      plain_field("from", "The writer's Instagram ID", "17841400000000001"),
      plain_field("fromUsername", "The writer's username", "blue.kite"),
      plain_field("fromName", "The writer, as @username", "@blue.kite"),
      plain_field("text", "The message text", "Hi! Is the blue one still available?", FieldKind::longText),
      with_sample(plain_field("attachments", "Attached images or files",
                              "image (https://cdninstagram.example/photo.jpg)", FieldKind::list, true),
                  R"(["https://cdninstagram.example/photo.jpg"])"),
      plain_field("date", "When it was sent (ms since 1970)", kTimeExample, FieldKind::time),
      easy_time_field("when", "When it was sent, easy to read", "date"),
      plain_field("fromOwner", "You wrote it", "false", FieldKind::yesNo),
      plain_field("service", "Where it came from", "instagram"),
      plain_field("change", "Why it came", "message"),
  };
  specs.push_back(std::move(message));

  NodeSpec comment = trigger_spec(
      "instagram.trigger.comment", "New comment on my posts (Instagram)", "comment",
      "Starts the pipeline when someone comments on one of your 10 newest Instagram posts or reels. Vantrel checks "
      "every few minutes. Comments from before it's switched on don't count, and your own are skipped. Replies to "
      "comments aren't included.",
      "post with new comments");
  comment.summary = "{contains}";
  comment.outputs = {{"out", "The comment", PortType::message}};
  comment.keywords = {"instagram", "comment", "post", "reel", "trigger"};
  comment.suggest_next = {"ai.classify", "instagram.action.reply_comment", "instagram.action.private_reply",
                          "local.notify.desktop", "logic.if"};
  comment.make_trigger = make_instagram_comment_trigger;
  comment.run = instagram_comment_trigger_run;
  // One filter only, so the finished order is `contains`, `every`, `privateText`.
  comment.config_schema = trigger_schema(
      {{"contains", text_setting("Only comments containing",
                                 "Text the comment must have, in any case. Empty for every comment.", 200)}},
      {"contains"});
  // Differs from the message trigger in both shared settings: "5" instead of "1" for `every`, and
  // text is kept in run history unless the user turns that off.
  comment.default_config = {{"contains", ""}, {"every", "5"}, {"privateText", false}};
  // Shares the writer, text and time fields with the message trigger, so later steps can use
  // either. `service` is the same for both; `change` tells them apart, with `comment` here and
  // `message` there.
  comment.output_fields = {
      plain_field("commentId", "The comment's ID", "17890000000000001"),
      plain_field("mediaId", "The post's ID", "17900000000000001"),
      plain_field("postUrl", "Opens the post", "https://www.instagram.com/p/C0ffee12345/", FieldKind::link),
      plain_field("postCaption", "The post's caption (cut at 300)", "New in the shop this week", FieldKind::text,
                  true),
      plain_field("from", "The writer's Instagram ID", "17841400000000001"),
      plain_field("fromUsername", "The writer's username", "blue.kite"),
      plain_field("fromName", "The writer, as @username", "@blue.kite"),
      plain_field("text", "The comment text", "Love this! Do you ship to Spain?", FieldKind::longText),
      plain_field("date", "When it was written (ms since 1970)", kTimeExample, FieldKind::time),
      easy_time_field("when", "When it was written, easy to read", "date"),
      plain_field("fromOwner", "You wrote it", "false", FieldKind::yesNo),
      plain_field("service", "Where it came from", "instagram"),
      plain_field("change", "Why it came", "comment"),
  };
  specs.push_back(std::move(comment));

  // Used by two actions. Being const, it is copied into each sent_fields call, so the first use
  // leaves it whole for the second.
  const FieldDoc sent = plain_field("sent", "What was sent: messageIds, parts, to, text", "to: @blue.kite, parts: 1",
                                    FieldKind::object);
  // The `order` list, not the order of the properties, puts `text` before the advanced `to`. The
  // text limit is 8000 because a long reply may go out as several messages.
  NodeSpec reply = instagram_reply_spec(
      "instagram.action.reply", "Reply to message (Instagram)",
      "Sends a direct message from your Instagram account to the person who wrote to it, such as after New Instagram "
      "message. Instagram allows it only within 24 hours of their last message, and businesses can't write first. "
      "Long text goes as several messages.",
      "reply",
      Json{{"type", "object"},
           {"properties",
            {{"to", text_setting("To (advanced)",
                                 "Empty: the person who wrote, from the step before. Instagram allows it only within "
                                 "24 hours of their last message.",
                                 100)},
             {"text", text_area_setting("Message", "Fields are filled in, e.g. {{reply}}. Long text goes as several messages.",
                                   8000)}}},
           {"order", {"text", "to"}}},
      Json{{"to", ""}, {"text", ""}});
  reply.summary = "{text}";
  reply.output_fields = sent_fields(sent);
  reply.run = instagram_reply_run;
  specs.push_back(std::move(reply));

  // Shared by the public reply and the private message, so both describe the choice of comment in
  // the same words and with the same limit.
  const Json comment_setting =
      text_setting("Comment (advanced)", "A comment's ID. Empty: the comment from the step before.", 100);
  NodeSpec reply_comment = instagram_reply_spec(
      "instagram.action.reply_comment", "Reply to comment (Instagram)",
      "Posts a public reply under a comment on your post, such as after New comment on my posts. Everyone who sees "
      "the post can read it, so it asks you first unless you turn that off.",
      "comment",
      Json{{"type", "object"},
           {"properties",
            {{"text", text_area_setting("Reply", "Posted publicly under the comment. Fields are filled in, e.g. {{reply}}.",
                                   2200)},
             {"comment", comment_setting}}},
           {"order", {"text", "comment"}}},
      Json{{"text", ""}, {"comment", ""}});
  reply_comment.summary = "{text}";
  // The result is called `replied` here but `sent` in the other two actions, so a later step that
  // reads it must use the right name for the action before it.
  reply_comment.output_fields = sent_fields(plain_field("replied", "The reply: commentId, text",
                                                        "text: Yes, we ship to Spain!", FieldKind::object));
  reply_comment.run = instagram_reply_comment_run;
  specs.push_back(std::move(reply_comment));

  // Limited to 1000 characters, against 8000 for a normal reply, because the answer must fit in a
  // single message.
  NodeSpec private_reply = instagram_reply_spec(
      "instagram.action.private_reply", "Message the commenter privately (Instagram)",
      "Answers a comment with one direct message to the person who wrote it (it lands in their inbox or message "
      "requests, with a link to your post). Instagram allows one such message per comment, within 7 days; after "
      "that, only if they write back.",
      "send",
      Json{{"type", "object"},
           {"properties",
            {{"text", text_area_setting("Message", "One direct message, up to 1,000 characters. Fields are filled in.", 1000)},
             {"comment", comment_setting}}},
           {"order", {"text", "comment"}}},
      Json{{"text", ""}, {"comment", ""}});
  private_reply.summary = "{text}";
  private_reply.output_fields = sent_fields(sent);
  private_reply.run = instagram_private_reply_run;
  specs.push_back(std::move(private_reply));
  // The order is that of the appends: provider, account, message trigger, comment trigger, message
  // reply, comment reply, private reply. Moving a push_back changes it.
  return specs;
}

}  // namespace vantrel::nodes
