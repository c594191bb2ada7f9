// Google Sheets API v4 values as the five Sheets kinds use them: the picked
// spreadsheet and tab, A1 ranges, cells read as texts, column names from the
// first row, rows as records, finding a row by a column's value, the
// "Column: value" lines and their place in a row, appending a row, and the
// failures of it all. Writes are always RAW, so a value is never run as a
// formula.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/requests.hpp"
#include "pipelines/kinds/step_error.hpp"
#include "pipelines/nodes/drive/picked_files.hpp"

namespace vantrel {
class PipelineHost;
}

namespace vantrel::nodes {

inline constexpr char kSheetsBase[] = "https://sheets.googleapis.com/v4";

inline constexpr char kChooseTheSpreadsheet[] = "Choose the spreadsheet in this step's settings.";
inline constexpr char kNoSuchColumn[] = "There's no column \u201c{}\u201d in the first row.";
inline constexpr char kSheetsAnswerUnreadable[] = "Google Sheets sent an answer Vantrel couldn't read.";
inline constexpr char kWriteColumnValue[] = "Write each value as \u201cColumn: value\u201d when matching columns by name.";

// Every reading kind reads columns A to ZZ, and finding looks at no more rows than this.
inline constexpr char kWholeTab[] = "A1:ZZ";
inline constexpr std::size_t kMostRowsRead = 5'000;

using Cells = std::vector<std::string>;
using SheetRows = std::vector<Cells>;

void spreadsheet_settings(Json& schema);
void row_values_setting(Json& schema, std::string_view title, std::string_view description);
void find_row_settings(Json& schema);

std::expected<ChosenFile, StepError> spreadsheet_ref(const Json& settings);
// "'Tab'!cells", apostrophes doubled; just the cells for an empty tab name.
std::string a1_range(std::string_view tab, std::string_view cells);
// 0 is A, 25 Z, 26 AA, 701 ZZ.
std::string column_letters(std::size_t n);
// The "sheet" setting, a text or empty.
std::string tab_setting(const Json& settings);

// An answer that isn't a JSON object is a failure, never an empty tab.
std::expected<SheetRows, HttpError> get_values(PipelineHost& host, std::string_view account,
                                               const ChosenFile& spreadsheet, std::string_view range);
// The number of cells of the longest row.
std::size_t widest_row(const SheetRows& rows);
// The header's trimmed cell at each position, else the column's letters.
std::vector<std::string> column_names(const Cells* header, std::size_t width);
Json row_record(const std::vector<std::string>& names, const Cells& cells, std::uint64_t row_number);

struct FindResult {
  SheetRows rows;
  Cells header;
  bool found = false;
  std::size_t index = 0;
};
std::expected<FindResult, StepError> find_row(PipelineHost& host, std::string_view account,
                                              const ChosenFile& spreadsheet, const Json& settings, const Json& input);

struct ValueItem {
  std::optional<std::string> column;
  std::string value;
};
std::vector<ValueItem> value_lines(const Json& settings, const Json& input, bool by_name);
std::expected<void, StepError> place_by_header(const Cells& header, const std::vector<ValueItem>& items, Cells& row);
// The range the service says it wrote, or null.
std::expected<Json, StepError> append_values(PipelineHost& host, std::string_view account,
                                             const ChosenFile& spreadsheet, std::string_view tab, const Cells& cells);

StepError sheets_step_error(std::string_view name, HttpError error);

// A text the service gave for a cell, and what the steps write for a value
// the user edited: texts as they are, nothing for null, else compact JSON.
std::string cell_text(const Json& value);

}  // namespace vantrel::nodes
