// Google Docs, Drive and Sheets on one TLS loopback server behind
// docs.googleapis.com, www.googleapis.com and sheets.googleapis.com, as one
// model with state: docs made of structural elements (paragraphs of text
// runs, tables, a table of contents) that documents.get serves and
// batchUpdate changes with replaceAllText and insertText; Drive's copy of a
// file; and spreadsheets of named tabs read and written by A1 ranges (quoted
// tab names, rows such as "1:1", columns up to ZZZ), answered as Sheets
// answers: without trailing empty cells or rows, appends below the last
// filled row, every write with its valueInputOption and updatedRange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // Json members need the full type

#include "base/json.hpp"
#include "support/loopback_server.hpp"

namespace vantrel::testing {

class GoogleFilesFake {
 public:
  GoogleFilesFake();
  ~GoogleFilesFake();
  GoogleFilesFake(const GoogleFilesFake&) = delete;
  GoogleFilesFake& operator=(const GoogleFilesFake&) = delete;

  using Grid = std::vector<std::vector<std::string>>;
  // One write of values as the service received it.
  struct ValuesWrite {
    std::string operation;  // "append" or "update"
    std::string range;      // decoded, from the path
    std::string value_input_option;
    std::string insert_data_option;
    Json body;
  };

  // A doc of one paragraph per text (each ends with a line feed when it lacks one).
  void put_doc(const std::string& id, const std::string& title, const std::vector<std::string>& paragraphs);
  // A doc with the body content given as Docs structural elements.
  void put_doc_content(const std::string& id, const std::string& title, Json content);
  void put_spreadsheet(const std::string& id, const std::string& name, const std::vector<std::string>& tabs);
  void set_tab(const std::string& id, const std::string& tab, Grid rows);
  void set_cell(const std::string& id, const std::string& tab, std::size_t row, std::size_t column,
                std::string value);
  void remove_file(const std::string& id);

  // The doc's text runs joined, tables included.
  std::string doc_text(const std::string& id) const;
  std::optional<std::string> title(const std::string& id) const;
  bool has_file(const std::string& id) const;
  std::size_t file_count() const;
  // The tab's cells, trailing empty cells and rows dropped.
  Grid tab(const std::string& id, const std::string& tab) const;
  std::vector<ValuesWrite> values_writes() const;

  // The next call of `operation` answers `reply` instead; operations are
  // "documents.get", "documents.batchUpdate", "files.copy", "values.get",
  // "values.append" and "values.update".
  void fail_next(const std::string& operation, ServerReply reply);
  std::size_t calls(const std::string& operation) const;

  std::uint16_t port() const;
  const std::string& ca_pem() const;
  std::vector<ReceivedRequest> requests() const;

 private:
  struct State;
  ServerReply answer(const ReceivedRequest& request);
  std::shared_ptr<State> state_;
  std::unique_ptr<LoopbackServer> server_;
};

// A Google API error answer: {"error": {"code", "message", "status"}}.
ServerReply google_error_reply(int status, std::string_view message);
// The path of a request target, percent-decoded, without its query.
std::string google_fake_path(const std::string& target);

}  // namespace vantrel::testing
