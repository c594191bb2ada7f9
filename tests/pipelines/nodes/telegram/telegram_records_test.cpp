/*
 * Pins what the Telegram node kinds declare: ids, order, default settings, schemas, output fields
 * and run functions. Nothing is executed or sent; the tests build the specs, look kinds up by id
 * and compare them with literal values. A deliberate change to a declaration therefore needs the
 * matching change here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pipelines/kinds/builders.hpp"
#include "pipelines/kinds/catalogue.hpp"
#include "pipelines/nodes/telegram/telegram_files.hpp"
#include "pipelines/nodes/telegram/telegram_send.hpp"
#include "pipelines/nodes/telegram/telegram_trigger.hpp"

namespace vantrel::nodes {
namespace {

// Returns a reference into specs, so the caller must keep the list in a variable and not pass a
// temporary. An unknown id records a failure and yields an empty static spec, which lets the test
// go on to its next check.
const NodeSpec& tg_kind_of(const NodeSpecs& specs, std::string_view id) {
  for (const auto& spec : specs) {
    if (spec.type_id == id) return spec;
  }
  ADD_FAILURE() << id;
  static const NodeSpec none;
  return none;
}

TEST(TelegramRecords, NineKindsInTheirOrder) {
  const NodeSpecs specs = telegram_node_specs();
  std::vector<std::string> ids;
  for (const auto& spec : specs) {
    ids.push_back(spec.type_id);
    EXPECT_EQ(spec.category, "telegram") << spec.type_id;
  }
  // Comparing whole vectors catches a missing, extra or moved kind alike.
  EXPECT_EQ(ids, (std::vector<std::string>{"telegram.provider", "telegram.account", "telegram.messages",
                                           "telegram.trigger.message", "telegram.action.notify_phone",
                                           "telegram.action.send", "telegram.action.photo", "telegram.action.file",
                                           "telegram.action.download"}));
  // The catalogue keeps them together, in this order.
  std::vector<std::string> in_catalogue;
  for (const auto& spec : node_catalogue()->types) {
    if (spec.category == "telegram") in_catalogue.push_back(spec.type_id);
  }
  EXPECT_EQ(in_catalogue, ids);
}

TEST(TelegramRecords, DefaultsAndOperationsAsDeclared) {
  const NodeSpecs specs = telegram_node_specs();
  // A null in this table means the kind has no such default, which differs from false:
  // notify_phone has no practice setting, while send has one that is off.
  const struct {
    const char* id;
    Json confirm;
    Json practice;
    Json retries;
  } cases[] = {
      {"telegram.action.send", true, false, 1},
      {"telegram.action.photo", true, false, 1},
      {"telegram.action.file", true, false, 1},
      {"telegram.action.notify_phone", false, nullptr, 2},
      {"telegram.action.download", nullptr, nullptr, 1},
      {"telegram.trigger.message", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Json& defaults = tg_kind_of(specs, c.id).default_config;
    // value() falls back to a null Json when the key is absent, and that is what the null entries
    // match.
    EXPECT_EQ(defaults.value("confirm", Json()), c.confirm);
    EXPECT_EQ(defaults.value("practice", Json()), c.practice);
    EXPECT_EQ(defaults.value("retries", Json()), c.retries);
  }
  const NodeSpec& trigger = tg_kind_of(specs, "telegram.trigger.message");
  EXPECT_EQ(trigger.config_schema["required"], Json::array({"from", "chats"}));
  EXPECT_EQ(trigger.default_config["privateText"], true);
  EXPECT_EQ(trigger.poll_interval(trigger.default_config), 20'000u);
  EXPECT_EQ(trigger.listens, true);
  EXPECT_TRUE(trigger.checks_service);
  EXPECT_EQ(trigger.testable.mode, Testable::Mode::example);

  const NodeSpec& download = tg_kind_of(specs, "telegram.action.download");
  EXPECT_EQ(download.testable.mode, Testable::Mode::live);
  EXPECT_TRUE(download.repeat_safe);
  // Looked up by position: the derived field must stay last here, and "when" must stay at index 10
  // of the trigger's fields. A field inserted before it breaks the next checks.
  EXPECT_EQ(download.output_fields.back().derived_from->from, "detectedAt");
  EXPECT_EQ(trigger.output_fields.at(10).name, "when");
  EXPECT_EQ(trigger.output_fields.at(10).derived_from->from, "date");

  // Both kinds come from one builder that picks name, icon and run function by id. The settings
  // schema is shared, so a change for photos also reaches files.
  const NodeSpec photo = telegram_file_send_kind("telegram.action.photo");
  const NodeSpec file = telegram_file_send_kind("telegram.action.file");
  EXPECT_EQ(photo.name, "Send photo");
  EXPECT_EQ(photo.icon, "image");
  EXPECT_EQ(photo.run, telegram_photo_run);
  EXPECT_EQ(file.name, "Send file");
  EXPECT_EQ(file.icon, "attach");
  EXPECT_EQ(file.run, telegram_file_run);
  EXPECT_EQ(photo.config_schema, file.config_schema);
  EXPECT_EQ(photo.config_schema["order"], Json::array({"to", "caption", "file", "confirm", "practice", "retries"}));
  EXPECT_EQ(tg_kind_of(specs, "telegram.action.notify_phone").scopes,
            (std::vector<std::string>{"telegram:bot", "telegram:linked"}));
  EXPECT_EQ(tg_kind_of(specs, "telegram.account").description,
            "One Telegram bot of your own (made with @BotFather). Its token stays in the system keyring. Add Telegram "
            "messages after it.");
}

}  // namespace
}  // namespace vantrel::nodes
