// The nine Telegram kinds, in the catalogue's order: the account tree, the
// message trigger, and the actions that send, notify the phone and save files.
#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/nodes/telegram/telegram_files.hpp"
#include "pipelines/nodes/telegram/telegram_send.hpp"
#include "pipelines/nodes/telegram/telegram_trigger.hpp"

namespace vantrel::nodes {
namespace {
namespace tg_records {

constexpr char kCategory[] = "telegram";
// The trigger and all the actions need this scope; the linked scope below is added only by the
// phone notification.
constexpr char kBotScope[] = "telegram:bot";
constexpr char kLinkedScope[] = "telegram:linked";
// Milliseconds since 1970 written as text, shared by the message's date and the saved file's
// detectedAt.
constexpr char kTimeExample[] = "1793100600000";

// The fields a message offers to later steps. Other kinds here refer to them by key: the
// download's defaults use {{fileId}} and {{fileName}}, and the send texts suggest {{chat}} and
// {{messageId}}. Renaming a key means changing those too. The easy-to-read time names its source
// field, date, as its last argument.
std::vector<FieldDoc> message_fields() {
  return {
      plain_field("chat", "The chat's ID", "123456789"),
      plain_field("chatTitle", "The chat's name", "Mia Torres"),
      plain_field("chatType", "private, group or channel", "private"),
      plain_field("from", "The writer's ID", "123456789"),
      plain_field("fromName", "The writer's name", "Mia Torres"),
      plain_field("username", "The writer's @name", "mia_torres", FieldKind::text, true),
      plain_field("text", "The message text (or a file's caption)", "Remember to call the dentist",
                  FieldKind::longText),
      plain_field("messageId", "The message's ID in the chat", "512", FieldKind::number),
      plain_field("link", "Opens the message in Telegram", std::string(kTelegramLinkHost) + "mia_torres/512",
                  FieldKind::link, true),
      plain_field("date", "When it was sent (ms since 1970)", kTimeExample, FieldKind::time),
      easy_time_field("when", "When it was sent, easy to read", "date"),
      plain_field("fileId", "A sent file's ID, for Download a file", "BQACAgIAAxkBAAIB…", FieldKind::text, true),
      plain_field("fileName", "A sent file's name", "receipt.pdf", FieldKind::text, true),
      plain_field("fileSize", "A sent file's size in bytes", "48211", FieldKind::number, true),
      plain_field("change", "Why it came", "message"),
  };
}

// Shared by the phone notification and the three send kinds. What was sent is documented as one
// object, so the caller's text has to list the keys inside it, such as messageIds and parts.
std::vector<FieldDoc> sent_fields(std::string about, std::string example) {
  return {plain_field("sent", std::move(about), std::move(example), FieldKind::object),
          plain_field("input", "What it got, when that wasn't fields", "…", FieldKind::text, true)};
}

// The download's output. The path key is what the photo and file kinds read by default through
// {{path}}, so a saved file can be sent on without changing a setting. For report.pdf the stem is
// report and the extension is pdf, without the dot.
std::vector<FieldDoc> saved_file_fields() {
  return {
      plain_field("path", "The file's full path", "/home/mia/Downloads/report.pdf"),
      plain_field("name", "The file's name", "report.pdf"),
      plain_field("stem", "The name without its extension", "report"),
      plain_field("ext", "The extension, lowercase", "pdf", FieldKind::text, true),
      plain_field("folder", "The folder it's in", "/home/mia/Downloads"),
      plain_field("size", "Its size in bytes", "48211", FieldKind::number),
      plain_field("change", "What happened: added, changed, removed", "added"),
      plain_field("detectedAt", "When Vantrel saw it (ms since 1970)", kTimeExample, FieldKind::time),
      easy_time_field("when", "When Vantrel saw it, easy to read", "detectedAt"),
  };
}

// Collects a kind's settings while they are declared. The three members describe the same keys, so
// add settings through put, which keeps them in step.
struct Settings {
  Json properties = Json::object();
  Json defaults = Json::object();
  std::vector<std::string> order;
};

// Adding "from" with the default "me" fills properties["from"] and defaults["from"], then appends
// "from" to the order. Use each key once: a second put would replace the schema and the default
// but list the key twice in the order.
void put(Settings& settings, std::string key, Json schema, Json default_value) {
  settings.properties[key] = std::move(schema);
  settings.defaults[key] = std::move(default_value);
  // The key is moved last, because both lines above still need it.
  settings.order.push_back(std::move(key));
}

// Moves the properties and the order out of the settings, so call it once for each Settings. The
// defaults are left alone and have to be taken separately by the caller. The names in required
// should be keys that were added with put.
Json schema_of(Settings& settings, std::vector<std::string> required) {
  return Json{{"type", "object"},
              {"properties", std::move(settings.properties)},
              {"required", std::move(required)},
              {"order", std::move(settings.order)}};
}

// An empty description is left out of the schema instead of being stored as an empty text. The
// last argument asks for a multi-line box through the format entry.
Json text(std::string title, std::string description, int max_length, bool textarea = false) {
  Json out = {{"type", "string"}, {"title", std::move(title)}, {"maxLength", max_length}};
  if (!description.empty()) out["description"] = std::move(description);
  if (textarea) out["format"] = "textarea";
  return out;
}

Json flag(std::string title) { return Json{{"type", "boolean"}, {"title", std::move(title)}}; }

// Values and labels are matched by position, so both lists need the same length and order: in the
// trigger's first setting, "me" goes with "Only me (my linked chat)". The value is what a
// configuration stores.
Json choice(std::string title, std::string description, std::vector<std::string> values,
            std::vector<std::string> labels) {
  return Json{{"type", "string"},
              {"title", std::move(title)},
              {"description", std::move(description)},
              {"enum", std::move(values)},
              {"enumLabels", std::move(labels)}};
}

// One definition for the message, photo and file kinds, so the recipient is described the same way
// and has the same limit in each.
Json to_setting() {
  return text("To", "me (the chat you linked), a chat ID (a number), or a channel's @username.", 200);
}

// The base of all nine kinds, directly or through action_spec. It sets only the category, the icon
// and the description on top of build_node_spec; ports, settings and the run function are up to
// the caller.
NodeSpec tree_spec(std::string type_id, std::string name, NodeKind kind, std::string icon, std::string description) {
  NodeSpec spec = build_node_spec(std::move(type_id), std::move(name), kind);
  spec.category = kCategory;
  spec.icon = std::move(icon);
  spec.description = std::move(description);
  return spec;
}

// The root of the account tree. Account ports link provider, account, messages and trigger in that
// order, and each one's suggest_next names the next kind in the chain.
NodeSpec provider_spec() {
  NodeSpec spec = tree_spec("telegram.provider", "Telegram", NodeKind::provider, "telegram",
                            "Groups your Telegram bots. Add an account after it.");
  spec.outputs = {{"accounts", "Accounts", PortType::account}};
  spec.suggest_next = {"telegram.account"};
  spec.keywords = {"telegram", "chat", "phone", "message", "bot"};
  spec.provider = "telegram";
  return spec;
}

NodeSpec account_spec() {
  NodeSpec spec = tree_spec("telegram.account", "Telegram bot", NodeKind::account, "account",
                            "One Telegram bot of your own (made with @BotFather). Its token stays in the system "
                            "keyring. Add Telegram messages after it.");
  spec.inputs = {{"provider", "Provider", PortType::account}};
  spec.outputs = {{"services", "Services", PortType::account}};
  spec.suggest_next = {"telegram.messages"};
  spec.keywords = {"login", "bot", "token", "telegram"};
  spec.provider = "telegram";
  return spec;
}

// Its output is still an account port, not a message: it carries which bot to use, and messages
// first appear at the trigger's output.
NodeSpec messages_spec() {
  NodeSpec spec = tree_spec("telegram.messages", "Telegram messages", NodeKind::service, "telegram",
                            "Messages to your Telegram bot. Add a trigger after it. Actions linked to it on top (Sends "
                            "as) use its bot; others use the bot of the steps before them, or the one picked in their "
                            "settings.");
  spec.inputs = {{"account", "Account", PortType::account}};
  spec.outputs = {{"telegram", "Telegram", PortType::account}};
  spec.suggest_next = {"telegram.trigger.message"};
  spec.keywords = {"telegram", "chat", "message", "bot"};
  return spec;
}

NodeSpec trigger_spec() {
  NodeSpec spec =
      tree_spec("telegram.trigger.message", "New message to the bot", NodeKind::trigger, "telegram",
                "Starts the pipeline when a message reaches your bot, within a second or two (no public web address "
                "needed). By default only your own messages count. Messages sent while Vantrel was off are picked up "
                "when it's back (Telegram keeps them for a day). In groups, the bot only sees commands and replies to "
                "it unless you make it an admin.");
  Settings settings;
  put(settings, "from",
      choice("From", "Only me: the chat you linked with Link my phone. Anyone: whoever writes to your bot.",
             {"me", "anyone"}, {"Only me (my linked chat)", "Anyone who writes to the bot"}),
      "me");
  put(settings, "chats",
      choice("Where", "Private chats with the bot, groups and channels it's in, or both.", {"any", "private", "groups"},
             {"Private chats and groups", "Private chats only", "Groups and channels only"}),
      "any");
  // Not in the required list below, since an empty text is a valid choice that lets every message
  // through.
  put(settings, "startsWith",
      text("Only messages starting with", "Such as /note, in any case; /note@yourbot counts too. Empty for every message.",
           100),
      "");
  put(settings, "privateText", flag("Keep message text out of run history"), true);
  // Copied, not moved; schema_of on the next line takes only the properties and the order.
  spec.default_config = settings.defaults;
  spec.config_schema = schema_of(settings, {"from", "chats"});
  spec.testable = Testable::example();
  // The kind has both a polling interval and, further down, the listens flag, alongside the
  // factory that makes its trigger object.
  spec.poll_interval = chat_trigger_interval;
  spec.make_trigger = make_telegram_trigger;
  spec.checks_service = true;
  spec.listens = true;
  spec.run = telegram_message_trigger_run;
  spec.scopes = {kBotScope};
  spec.inputs = {{"account", "Telegram", PortType::account}};
  spec.outputs = {{"out", "The message", PortType::message}};
  // Single braces name one of this kind's own settings by its key, while double braces in the
  // settings' texts stand for fields from earlier steps. Renaming a setting means changing the
  // summary with it.
  spec.summary = "{startsWith}";
  spec.keywords = {"telegram", "message", "chat", "phone", "real time", "command"};
  spec.suggest_next = {"ai.summarize",          "ai.extract_task",      "ai.extract_event", "telegram.action.send",
                       "telegram.action.download", "local.notify.desktop", "logic.if"};
  spec.output_fields = message_fields();
  return spec;
}

// Starting values for an action: any input, any output, input passed on, bot scope. Callers
// overwrite what differs, so a change here reaches the phone notification, the three send kinds
// and, where it isn't overridden, the download.
NodeSpec action_spec(std::string type_id, std::string name, std::string icon, std::string description) {
  NodeSpec spec = tree_spec(std::move(type_id), std::move(name), NodeKind::action, std::move(icon),
                            std::move(description));
  spec.inputs = {{"in", "Input", PortType::any}};
  spec.outputs = {{"out", "Done", PortType::any}};
  spec.passes_on = true;
  spec.scopes = {kBotScope};
  return spec;
}

NodeSpec notify_phone_spec() {
  NodeSpec spec = action_spec("telegram.action.notify_phone", "Notify my phone", "phone",
                              "Sends a message to your phone, through your Telegram bot, to the chat you linked "
                              "(Pipelines → Accounts → Telegram → Link my phone). It only reaches you, so it doesn't "
                              "ask first unless you want it to. Use {{field}} to put in what came before, such as "
                              "{{summary}}.");
  Settings settings;
  put(settings, "title", text("Title", "A bold first line. Fields work. Empty sends just the message.", 200), "Vantrel");
  put(settings, "text", text("Message", "What your phone shows. Fields are filled in, e.g. {{summary}}.", 4000, true),
      "Your pipeline ran.");
  put(settings, "silent", flag("Silently (no sound on the phone)"), false);
  // Declared by hand and off by default. The send kinds get their confirm setting from
  // with_confirm_and_practice instead, which also brings a practice mode that this kind doesn't
  // have.
  put(settings, "confirm", flag("Ask me first"), false);
  // A working copy, because with_retries takes the schema and the defaults together and both have
  // to go into the spec afterwards.
  Json defaults = settings.defaults;
  Json schema = schema_of(settings, {"text"});
  with_retries(schema, defaults, 2);
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  // This replaces the list set by action_spec, so the bot scope has to be named again next to the
  // linked one.
  spec.scopes = {kBotScope, kLinkedScope};
  spec.summary = "{title}";
  spec.keywords = {"notify", "phone", "mobile", "alert", "push", "telegram", "message", "me"};
  spec.output_fields = sent_fields("What was sent: messageIds, parts, text", "parts: 1, text: Build failed");
  spec.run = telegram_notify_phone_run;
  spec.validate = dm_me_validate;
  return spec;
}

}  // namespace tg_records
}  // namespace

// The common part of the message, photo and file kinds. It takes the schema and defaults by value,
// extends them and moves them into the spec. The run function, summary and output fields are left
// for the caller to set. The description comes before the icon here but after it in action_spec;
// both are strings, so swapping them would still compile.
NodeSpec telegram_send_kind(std::string type_id, std::string name, std::string description, std::string icon,
                            Json schema, Json defaults) {
  using namespace tg_records;
  // Both helpers have to run before the schema and defaults are moved into the spec below.
  with_confirm_and_practice(schema, defaults, "Ask me first", "Practice mode (only show what it would send)");
  with_retries(schema, defaults, 1);
  NodeSpec spec = action_spec(std::move(type_id), std::move(name), std::move(icon), std::move(description));
  spec.suggest_next = {"local.notify.desktop"};
  spec.keywords = {"telegram", "send", "message", "phone"};
  spec.config_schema = std::move(schema);
  spec.default_config = std::move(defaults);
  return spec;
}

// Builds the photo kind for its exact id and the file kind for any other id. The two share their
// settings and differ in name, description, icon and run function.
NodeSpec telegram_file_send_kind(std::string type_id) {
  using namespace tg_records;
  // Decided first, because type_id is moved away in the call below, where the order in which
  // arguments are evaluated isn't fixed.
  const bool photo = type_id == "telegram.action.photo";
  Settings settings;
  put(settings, "to", to_setting(), "me");
  put(settings, "caption",
      text("Caption", "Text under the picture or file, up to 1,024 characters. Fields work.", 1024, true), "");
  // The default takes the path field of the step before, which the download kind here also
  // provides.
  put(settings, "file",
      text("File (advanced)",
           "{{path}} is the file from the step before, such as one the folder watcher found. Or a file's path on this "
           "computer.",
           1000),
      "{{path}}");
  Json defaults = settings.defaults;
  // The caption is left out of the required names, so a photo or file can go without one.
  Json schema = schema_of(settings, {"to", "file"});
  NodeSpec spec = telegram_send_kind(
      std::move(type_id), photo ? "Send photo" : "Send file",
      photo ? "Your bot sends a picture from this computer (up to 10 MB), with an optional caption: to you, or to a "
              "chat or channel."
            : "Your bot sends a file from this computer (up to 50 MB), with an optional caption: to you, or to a chat "
              "or channel.",
      photo ? "image" : "attach", std::move(schema), std::move(defaults));
  // Narrows the any port from action_spec to a file; the output port stays any.
  spec.inputs = {{"in", "File", PortType::file}};
  spec.summary = "To {to}";
  spec.output_fields = sent_fields("What was sent: messageId, file", "file: receipt.pdf");
  spec.run = photo ? telegram_photo_run : telegram_file_run;
  return spec;
}

// The order of the push_back calls is the order of the returned list: provider, account, messages,
// trigger, phone notification, message, photo, file, download.
NodeSpecs telegram_node_specs() {
  using namespace tg_records;
  NodeSpecs specs;
  specs.push_back(provider_spec());
  specs.push_back(account_spec());
  specs.push_back(messages_spec());
  specs.push_back(trigger_spec());
  specs.push_back(notify_phone_spec());

  Settings send;
  put(send, "to", to_setting(), "me");
  // At 4,096 characters a part, a text at the 16,000 limit needs at least four messages. The limit
  // applies to the setting as typed, and filled-in fields can make the sent text longer.
  put(send, "text",
      text("Message", "Plain text; a long one is sent in parts of 4,096 characters. Fields are filled in.", 16000, true),
      "");
  put(send, "silent", flag("Silently (no sound)"), false);
  put(send, "noPreview", flag("No link previews"), false);
  // A text setting although it stands for a number, so that it can hold {{messageId}} or stay
  // empty.
  put(send, "replyTo",
      text("Reply to message (advanced)",
           "A message's number in that chat, such as {{messageId}} from the trigger. Empty sends a new message.", 100),
      "");
  Json send_defaults = send.defaults;
  // Only the recipient is required by the schema. The message text starts empty and isn't in that
  // list; the kind's own check is set below as validate.
  NodeSpec send_spec = telegram_send_kind(
      "telegram.action.send", "Send message",
      "Your bot sends a message: to you (your linked chat), to a chat that has written to it (its chat ID, such as "
      "{{chat}} after a Telegram trigger), or to a channel it posts in (@channel). Bots can't write first. Long text "
      "goes as several messages.",
      "send", schema_of(send, {"to"}), std::move(send_defaults));
  send_spec.summary = "To {to}";
  send_spec.output_fields = sent_fields("What was sent: messageIds, parts, text", "parts: 1, text: Build failed");
  send_spec.run = telegram_send_run;
  send_spec.validate = telegram_send_validate;
  specs.push_back(std::move(send_spec));

  specs.push_back(telegram_file_send_kind("telegram.action.photo"));
  specs.push_back(telegram_file_send_kind("telegram.action.file"));

  // Starts from the common action and then replaces both ports and turns passing on off, because
  // this step takes a message and gives a file.
  NodeSpec download = action_spec("telegram.action.download", "Save file from message", "download",
                                  "Saves the photo or file of the message that started the pipeline (sent to your bot) "
                                  "to a folder on this computer. Telegram lets bots download files up to 20 MB. A file "
                                  "with the same name already there is kept; the new one gets a number.");
  Settings save;
  put(save, "folder",
      text("Save to folder",
           "A folder on this computer, such as ~/Downloads. A file with the same name already there is kept; the new "
           "one gets a number.",
           1000),
      "~/Downloads");
  // Required, and filled by default from the trigger's fileId. After a step without that field,
  // the user has to put another file ID here.
  put(save, "file",
      text("File (advanced)", "{{fileId}} is the photo or file of the message from the step before; leave it as it is.",
           300),
      "{{fileId}}");
  // Optional, unlike the folder and the file, since Telegram's own name can be used instead.
  put(save, "name",
      text("Name (advanced)",
           "The saved file's name. {{fileName}} keeps the name it was sent with; otherwise it's Telegram's own name "
           "for it.",
           300),
      "{{fileName}}");
  Json save_defaults = save.defaults;
  // The defaults are copied first, then extended together with the schema by with_retries, as in
  // the phone notification.
  Json save_schema = schema_of(save, {"folder", "file"});
  with_retries(save_schema, save_defaults, 1);
  download.config_schema = std::move(save_schema);
  download.default_config = std::move(save_defaults);
  download.testable = Testable::live();
  // What comes out is the saved file's fields, not the message that came in, so the input isn't
  // passed on as it is for the other actions.
  download.passes_on = false;
  download.inputs = {{"in", "Message", PortType::message}};
  // The same port type that the photo and file kinds take, so a saved file can go straight into
  // either.
  download.outputs = {{"out", "Saved file", PortType::file}};
  download.summary = "{folder}";
  download.keywords = {"telegram", "download", "save", "photo", "file"};
  download.suggest_next = {"local.notify.desktop", "local.file.move"};
  download.output_fields = saved_file_fields();
  download.run = telegram_download_file;
  // Its requests only read, and its one write claims a new file, so trying
  // again can't save anything twice.
  download.repeat_safe = true;
  specs.push_back(std::move(download));
  return specs;
}

}  // namespace vantrel::nodes
