// Files the user picked with Google's picker, which is all the Google file
// steps may open: their account holds only the drive.file permission. The
// picker stores them in a step's "files" setting; this reads them back and
// tells which links really point at them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "pipelines/kinds/requests.hpp"

namespace vantrel::nodes {

inline constexpr char kChooseAtLeastOneFile[] = "Choose at least one file";
inline constexpr char kCantOpenPickedFile[] =
    "Can't open \u201c{}\u201d any more: it was deleted, or its access was removed. Choose it again.";
inline constexpr char kGoogleFileNoAccount[] =
    "Choose an account in this step's settings, or put it after a Google trigger.";
inline constexpr std::size_t kMostChosenFiles = 25;
inline constexpr char kGoogleDocMimeType[] = "application/vnd.google-apps.document";
inline constexpr char kGoogleSheetMimeType[] = "application/vnd.google-apps.spreadsheet";

struct ChosenFile {
  std::string id;  // only ASCII letters, digits, "-" and "_": safe in an address
  std::string name;
  std::string url;
  std::string mime_type;
};

// The "drive.file" permission written out in full.
std::string drive_file_scope();

// Sets the schema's "files" property to the picker for `mime_type`.
void drive_files_setting(Json& schema, std::string_view mime_type, std::string_view title,
                         std::string_view description, std::size_t max_items);

// The picked files in order, at most 25; entries that aren't a picked file are skipped.
std::vector<ChosenFile> chosen_files(const Json& settings);
std::vector<std::string> validate_chosen_files(const Json& settings);

// The id after the first "d" or "folders" segment of the link's path.
std::optional<std::string> file_id_from_link(std::string_view link);
// The link when it is a Google Docs or Drive page of exactly this file.
std::optional<std::string> link_if_names_file(std::string_view url, std::string_view file_id);

// "Can't open “name” any more…"
std::string cant_open_message(std::string_view name);
// The failure of a request about a picked file: a 404 is that sentence,
// anything else the shared rule.
StepError picked_file_error(std::string_view name, HttpError error);

}  // namespace vantrel::nodes
