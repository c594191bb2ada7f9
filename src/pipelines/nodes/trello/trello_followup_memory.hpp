// What the Trello follow-up source keeps between the calls of a check: each
// card's board, and each board's comments once read. Keyed by the host and
// the account, so two hosts never see each other's entries; both maps are
// bounded and drop the least recently written first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "pipelines/nodes/followup/followup_source.hpp"
#include "pipelines/nodes/kit/lru_map.hpp"

namespace vantrel::nodes {

// Card id to its comments, newest first.
using TrelloBoardComments = std::map<std::string, std::vector<FollowupComment>, std::less<>>;

inline constexpr std::size_t kTrelloCardBoardsLimit = 50'000;
inline constexpr std::size_t kTrelloBoardCommentsLimit = 64;

class TrelloFollowupMemory {
 public:
  explicit TrelloFollowupMemory(std::size_t card_limit = kTrelloCardBoardsLimit,
                                std::size_t board_limit = kTrelloBoardCommentsLimit)
      : cards_(card_limit), boards_(board_limit) {}

  void remember_card(std::uint64_t host, std::string_view account, std::string_view card, std::string_view board);
  std::optional<std::string> card_board(std::uint64_t host, std::string_view account, std::string_view card) const;
  // The board's comments must be read again before they are used.
  void mark_unread(std::uint64_t host, std::string_view account, std::string_view board);
  // The board's comments, shared rather than copied: every card of the board
  // looks into them. None when not read since the last listing.
  std::shared_ptr<const TrelloBoardComments> board_comments(std::uint64_t host, std::string_view account,
                                                            std::string_view board) const;
  std::shared_ptr<const TrelloBoardComments> store_comments(std::uint64_t host, std::string_view account,
                                                            std::string_view board, TrelloBoardComments comments);
  std::size_t card_count() const;
  std::size_t board_count() const;

 private:
  using Key = std::tuple<std::uint64_t, std::string, std::string>;
  mutable std::mutex mutex_;
  LruMap<Key, std::string> cards_;
  LruMap<Key, std::shared_ptr<const TrelloBoardComments>> boards_;
};

// The one the source uses, for the whole process.
TrelloFollowupMemory& trello_followup_memory();

}  // namespace vantrel::nodes
