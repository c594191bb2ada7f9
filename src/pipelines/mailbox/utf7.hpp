// IMAP text the folder list, the fetch and the store share: folder names as
// servers list them (modified UTF-7), the flag words of a fetched message and
// runs of UIDs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipelines/mailbox/imap_codec.hpp"

namespace vantrel {

// The readable name of a listed folder; the name as listed when it can't be
// decoded. Names are only ever decoded: commands use the server's own.
std::string decode_folder_name(std::string_view raw);

// The words of every FLAGS item, in order, as the server wrote them.
std::vector<std::string> flag_words(std::span<const ImapFetchItem> answer);

// "7" for a run of one, "3:5" otherwise; `first` is not above `last`.
std::string uid_run_text(std::uint32_t first, std::uint32_t last);

}  // namespace vantrel
