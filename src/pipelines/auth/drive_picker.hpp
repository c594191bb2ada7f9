// Choosing Google Drive files in Google's own picker: a one-off sign-in whose
// consent page shows the picker, a check that the files were chosen as the
// account's own person, a count of pickings since the account's sign-in, and
// the chosen files read with the account's own token.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "pipelines/accounts/account_service.hpp"
#include "platform/opener.hpp"

namespace vantrel {

namespace commands {
class CommandRegistry;
}

inline constexpr char kNoFilesChosen[] = "No files were chosen.";
inline constexpr std::uint32_t kPicksRefusedFrom = 95;
inline constexpr std::uint32_t kPicksWarnedFrom = 80;
inline constexpr std::size_t kPickedFilesRead = 25;

struct PickedFile {
  Json id;
  Json mime_type;
  Json name;
  Json web_view_link;
};

struct DrivePick {
  std::vector<PickedFile> files;
  std::uint32_t unreadable = 0;
  std::uint32_t picks = 0;
  bool sign_in_soon = false;
};

std::expected<DrivePick, std::string> run_drive_picker(const AccountService& service, platform::Opener& opener,
                                                       Clock& clock, std::string_view account_id,
                                                       std::string_view mime_types, std::uint64_t now_ms);

// "files", "unreadable", "picksSinceSignIn", "signInSoon".
OrderedJson drive_pick_json(const DrivePick& pick);

void bind_drive_picker_command(commands::CommandRegistry& registry);

}  // namespace vantrel
