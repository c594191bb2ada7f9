// The operations of the five Google Sheets kinds: the row trigger with the
// digests it remembers, and the four actions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/node_spec.hpp"
#include "pipelines/nodes/sheets/values.hpp"

namespace vantrel::nodes {

inline constexpr char kSheetsNoAccount[] = "No Google account is connected to this trigger.";
inline constexpr char kSheetsTestNoAccount[] = "Connect this trigger to a Google account's Drive, Docs and Sheets.";
inline constexpr char kSheetHasNoRows[] = "The sheet has no rows yet.";
inline constexpr char kWriteRowValues[] = "Write the row's values in Row.";
inline constexpr char kNameCellsToChange[] = "Name the cells to change in Set.";
inline constexpr char kNoRowMatches[] = "No row matches.";
inline constexpr char kHeaderChangedMeanwhile[] =
    "The first row of \u201c{}\u201d changed while Vantrel waited for your answer, so the row wasn't added. Run it "
    "again to add it under the columns as they are now.";
inline constexpr char kRowChangedMeanwhile[] =
    "Row {} of \u201c{}\u201d changed while Vantrel waited for your answer, so it was left as it is. Run it again to "
    "change the row as it is now.";
inline constexpr char kNameColumnToLookIn[] = "Name the column to look in";
inline constexpr char kCellsLookLike[] = "Cells must look like A1:D50";

inline constexpr std::size_t kRowsPerCheck = 25;
inline constexpr std::size_t kMostRecords = 1'000;

// 64-bit FNV-1a of the cells, each followed by the unit separator, as 16 hex digits.
std::string row_digest(const Cells& cells);
// The remembered digests; none unless the text is a JSON array of at most
// 5,000 texts.
std::optional<std::vector<std::string>> read_row_digests(std::string_view text);

std::unique_ptr<NodeTrigger> make_row_trigger(const Json& settings, const TriggerContext& context);
std::expected<StepOutput, StepError> row_trigger_run(RunContext& context, const Json& settings, const Json& input);

std::expected<StepOutput, StepError> append_row_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> update_row_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> find_row_run(RunContext& context, const Json& settings, const Json& input);
std::expected<StepOutput, StepError> read_rows_run(RunContext& context, const Json& settings, const Json& input);
std::vector<std::string> validate_find_column(const Json& settings);
std::vector<std::string> validate_cells(const Json& settings);

}  // namespace vantrel::nodes
