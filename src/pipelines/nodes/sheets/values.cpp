/*
 * Reads and writes Google Sheets cells over the v4 REST API, holding cells as texts. get_values
 * fetches a range and streams the answer into rows; find_row uses it to load the tab, takes the
 * first row as the header and looks for a value beneath it. For writing, value_lines turns the
 * settings text into items, place_by_header puts them in their columns, and append_values posts
 * the finished row. Finding and placing look up columns through the same helper, so they agree on
 * what counts as a match.
 */
#include "pipelines/nodes/sheets/values.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "pipelines/kinds/host.hpp"
#include "pipelines/kinds/settings_pieces.hpp"
#include "pipelines/kinds/template.hpp"
#include "pipelines/kinds/text_helpers.hpp"

namespace vantrel::nodes {
namespace {

// Texts of different lengths are settled before either is lowered.
bool same_in_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The first header cell whose trimmed text is `name` in any case.
std::optional<std::size_t> header_position(const Cells& header, std::string_view name) {
  // Only the header side is trimmed here, so the name must come in trimmed, as find_row and
  // value_lines see to. Of two columns with the same name the leftmost wins.
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (same_in_any_case(trim_unicode_space(header[i]), name)) return i;
  }
  return std::nullopt;
}

StepError no_such_column(std::string_view name) { return step_problem(fmt::format(fmt::runtime(kNoSuchColumn), name)); }

// The values answer read straight into rows: a row's text cells go from the
// answer's text into the row with no tree between them, which for a tab of
// thousands of rows is most of a check. Everything else is built as JSON the
// way parse_json would (a repeated member is refused at any depth) and
// dropped, or for a cell that isn't text, written as the cell's text.
class RowsReader {
 public:
  // Three nested containers are read without a tree: the answer object, its "values" array and
  // each row array. A container outside that shape goes to tree_ until it closes, and depth_
  // stands still meanwhile. For {"values":[["a",["b"]]]} depth_ goes 1, 2, 3; then ["b"] is
  // forwarded and comes back as one cell holding its JSON text.
  void begin(bool array) {
    if (forwarding()) return forward_begin(array);
    switch (depth_) {
      case 0:
        root_is_object_ = !array;
        if (array) return start_forward(array, Target::dropped);
        break;
      case 1:
        if (!array || !in_values_) return start_forward(array, Target::dropped);
        break;
      case 2:
        // The row is added even when the entry is an object whose content is dropped. The empty
        // row holds its place, so the rows after it keep their numbers.
        rows_.emplace_back();
        if (!array) return start_forward(array, Target::dropped);
        // Rows are mostly as wide as the one before.
        rows_.back().reserve(width_);
        break;
      default: return start_forward(array, Target::cell);
    }
    ++depth_;
  }

  void end() {
    if (!forwarding()) {
      // The comparison sees the depth before the decrement, so 3 means a row has just closed; its
      // size is what the next row reserves.
      if (depth_-- == 3) width_ = rows_.back().size();
      return;
    }
    tree_.end();
    // Inner closes only lower the count. The outermost one brings it to 0 and yields the finished
    // value, which is kept only when it stands for a cell.
    if (--forward_depth_ > 0) return;
    Json value = tree_.take();
    if (target_ == Target::cell) rows_.back().push_back(cell_text(value));
  }

  bool key(std::string&& name) {
    if (forwarding()) return tree_.key(std::move(name));
    // Only the root object's keys get this far, so a member named "values" deeper in the answer
    // doesn't turn row reading on. The result is false for a name seen before.
    in_values_ = name == "values";
    return top_names_.insert(std::move(name)).second;
  }

  void string(std::string&& value) {
    if (depth_ == 3 && !forwarding()) {
      rows_.back().push_back(std::move(value));
      return;
    }
    scalar(Json(std::move(value)));
  }
  void unsigned_number(std::uint64_t value) { scalar(Json(value)); }
  void signed_number(std::int64_t value) { scalar(Json(value)); }
  void double_number(double value) { scalar(Json(value)); }
  void boolean(bool value) { scalar(Json(value)); }
  void null() { scalar(Json()); }

  bool root_is_object() const { return root_is_object_; }
  SheetRows take_rows() { return std::move(rows_); }

 private:
  enum class Target : std::uint8_t { dropped, cell };

  bool forwarding() const { return forward_depth_ > 0; }
  // The count restarts at 0 because forward_begin counts this container too, which makes it 1 and
  // turns forwarding() on.
  void start_forward(bool array, Target target) {
    target_ = target;
    forward_depth_ = 0;
    forward_begin(array);
  }
  void forward_begin(bool array) {
    ++forward_depth_;
    tree_.begin(array);
  }

  // Where a scalar lands depends on the depth: inside a row it's a cell, directly in "values" it
  // leaves an empty row to hold the position, and elsewhere it's ignored. A scalar as the whole
  // answer leaves root_is_object_ false, so get_values refuses it.
  void scalar(Json value) {
    if (forwarding()) return tree_.put(std::move(value));
    if (depth_ == 2) rows_.emplace_back();
    if (depth_ == 3) rows_.back().push_back(cell_text(value));
  }

  // Depth of the containers read as rows: 1 in the answer, 2 in "values", 3 in a row.
  int depth_ = 0;
  bool root_is_object_ = false;
  bool in_values_ = false;
  std::size_t width_ = 0;
  std::set<std::string, std::less<>> top_names_;
  SheetRows rows_;
  // Set when forwarding starts and read when the forwarded container closes.
  Target target_ = Target::dropped;
  int forward_depth_ = 0;
  JsonTreeBuilder<Json> tree_;
};

}  // namespace

void spreadsheet_settings(Json& schema) {
  drive_files_setting(schema, kGoogleSheetMimeType, "Spreadsheet",
                      "Choose it with Google's picker; Vantrel can open only the files picked here.", 1);
  schema["properties"]["sheet"] = Json{
      {"type", "string"},
      {"title", "Sheet"},
      {"description", "The tab's name, as shown at the bottom of the spreadsheet. Empty for the first tab."},
      {"maxLength", 200}};
  schema["properties"]["hasHeader"] = Json{{"type", "boolean"}, {"title", "The first row holds column names"}};
}

void row_values_setting(Json& schema, std::string_view title, std::string_view description) {
  schema["properties"]["values"] = Json{{"type", "string"},
                                        {"title", title},
                                        {"description", description},
                                        {"maxLength", 20'000},
                                        {"format", "textarea"}};
}

void find_row_settings(Json& schema) {
  schema["properties"]["findColumn"] = Json{{"type", "string"},
                                            {"title", "Find the row whose column"},
                                            {"description", "A column's name in the first row, in any case."},
                                            {"maxLength", 200}};
  schema["properties"]["findValue"] =
      Json{{"type", "string"},
           {"title", "is"},
           {"description",
            "The value to look for, such as {{fromAddress}}. The first row from the top whose cell is the same (in any "
            "case, spaces around it ignored) is the one."},
           {"maxLength", 1'000}};
}

// Only the first chosen file is used, and having none is reported as a problem with the settings.
std::expected<ChosenFile, StepError> spreadsheet_ref(const Json& settings) {
  auto files = chosen_files(settings);
  if (files.empty()) return std::unexpected(step_problem(kChooseTheSpreadsheet));
  return std::move(files.front());
}

// Tab "Bob's" with cells "A1:ZZ" gives 'Bob''s'!A1:ZZ. The result isn't percent-encoded:
// get_values and append_values do that for the URL, and append_values also needs the plain form in
// its body.
std::string a1_range(std::string_view tab, std::string_view cells) {
  const std::string_view name = trim_unicode_space(tab);
  if (name.empty()) return std::string(cells);
  std::string quoted;
  for (char c : name) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return fmt::format("'{}'!{}", quoted, cells);
}

std::string column_letters(std::size_t n) {
  std::string letters;
  for (;;) {
    letters.insert(letters.begin(), static_cast<char>('A' + n % 26));
    if (n < 26) return letters;
    // Column letters have no zero digit, so each carry to the left is one less than in plain base
    // 26. For n = 27, 27 % 26 = 1 gives B, then 27 / 26 - 1 = 0 gives A: AB.
    n = n / 26 - 1;
  }
}

std::string tab_setting(const Json& settings) { return member_text(settings, "sheet"); }

std::string cell_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return write_json(value);
}

std::expected<SheetRows, HttpError> get_values(PipelineHost& host, std::string_view account,
                                               const ChosenFile& spreadsheet, std::string_view range) {
  HttpRequest request;
  // The range is a single path segment; a tab name may hold spaces, slashes or question marks that
  // would otherwise change the URL.
  request.url = fmt::format("{}/spreadsheets/{}/values/{}", kSheetsBase, spreadsheet.id, percent_encode(range));
  request.query = {{"majorDimension", "ROWS"}};
  // Asked for as text so that RowsReader can go through it once, with no tree built first.
  request.answer_as_text = true;
  auto answer = host.send_request(account, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  RowsReader reader;
  // A host that read the answer as JSON already hands over the tree.
  const std::string text = answer->text ? std::move(*answer->text) : write_json(answer->json);
  // Read as an empty tab, a page from a proxy would make a trigger forget its rows.
  if (!read_json_strict(text, kMaxJsonDepth, reader) || !reader.root_is_object()) {
    HttpError unreadable;
    unreadable.message = kSheetsAnswerUnreadable;
    return std::unexpected(std::move(unreadable));
  }
  // An object without "values" ends here with no rows, which is how an empty tab reads.
  return reader.take_rows();
}

std::size_t widest_row(const SheetRows& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  return width;
}

std::vector<std::string> column_names(const Cells* header, std::size_t width) {
  std::vector<std::string> names;
  names.reserve(width);
  for (std::size_t i = 0; i < width; ++i) {
    // A missing header, a blank cell and a header shorter than the width all fall back to letters:
    // "Name" and " " at width 3 give Name, B, C.
    const std::string_view cell = header && i < header->size() ? trim_unicode_space((*header)[i]) : "";
    names.push_back(cell.empty() ? column_letters(i) : std::string(cell));
  }
  return names;
}

Json row_record(const std::vector<std::string>& names, const Cells& cells, std::uint64_t row_number) {
  Json record = Json::object();
  // A row shorter than the names gets empty texts for the rest, so records made with the same
  // names have the same members. When two columns share a name, the later cell stays.
  for (std::size_t j = 0; j < names.size(); ++j) record[names[j]] = j < cells.size() ? cells[j] : std::string();
  // Written after the columns, so these two replace a column called "rowNumber" or "values". The
  // cells in "values" still hold the whole row by position, including those beyond the names.
  record["rowNumber"] = row_number;
  record["values"] = cells;
  return record;
}

std::expected<FindResult, StepError> find_row(PipelineHost& host, std::string_view account,
                                              const ChosenFile& spreadsheet, const Json& settings, const Json& input) {
  auto read = get_values(host, account, spreadsheet, a1_range(tab_setting(settings), kWholeTab));
  if (!read) return std::unexpected(sheets_step_error(spreadsheet.name, std::move(read.error())));
  FindResult result;
  result.rows = std::move(*read);
  // The header counts towards the limit, so at most 4,999 rows are searched.
  if (result.rows.size() > kMostRowsRead) result.rows.resize(kMostRowsRead);
  if (!result.rows.empty()) result.header = result.rows.front();

  const std::string column(trim_unicode_space(member_text(settings, "findColumn")));
  const auto position = header_position(result.header, column);
  // An empty tab has an empty header and so ends here as well, reported as a missing column.
  if (!position) return std::unexpected(no_such_column(column));
  const std::string wanted(trim_unicode_space(render_template(member_text(settings, "findValue"), input)));
  // Starts at 1 to skip the header. The range begins at A1, so index 4 is row 5 of the sheet.
  for (std::size_t i = 1; i < result.rows.size(); ++i) {
    const Cells& row = result.rows[i];
    // A row can end before the column. Such a row is passed over, even when the wanted value is
    // empty.
    if (*position < row.size() && same_in_any_case(trim_unicode_space(row[*position]), wanted)) {
      result.found = true;
      result.index = i;
      break;
    }
  }
  return result;
}

// Each line that isn't blank becomes one item, in order. Without by_name a colon means nothing and
// the whole line is the value; with it, a line lacking a colon gets no column, which
// place_by_header then refuses.
std::vector<ValueItem> value_lines(const Json& settings, const Json& input, bool by_name) {
  std::vector<ValueItem> items;
  const std::string values = member_text(settings, "values");
  for (std::string_view line : lines_of(values)) {
    line = trim_unicode_space(line);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (by_name && colon != std::string_view::npos) {
      // The line is split at its first colon, so "Due: 10:30" gives column "Due" and value
      // "10:30". Splitting comes before rendering: a colon or line break in the filled-in text
      // stays inside the value, and the column name is taken as written.
      items.push_back(ValueItem{std::string(trim_unicode_space(line.substr(0, colon))),
                                render_template(trim_unicode_space(line.substr(colon + 1)), input)});
    } else {
      items.push_back(ValueItem{std::nullopt, render_template(line, input)});
    }
  }
  return items;
}

// Changes only the named cells and leaves the others as they came, so the row can be empty or
// already filled. The first bad item ends the work with the earlier ones already placed, so the
// row is of use only on success.
std::expected<void, StepError> place_by_header(const Cells& header, const std::vector<ValueItem>& items, Cells& row) {
  for (const auto& item : items) {
    if (!item.column) return std::unexpected(step_problem(kWriteColumnValue));
    const auto position = header_position(header, *item.column);
    if (!position) return std::unexpected(no_such_column(*item.column));
    // The row grows just far enough, with empty texts in the gap: a row of 2 cells and position 4
    // gives 5 cells, with 2 and 3 empty.
    if (row.size() <= *position) row.resize(*position + 1);
    row[*position] = item.value;
  }
  return {};
}

std::expected<Json, StepError> append_values(PipelineHost& host, std::string_view account,
                                             const ChosenFile& spreadsheet, std::string_view tab, const Cells& cells) {
  const std::string range = a1_range(tab, "A1");
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/spreadsheets/{}/values/{}:append", kSheetsBase, spreadsheet.id, percent_encode(range));
  // INSERT_ROWS makes the service add a new row for the values rather than write over cells below
  // the table.
  request.query = {{"valueInputOption", "RAW"}, {"insertDataOption", "INSERT_ROWS"}};
  request.body = JsonBody{Json{{"majorDimension", "ROWS"}, {"range", range}, {"values", Json::array({Json(cells)})}}};
  auto answer = request_json(host, account, std::move(request));
  if (!answer) return std::unexpected(sheets_step_error(spreadsheet.name, std::move(answer.error())));
  const Json* updates = find_member(*answer, "updates");
  const Json* range_out = updates ? find_member(*updates, "updatedRange") : nullptr;
  // The request has succeeded by now, so an answer without the range gives null rather than an
  // error that would suggest nothing was added.
  return range_out ? *range_out : Json();
}

StepError sheets_step_error(std::string_view name, HttpError error) { return picked_file_error(name, std::move(error)); }

}  // namespace vantrel::nodes
