/*
 * Turns the AI's planned steps into a draft pipeline of nodes, edges, warnings and open questions.
 * correct_plan edits the step list in place, and build_planned_pipeline doesn't call it, so it has
 * to run beforehand. The build first makes a list of entries from the steps, then walks it from
 * left to right, with a PlanBuild carrying the previous step, the fields known so far and the
 * warnings from one step to the next. After the walk it settles links, takes out cloud steps fed
 * with private data and asks about what is left, and plan_result_json writes the outcome as JSON.
 */
#include "pipelines/planner/plan_build.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/change/setting_helpers.hpp"
#include "pipelines/engine/checks.hpp"
#include "pipelines/exchange/settings_problems.hpp"
#include "pipelines/exchange/via_links.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/planner/planner_text.hpp"

namespace vantrel::planner {
namespace {

using Words = std::vector<std::string_view>;

// A step that sends something to a person, with the words that show the request really wants it.
// Rows with empty channel_words depend on the service's own words from service_hint_words.
struct SendingStep {
  std::string_view type;
  std::string_view service;
  Words channel_words;
};

// The "local" rows need their channel words, because service_hint_words has no row for that
// service and gives an empty list.
const std::vector<SendingStep>& sending_steps() {
  static const Words mail{"email", "e-mail", "mail", "inbox", "calendar", "meeting"};
  static const std::vector<SendingStep> rows{
      {"telegram.action.notify_phone", "telegram", {}},
      {"telegram.action.send", "telegram", {}},
      {"discord.action.send", "discord", {}},
      {"discord.action.dm_me", "discord", {}},
      {"slack.action.post", "slack", {}},
      {"slack.action.dm", "slack", {}},
      {"x.action.post", "x", {}},
      {"whatsapp.action.text", "whatsapp", {}},
      {"gmail.action.send", "google", mail},
      {"outlook.action.send", "microsoft", mail},
      {"mail.action.send", "mail", mail},
      {"fastmail.action.send", "fastmail", mail},
      {"local.notify.desktop", "local", {"notify", "notification", "desktop", "tell me", "show me"}},
      {"local.notify.speak", "local", {"aloud", "out loud", "say", "speak"}},
      {"local.notify.feed", "local", {"window", "feed", "live list", "on screen"}},
      {"local.notify.sound", "local", {"sound", "chime", "beep", "ding", "bell", "ping"}},
  };
  return rows;
}

// Compared as whole words with the lower-cased request, so entries must be in lower case and
// plurals need a row of their own. The first matching row wins: a request that names both a fax
// and an SMS reports the fax.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kUnsupportedChannels{{
    {"fax", "send a fax"},
    {"faxes", "send a fax"},
    {"sms", "send a text message (SMS)"},
    {"text message", "send a text message (SMS)"},
    {"text messages", "send a text message (SMS)"},
    {"imessage", "send an iMessage"},
    {"phone call", "make a phone call"},
    {"voicemail", "leave a voicemail"},
    {"pager", "page a pager"},
    {"postcard", "send a postcard"},
}};

bool one_of(std::string_view type, std::initializer_list<std::string_view> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

const nodes::NodeSpec* kind_of(const nodes::NodeCatalogue& catalogue, const PlannedStep& step) {
  return catalogue.find(step.type);
}

// Account ports are skipped and deployment ports count like images. An image port beside an
// account port gives true; image beside text gives false, and so does a trigger with account ports
// alone or no outputs, since nothing sets `any`.
bool gives_only_images(const nodes::NodeSpec* kind) {
  if (!kind || kind->kind != NodeKind::trigger) return false;
  bool any = false;
  for (const auto& port : kind->outputs) {
    if (port.data_type == nodes::PortType::account) continue;
    if (port.data_type != nodes::PortType::image && port.data_type != nodes::PortType::deployment) return false;
    any = true;
  }
  return any;
}

// One email port is enough here, whatever else the trigger hands on, unlike gives_only_images,
// where one other port spoils the answer.
bool gives_email(const nodes::NodeSpec* kind) {
  return kind && kind->kind == NodeKind::trigger &&
         std::any_of(kind->outputs.begin(), kind->outputs.end(),
                     [](const nodes::Port& p) { return p.data_type == nodes::PortType::email; });
}

// Cuts plural endings so that one search finds both forms: "faxes" becomes "fax", and "text
// messages" becomes "text messag", which is part of "text message" as well.
std::string channel_stem(std::string word) {
  while (word.ends_with("es")) word.resize(word.size() - 2);
  while (word.ends_with("s")) word.resize(word.size() - 1);
  return word;
}

// When the request names a channel with no step, the AI may put another sending step in its place.
// Such a step goes if neither its channel words nor its service's words are in the request, and
// the channel is reported as missing instead. With "send a fax" and the steps trigger, approval,
// telegram.action.send, the last two are removed and "send a fax" joins plan.missing.
void drop_unsupported_channels(PlanAnswer& plan, std::string_view request) {
  auto& steps = plan.steps;
  const std::string lower = unicode_lower(request);
  const auto* row = std::find_if(kUnsupportedChannels.begin(), kUnsupportedChannels.end(),
                                 [&](const auto& r) { return contains_whole_word(lower, {r.first}); });
  if (row == kUnsupportedChannels.end() || steps.size() < 2) return;
  bool removed = false;
  // Starts at 1, so the first step stays whatever its type. m moves on only when a step is kept,
  // because after an erase the next step sits at the same index.
  for (std::size_t m = 1; m < steps.size();) {
    const auto& rows = sending_steps();
    auto sending = std::find_if(rows.begin(), rows.end(), [&](const SendingStep& s) { return s.type == steps[m].type; });
    if (sending == rows.end() || contains_whole_word(lower, sending->channel_words) ||
        contains_whole_word(lower, service_hint_words(sending->service))) {
      ++m;
      continue;
    }
    steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(m));
    removed = true;
    // An approval directly before the removed step has nothing left to approve. m >= 2 protects
    // the first step, and m goes down by one because the steps behind the approval moved up.
    if (m >= 2 && steps[m - 1].type == "logic.approval") {
      steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(m - 1));
      --m;
    }
  }
  if (!removed) return;
  const std::string stem = channel_stem(std::string(row->first));
  // If the AI already listed the channel in its own words, such as "Fax the invoice", the stem
  // "fax" is found there and no second entry is added.
  for (const auto& text : plan.missing) {
    if (unicode_lower(text).find(stem) != std::string::npos) return;
  }
  plan.missing.emplace_back(row->second);
}

std::string warning_type(std::string_view type) { return nodes::clip_text(type, 40); }

// One place in the draft. A null kind means the place becomes a note showing `text`; `preset`
// holds settings fixed in advance and is filled for offered tools.
struct Entry {
  const nodes::NodeSpec* kind = nullptr;
  std::string text;  // the purpose, or the missing step's words
  std::optional<Json> preset;
};

// Equal texts match in either ASCII case, but the search inside a longer gap is case-sensitive:
// "send a fax" is found in "then send a fax" but not in "Send a fax to Bob".
bool gap_already_there(const std::vector<std::string>& gaps, std::string_view text) {
  const std::string lower = ascii_lower(text);
  return std::any_of(gaps.begin(), gaps.end(), [&](const std::string& gap) {
    return ascii_lower(gap) == lower || gap.find(text) != std::string::npos;
  });
}

// The first half of the warning about a removed cloud step: what it can't get. class_second gives
// the reason in brackets, so a new PrivateKind needs a case in both, or the sentence gets an empty
// part.
std::string_view class_first(nodes::PrivateKind mark) {
  using nodes::PrivateKind;
  switch (mark) {
    case PrivateKind::othersMessages: return "other people's Discord, Instagram or X messages";
    case PrivateKind::connections: return "connection data";
    case PrivateKind::clipboard: return "what you copy";
    case PrivateKind::tabTitles: return "browser tab titles";
    case PrivateKind::serverLogs: return "server logs";
  }
  return "";
}

std::string_view class_second(nodes::PrivateKind mark) {
  using nodes::PrivateKind;
  switch (mark) {
    case PrivateKind::othersMessages:
      return "these services let apps pass a message on only when the person who wrote it asks";
    case PrivateKind::connections: return "connection data stays on this computer";
    case PrivateKind::clipboard: return "copied text can hold passwords and private text";
    case PrivateKind::tabTitles: return "tab titles stay on this computer";
    case PrivateKind::serverLogs: return "server logs may hold customer data or secrets";
  }
  return "";
}

std::string note_text(std::string_view what) {
  return fmt::format(
      "Missing step: {}. No Vantrel step does this yet; replace this note with an HTTP request, a custom step (the "
      "local AI can write its code) or another step.",
      what);
}

// Removes the steps that sending_step_sources reports as senders of private data. Their ids must
// leave nodes, edges, steps and needed together, or the result would point at nodes that no longer
// exist. The neighbours of a removed step are not joined to each other, so the chain stays open at
// that place.
void remove_cloud_steps_fed_private_data(PlanResult& result, const nodes::NodeCatalogue& catalogue) {
  Graph graph{result.nodes, result.edges};
  const auto flows = sending_step_sources(catalogue, graph);
  std::vector<std::string> removed;
  for (const auto& flow : flows) {
    // Several flows of one sender in a row give one warning, worded after the first flow's mark.
    // The comparison looks at the last id alone, so it counts on a sender's flows being next to
    // each other.
    if (!removed.empty() && removed.back() == flow.sender) continue;
    removed.push_back(flow.sender);
    result.warnings.push_back(fmt::format("Left out the cloud model step: it can't get {} ({}).",
                                          class_first(flow.mark), class_second(flow.mark)));
  }
  if (removed.empty()) return;
  const auto gone = [&](std::string_view id) { return std::find(removed.begin(), removed.end(), id) != removed.end(); };
  std::erase_if(result.nodes, [&](const Node& n) { return gone(n.id); });
  std::erase_if(result.edges, [&](const Edge& e) { return gone(e.from_node) || gone(e.to_node); });
  std::erase_if(result.steps, [&](const std::string& id) { return gone(id); });
  std::erase_if(result.needed, [&](const NeededItem& item) { return gone(item.node_id); });
}

}  // namespace

// Applies fixed rules to known weak spots of a plan, one pass after another over the same list.
// The order matters: each pass sees what the earlier ones changed, and the check for unsupported
// channels comes last, on the corrected steps. Types are compared as plain text, and a type the
// catalogue doesn't know gives a null kind, which the port checks answer with false.
void correct_plan(PlanAnswer& plan, std::string_view request, const nodes::NodeCatalogue& catalogue) {
  auto& steps = plan.steps;
  // A push's progress goes through the summary, never a merge or an extraction.
  if (steps.size() >= 3) {
    for (std::size_t k = 0; k + 2 < steps.size(); ++k) {
      if (steps[k].type == "github.trigger.new_push" && one_of(steps[k + 1].type, {"ai.extract_task", "logic.merge"}) &&
          is_comment_action(steps[k + 2].type)) {
        // The step is replaced and not removed, so the length stays the same: new_push,
        // logic.merge, comment becomes new_push, ai.summarize, comment.
        steps[k + 1] = {"ai.summarize", "write the progress update"};
      }
    }
  }
  if (steps.size() >= 3) {
    // A status move takes no text from the step between, so that step is dropped: new_push,
    // logic.merge, status move becomes new_push, status move. The bounds keep a neighbour on both
    // sides of k.
    for (std::size_t k = 1; k + 1 < steps.size();) {
      if (steps[k - 1].type == "github.trigger.new_push" && one_of(steps[k].type, {"logic.merge", "ai.extract_task"}) &&
          is_status_move(steps[k + 1].type)) {
        steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        ++k;
      }
    }
  }
  if (steps.size() >= 2) {
    // An extraction needs text, which a trigger giving only images doesn't have. l stays after an
    // erase, so with image trigger, extract_event, extract_task both extractions go, the second
    // one being checked against the same trigger.
    for (std::size_t l = 1; l < steps.size();) {
      if (one_of(steps[l].type, {"ai.extract_event", "ai.extract_task"}) &&
          gives_only_images(kind_of(catalogue, steps[l - 1]))) {
        steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(l));
      } else {
        ++l;
      }
    }
  }
  if (steps.size() >= 2) {
    // A task made straight from an email trigger first needs the task read out of the mail, so an
    // extraction is put between them. l then jumps over the new step and the task step: with the
    // task at 1, the extraction takes 1, the task moves to 2 and the loop goes on at 3.
    for (std::size_t l = 1; l < steps.size();) {
      if (one_of(steps[l].type, {"asana.action.create_task", "todo.action.create_task", "trello.action.create_card",
                                 "todoist.action.create_task"}) &&
          gives_email(kind_of(catalogue, steps[l - 1]))) {
        steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(l),
                     PlannedStep{"ai.extract_task", "find the task and its due date in the email"});
        l += 2;
      } else {
        ++l;
      }
    }
  }
  if (!steps.empty()) {
    const std::string& first = steps[0].type;
    const auto dot = first.find('.');
    if (dot != std::string::npos) {
      // The reply belongs to the service that starts the pipeline: a first type "slack.trigger.x"
      // leads to "slack.action.reply". The rules below apply only if the catalogue has that kind.
      const std::string reply = first.substr(0, dot) + ".action.reply";
      if (catalogue.find(reply) && steps.size() >= 3) {
        // A plan that ends with a draft and an approval would never send anything, so the approval
        // becomes the reply itself. This has to come before the loop below, which looks for
        // approvals in front of a reply.
        if (steps.back().type == "logic.approval" && steps[steps.size() - 2].type == "ai.draft_reply") {
          steps.back() = {reply, "send the reply after asking me"};
        }
        // Takes out an approval directly before the service's reply: trigger, draft_reply,
        // approval, reply becomes trigger, draft_reply, reply.
        for (std::size_t a = 1; a + 1 < steps.size();) {
          if (steps[a].type == "logic.approval" && steps[a + 1].type == reply) {
            steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(a));
          } else {
            ++a;
          }
        }
      }
    }
  }
  drop_unsupported_channels(plan, request);
}

// Leaves out the same steps that get no settings number in build_planned_pipeline, so position n
// here belongs to answer "s" plus n there. With the steps none, A, an unknown type and C, this
// gives A and C, and the build reads s1 for A and s2 for C. Keep the two in step, or answers land
// on the wrong step.
std::vector<const nodes::NodeSpec*> planned_kinds(const PlanAnswer& plan, const std::vector<PlannerTool>& tools,
                                                  const nodes::NodeCatalogue& catalogue) {
  std::vector<const nodes::NodeSpec*> out;
  for (const auto& step : plan.steps) {
    if (out.size() >= kMaxPlannedSteps) break;
    const bool offered = std::any_of(tools.begin(), tools.end(), [&](const PlannerTool& t) { return t.offer_id == step.type; });
    const nodes::NodeSpec* kind = offered ? catalogue.find("mcp.tool") : catalogue.find(step.type);
    // An offered tool skips this check, because is_plannable_kind refuses mcp.tool when it is
    // named directly.
    if (!offered && kind && !is_plannable_kind(*kind)) kind = nullptr;
    if (kind) out.push_back(kind);
  }
  return out;
}

// Collects per step what the person still has to fill in or pick. Ids without a node and kinds the
// catalogue doesn't know are passed over, and a step with nothing to ask gets no entry.
std::vector<PlanQuestion> plan_questions(const std::vector<std::string>& steps, const std::vector<Node>& nodes,
                                         const nodes::NodeCatalogue& catalogue,
                                         const std::map<std::string, std::string, std::less<>>& task_links) {
  std::vector<PlanQuestion> out;
  for (const auto& id : steps) {
    auto node = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == id; });
    if (node == nodes.end()) continue;
    const nodes::NodeSpec* kind = catalogue.find(node->type_id);
    if (!kind) continue;
    SettingsToAsk ask = settings_to_ask(*kind, *node);
    PlanQuestion question{id, std::move(ask.to_fill), std::move(ask.to_pick)};
    // For a step that comments on a task, the setting that links the task is asked first, unless
    // it is among the keys already.
    if (auto link = task_links.find(id); link != task_links.end() &&
        std::find(question.keys.begin(), question.keys.end(), link->second) == question.keys.end()) {
      question.keys.insert(question.keys.begin(), link->second);
    }
    if (!question.keys.empty() || !question.picked.empty()) out.push_back(std::move(question));
  }
  return out;
}

// Works in three stages: choose the entries, build a node for each while wiring it to the one
// before, then clean up the whole graph. A step that can't be used becomes a note or a warning and
// doesn't stop the build.
PlanResult build_planned_pipeline(const PlanInputs& inputs, const nodes::NodeCatalogue& catalogue) {
  PlanResult result;
  result.summary = inputs.plan.summary;
  result.model = std::string(inputs.model);
  PlanBuild build(catalogue, inputs.existing, inputs.request);

  std::vector<Entry> entries;
  for (std::size_t s = 0; s < inputs.plan.steps.size(); ++s) {
    const PlannedStep& step = inputs.plan.steps[s];
    // Notes count towards the limit, left-out steps don't. With ten steps and one unknown type
    // among the first eight, the ninth step fills the eighth place and the tenth brings this
    // warning.
    if (entries.size() >= kMaxPlannedSteps) {
      result.warnings.push_back(fmt::format("The plan was cut to {} steps; add the rest yourself.", kMaxPlannedSteps));
      break;
    }
    if (step.type == "none") {
      Entry entry{nullptr, step.purpose.empty() ? "a step Vantrel doesn't have" : step.purpose, {}};
      result.gaps.push_back(entry.text);
      entries.push_back(std::move(entry));
      continue;
    }
    auto tool = std::find_if(inputs.tools.begin(), inputs.tools.end(),
                             [&](const PlannerTool& t) { return t.offer_id == step.type; });
    if (tool != inputs.tools.end()) {
      // The library makes an object of this list because each inner pair starts with a string.
      Json preset{{"server", tool->server_id},
                  {"serverName", tool->server_name},
                  {"tool", tool->name},
                  {"toolHash", tool->hash},
                  {"arguments", Json::object()}};
      entries.push_back({catalogue.find("mcp.tool"), step.purpose, std::move(preset)});
      // Without mcp.tool in the catalogue the kind is null, so the entry needs words for the note
      // it will become.
      if (!entries.back().kind) entries.back().text = step.purpose.empty() ? step.type : step.purpose;
      continue;
    }
    const nodes::NodeSpec* kind = catalogue.find(step.type);
    if (kind && is_plannable_kind(*kind)) {
      entries.push_back({kind, step.purpose, {}});
      continue;
    }
    result.warnings.push_back(
        fmt::format("The AI suggested a step Vantrel doesn't have (\u201c{}\u201d); it was left out.", warning_type(step.type)));
  }
  // Comes after the steps, so that a gap already shown as a note isn't listed twice. Texts added
  // here get no note of their own.
  for (const auto& text : inputs.plan.missing) {
    if (!gap_already_there(result.gaps, text)) result.gaps.push_back(text);
  }
  // One step with a provider or scopes moves the whole chain to 420, so that the steps stay in one
  // line.
  const bool needs_accounts = std::any_of(entries.begin(), entries.end(), [](const Entry& e) {
    return e.kind && (e.kind->provider || !e.kind->scopes.empty());
  });
  const double row = needs_accounts ? 420 : 0;

  std::map<std::size_t, const Json*> answers;
  if (inputs.settings.is_object()) {
    std::size_t number = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].kind) continue;
      // Only entries with a kind get a number, while the map is keyed by place. For trigger, note,
      // action, "s1" goes to place 0 and "s2" to place 2.
      ++number;
      auto found = inputs.settings.find("s" + std::to_string(number));
      if (found != inputs.settings.end()) answers[i] = &*found;
    }
  }
  const nodes::NodeSpec* note_kind = catalogue.find("core.note");
  std::map<std::string, std::string, std::less<>> task_links;
  bool previous_was_note = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    const Position at{300.0 * static_cast<double>(i), row};
    if (!entry.kind) {
      Node note;
      note.id = new_id();
      note.type_id = "core.note";
      note.kind = note_kind ? note_kind->kind : NodeKind::note;
      note.config = note_kind && note_kind->default_config.is_object() ? note_kind->default_config : Json::object();
      note.config["text"] = note_text(entry.text);
      note.position = at;
      result.steps.push_back(note.id);
      build.nodes.push_back(std::move(note));
      // A note breaks the chain: the next step sees no previous kind, so it gets no edge and no
      // warning about one.
      build.previous_kind = nullptr;
      build.previous_id.clear();
      previous_was_note = true;
      continue;
    }
    const nodes::NodeSpec& kind = *entry.kind;
    Node node;
    node.id = new_id();
    node.type_id = kind.type_id;
    node.kind = kind.kind;
    node.config = kind.default_config;
    node.position = at;
    // The tool's identity is written over the defaults, and the step is listed as needed whether
    // or not the AI suggests settings for it.
    if (entry.preset) {
      if (!node.config.is_object()) node.config = Json::object();
      for (const auto& [key, value] : entry.preset->items()) node.config[key] = value;
      build.needed.push_back({node.id,
                              fmt::format("{}: {}", (*entry.preset)["serverName"].get<std::string>(),
                                          (*entry.preset)["tool"].get<std::string>()),
                              {"Fill in the tool's settings"}});
    }
    std::size_t count = 0;
    // The AI's answers go onto the defaults first, and the adjustments below work on the outcome,
    // so a step without an answer passes through them too.
    if (auto answer = answers.find(i); answer != answers.end()) {
      count = accept_suggested_settings(kind, *answer->second, node.config, build.lower_request);
      choose_email_list(kind, *answer->second, node.config, build.lower_request, inputs.email_lists);
    }
    keep_daily_time(kind, node.config, build.lower_request);
    status_move_defaults(kind, node.config);
    std::vector<std::string> notes;
    push_chain_step(kind, node.config, build, count, notes);
    // Comes after push_chain_step, which is also handed the count.
    if (count > 0) build.warnings.push_back(did_not_fit_warning(kind.name, count));
    readable_time_fields(kind, node.config, build.before, build.trigger);
    task_and_reply_defaults(kind, build.previous_kind, node.config);
    if (auto cut = cut_long_field_lists(kind, node.config)) build.warnings.push_back(std::move(*cut));
    if (auto unknown = clear_unknown_fields(kind, node.config, build)) build.warnings.push_back(std::move(*unknown));

    // This step's own outputs are added after clear_unknown_fields has run, so they aren't yet
    // among the known fields while its own settings are examined.
    for (const auto& field : kind.output_fields) build.fields_so_far.insert(field.name);
    if (kind.kind == NodeKind::trigger && !build.trigger) build.trigger = fields_handed_on(kind, node.config, {});
    // build.before still describes the previous step here. It is copied into the feeders before
    // the next line replaces it, and the list stays empty at the start of a chain.
    std::vector<std::optional<HandedOn>> feeders;
    if (build.previous_kind) feeders.push_back(build.before);
    build.before = fields_handed_on(kind, node.config, feeders);

    // A trigger after another step gets a warning and no edge. It still becomes the previous step
    // below, so the steps after it are wired to it.
    if (kind.kind == NodeKind::trigger && !previous_was_note) {
      if (build.previous_kind) {
        build.warnings.push_back(fmt::format("{} starts a pipeline by itself, so it can't come after {}.", kind.name,
                                             build.previous_kind->name));
      }
    } else if (build.previous_kind) {
      if (auto edge = connect_ports(build.previous_id, build.previous_kind->outputs, node.id, kind.inputs, LinkSort::data)) {
        build.edges.push_back(std::move(*edge));
      } else {
        build.warnings.push_back(fmt::format("{} can't pass its data to {}; connect them yourself or change a step.",
                                             build.previous_kind->name, kind.name));
      }
    } else if (i == 0 && kind.kind != NodeKind::trigger) {
      build.warnings.push_back(fmt::format("Nothing starts this pipeline yet: add a trigger before {}.", kind.name));
    }
    place_account_boxes(kind, node.id, i, build);
    // Runs once the settings are final, so that the list names what is still open and not what an
    // adjustment above has filled in.
    std::vector<std::string> problems = settings_problems(kind, node.config);
    problems.insert(problems.end(), notes.begin(), notes.end());
    if (!problems.empty()) build.needed.push_back({node.id, kind.name, std::move(problems)});
    if (!notes.empty()) {
      if (auto link = comment_action_for_service(kind.type_id)) task_links[node.id] = std::string(link->setting);
    }
    result.steps.push_back(node.id);
    // The id must be copied before the node is moved away below. The pointer to the kind may
    // outlive this turn of the loop because it refers to the catalogue's entry.
    build.previous_id = node.id;
    build.previous_kind = &kind;
    previous_was_note = false;
    build.nodes.push_back(std::move(node));
  }
  // The build's warnings come after those of choosing the entries, in the order they arose.
  result.warnings.insert(result.warnings.end(), build.warnings.begin(), build.warnings.end());
  result.nodes = std::move(build.nodes);
  result.edges = std::move(build.edges);
  result.needed = std::move(build.needed);
  if (!result.gaps.empty()) result.site = request_site(inputs.request);
  // fix_via_links works on a Workflow, so nodes and edges are lent to one and taken back. The
  // private data check follows on the settled links, and the questions come last so that none is
  // asked about a removed step.
  Workflow graph;
  graph.nodes = std::move(result.nodes);
  graph.edges = std::move(result.edges);
  fix_via_links(graph, catalogue);
  result.nodes = std::move(graph.nodes);
  result.edges = std::move(graph.edges);
  remove_cloud_steps_fed_private_data(result, catalogue);
  result.questions = plan_questions(result.steps, result.nodes, catalogue, task_links);
  if (inputs.settings.is_object()) {
    // The name shares the settings object with the numbered answers and is ignored unless it is a
    // string.
    if (auto name = inputs.settings.find("whole_pipeline_name"); name != inputs.settings.end() && name->is_string()) {
      result.name = clean_pipeline_name(name->get_ref<const std::string&>());
    }
  }
  return result;
}

// Site and name are written as null when they are absent, so the reader finds the same keys in
// each answer.
OrderedJson plan_result_json(const PlanResult& result) {
  OrderedJson out = OrderedJson::object();
  out["summary"] = result.summary;
  out["nodes"] = serialize_nodes(result.nodes);
  out["edges"] = serialize_edges(result.edges);
  OrderedJson needed = OrderedJson::array();
  for (const auto& item : result.needed) {
    OrderedJson entry = OrderedJson::object();
    entry["nodeId"] = item.node_id;
    entry["name"] = item.name;
    entry["items"] = item.items;
    needed.push_back(std::move(entry));
  }
  out["needed"] = std::move(needed);
  out["warnings"] = result.warnings;
  out["gaps"] = result.gaps;
  out["site"] = or_null(result.site);
  out["steps"] = result.steps;
  out["model"] = result.model;
  out["name"] = or_null(result.name);
  OrderedJson questions = OrderedJson::array();
  for (const auto& question : result.questions) {
    OrderedJson entry = OrderedJson::object();
    entry["nodeId"] = question.node_id;
    entry["keys"] = question.keys;
    entry["picked"] = question.picked;
    questions.push_back(std::move(entry));
  }
  out["questions"] = std::move(questions);
  return out;
}

}  // namespace vantrel::planner
