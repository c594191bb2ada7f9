// The pipeline file: one pipeline carried between users, or from an AI app
// into the program, with the slots the receiver must fill and the names of
// the feeds and tags its feed steps show in.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "pipelines/store/model.hpp"

namespace vantrel {

inline constexpr char kPipelineFormat[] = "vantrel.pipeline";
inline constexpr char kOldPipelineFormat[] = "tessik.pipeline";
inline constexpr std::uint32_t kPipelineFileVersion = 1;
inline constexpr std::size_t kMaxPipelineFileBytes = 1'048'576;
inline constexpr std::size_t kMaxPipelineFileNodes = 500;

// What the receiving user must supply. The variants' order is the numeric
// tag a reader also accepts (0 "account" to 4 "setting").
struct Need {
  struct Account {
    std::string provider;
    bool operator==(const Account&) const = default;
  };
  struct WebCredential {
    std::string origin;
    bool operator==(const WebCredential&) const = default;
  };
  struct McpServer {
    std::string server_name;
    std::vector<std::string> tools;
    bool operator==(const McpServer&) const = default;
  };
  struct EmailList {
    std::string list_name;
    bool operator==(const EmailList&) const = default;
  };
  struct Setting {
    std::string key;
    std::string title;
    std::string hint;
    std::string placeholder;
    bool optional = false;
    bool operator==(const Setting&) const = default;
  };
  std::variant<Account, WebCredential, McpServer, EmailList, Setting> value;
  bool operator==(const Need&) const = default;
};
// "account", "webCredential", "mcpServer", "emailList" or "setting".
std::string_view need_kind_name(const Need& need);

struct Slot {
  std::string id;
  Need need;
  std::vector<std::string> nodes;  // the nodes that use it
  std::uint64_t steps = 0;         // how many steps use it
  bool operator==(const Slot&) const = default;
};

struct TagLabel {
  std::string name;
  std::string colour;
  bool operator==(const TagLabel&) const = default;
};

struct NodeLabels {
  std::optional<std::string> feed;  // the named feed's name
  std::vector<TagLabel> tags;
  bool operator==(const NodeLabels&) const = default;
};

struct PipelineFile {
  std::string format = kPipelineFormat;
  std::uint32_t version = kPipelineFileVersion;
  std::string program_version;  // the "vantrel" member: which program wrote it
  std::string name;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<Slot> slots;
  std::map<std::string, NodeLabels> feed_labels;  // by node id
};

// The readers of every record, for an already parsed value. The first fault
// ends the read with one sentence naming the member or value. Format tag,
// version, size and node limit are the importers' own checks.
std::expected<PipelineFile, std::string> read_pipeline_file(const Json& value);
std::expected<Node, std::string> read_file_node(const Json& value);
std::expected<Slot, std::string> read_slot(const Json& value);
std::expected<NodeLabels, std::string> read_node_labels(const Json& value);
std::expected<TagLabel, std::string> read_tag_label(const Json& value);

OrderedJson slot_json(const Slot& slot);
OrderedJson node_labels_json(const NodeLabels& labels);
OrderedJson pipeline_file_json(const PipelineFile& file);
// The file as saved: two-space indent, no line break after the last brace.
std::string pipeline_file_text(const PipelineFile& file);

}  // namespace vantrel
