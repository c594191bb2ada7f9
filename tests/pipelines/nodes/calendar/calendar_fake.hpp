// Google Calendar API v3 on loopback behind www.googleapis.com, with state:
// events that carry created, updated, status and attendees; a change log
// that sync tokens point into (a token the test expires answers 410); pages
// of a size the test sets; the calendar's time zone; freeBusy worked out
// from the events; and inserts, with the sendUpdates each one asked for.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "pipelines/kinds/text_helpers.hpp"
#include "pipelines/kinds/time_helpers.hpp"
#include "support/fake_service.hpp"

namespace vantrel::testing {

// Undoes query encoding byte by byte: "a%20b" and "a+b" both become "a b", and UTF-8 letters come
// back from their separate bytes. Two hex digits are expected after a percent sign; one too close
// to the end to have them is copied as it is.
inline std::string calendar_fake_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits; the loop's own step then passes the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Query names and values, decoded, in order.
inline std::vector<std::pair<std::string, std::string>> calendar_fake_query(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> query;
  const auto mark = target.find('?');
  if (mark == std::string::npos) return query;
  const std::string rest = target.substr(mark + 1);
  std::size_t at = 0;
  while (at < rest.size()) {
    auto amp = rest.find('&', at);
    // The last pair has no ampersand after it, so it runs to the end and the next start falls
    // outside the loop.
    if (amp == std::string::npos) amp = rest.size();
    const std::string pair = rest.substr(at, amp - at);
    const auto eq = pair.find('=');
    // The pair is split before it is decoded, so an encoded & or = stays inside its value. A name
    // without an equals sign gets an empty value.
    query.emplace_back(calendar_fake_decode(pair.substr(0, eq)),
                       eq == std::string::npos ? std::string() : calendar_fake_decode(pair.substr(eq + 1)));
    at = amp + 1;
  }
  return query;
}

// Returns the first value under that name. A missing parameter gives nullopt, which differs from
// an empty one and compares unequal to any text.
inline std::optional<std::string> calendar_fake_param(const std::string& target, std::string_view name) {
  for (auto& [key, value] : calendar_fake_query(target)) {
    if (key == name) return value;
  }
  return std::nullopt;
}

inline ServerReply calendar_json_reply(const Json& body, int status = 200) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, write_json(body)};
}

// Builds Google's error shape, with the status both on the HTTP reply and in the body, and the
// reason in the first entry of errors.
inline ServerReply calendar_error_reply(int status, std::string_view reason, std::string_view message) {
  return calendar_json_reply(
      Json{{"error",
            {{"code", status},
             {"message", message},
             {"errors", Json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}})}}}},
      status);
}

// The route handlers and the test share the events, counters and logs, so these are used under
// mutex_. The public settings are plain members that tests write without the lock; change them
// only while no request is running.
class CalendarFake {
 public:
  // The handlers capture this, so the object must stay where it was built; its mutex already rules
  // out copying and moving.
  explicit CalendarFake(std::string calendar = "primary") : calendar_(std::move(calendar)) {
    const std::string events = "/calendar/v3/calendars/" + calendar_ + "/events";
    google.on("GET", events, [this](const ReceivedRequest& r) { return list(r); });
    google.on("POST", events, [this](const ReceivedRequest& r) { return insert(r); });
    google.on("POST", "/calendar/v3/freeBusy", [this](const ReceivedRequest& r) { return free_busy(r); });
  }

  // Adds or replaces an event (by id); it counts as a change now.
  void put(Json event) {
    std::lock_guard lock(mutex_);
    // The event must carry a string id; get throws otherwise.
    const std::string id = event["id"].get<std::string>();
    // Status and created are filled in only when missing, so a test can supply its own; updated
    // and htmlLink are overwritten each time.
    if (!event.contains("status")) event["status"] = "confirmed";
    if (!event.contains("created")) event["created"] = nodes::iso_time_from_ms(now_ms);
    event["updated"] = nodes::iso_time_from_ms(now_ms);
    event["htmlLink"] = "https://www.google.com/calendar/event?eid=" + id;
    // Removing the old entry and appending the new one keeps one entry per id, with the latest put
    // at the back.
    std::erase_if(events_, [&](const Entry& e) { return e.event["id"] == id; });
    events_.push_back(Entry{std::move(event), ++sequence_});
  }
  // The event stays in events_ with a new sequence number, so a sync still reports it as
  // cancelled, while window reads and freeBusy leave it out. An unknown id changes nothing.
  void cancel(const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto& entry : events_) {
      if (entry.event["id"] != id) continue;
      entry.event["status"] = "cancelled";
      entry.event["updated"] = nodes::iso_time_from_ms(now_ms);
      entry.sequence = ++sequence_;
    }
  }
  // Every token handed out so far answers 410 from now on.
  void expire_tokens() {
    std::lock_guard lock(mutex_);
    // Tokens carry the generation they were issued in, and list refuses those with a lower one.
    ++generation_;
  }
  // The request bodies as they were sent, before an id or other fields were added.
  std::vector<Json> inserted() const {
    std::lock_guard lock(mutex_);
    return inserted_;
  }
  // One entry for each insert, at the same index as in inserted(); empty when the request had no
  // sendUpdates.
  std::vector<std::string> send_updates() const {
    std::lock_guard lock(mutex_);
    return send_updates_;
  }

  std::int64_t now_ms = 1'792'000'000'000;
  std::size_t page_size = 2500;  // the most items a page holds, whatever maxResults says
  // When false, the last page of an unordered read comes without a nextSyncToken.
  bool sync_token_on_last_page = true;
  std::string time_zone = "Europe/Berlin";
  std::optional<ServerReply> fail_lists;  // every events list answers this
  FakeService google{"www.googleapis.com"};

 private:
  struct Entry {
    Json event;
    // Number of the latest change to this event, taken from sequence_.
    std::uint64_t sequence = 0;
  };

  // Reads either side, "start" or "end", as milliseconds; a whole-day date counts as midnight UTC.
  // The side must exist, because indexing a const Json does not add a missing key.
  static std::optional<std::int64_t> start_ms(const Json& event, std::string_view side) {
    const Json& time = event[std::string(side)];
    if (time.contains("dateTime")) return nodes::parse_timestamp_ms(time["dateTime"].get<std::string>());
    if (time.contains("date")) return nodes::parse_timestamp_ms(time["date"].get<std::string>() + "T00:00:00Z");
    return std::nullopt;
  }

  // Serves three kinds of read from one route: the zone lookup, changes since a sync token, and
  // events in a time window. The last two share the paging at the end.
  ServerReply list(const ReceivedRequest& r) {
    std::lock_guard lock(mutex_);
    // Comes first, so a set failure also hits zone lookups.
    if (fail_lists) return *fail_lists;
    const auto fields = calendar_fake_param(r.target, "fields");
    if (fields == "timeZone") return calendar_json_reply(Json{{"kind", "calendar#events"}, {"timeZone", time_zone}});
    const auto sync = calendar_fake_param(r.target, "syncToken");
    const auto page = calendar_fake_param(r.target, "pageToken");
    const auto time_min = calendar_fake_param(r.target, "timeMin");
    const auto time_max = calendar_fake_param(r.target, "timeMax");
    const auto max_results = calendar_fake_param(r.target, "maxResults");
    const bool ordered = calendar_fake_param(r.target, "orderBy") == "startTime";

    std::vector<Json> matching;
    // A sync token replaces the time window and the status filter, so cancelled events are
    // returned here.
    if (sync) {
      std::uint64_t after = 0;
      std::uint64_t generation = 0;
      // A token reads sync-<sequence>-<generation>, and both numbers must be present.
      if (std::sscanf(sync->c_str(), "sync-%lu-%lu", &after, &generation) != 2) {
        return calendar_error_reply(400, "invalid", "Invalid sync token value.");
      }
      if (generation < generation_) {
        return calendar_error_reply(410, "fullSyncRequired", "Sync token is no longer valid, a full sync is required.");
      }
      std::vector<const Entry*> changed;
      for (const auto& entry : events_) {
        // For example, sync-2-0 returns the events whose latest change is number 3 or higher.
        if (entry.sequence > after) changed.push_back(&entry);
      }
      // cancel raises a sequence number without moving the entry, so events_ is not always in
      // order of change.
      std::ranges::sort(changed, {}, &Entry::sequence);
      for (const Entry* entry : changed) matching.push_back(entry->event);
    } else {
      const auto from = time_min ? nodes::parse_timestamp_ms(*time_min) : std::nullopt;
      const auto until = time_max ? nodes::parse_timestamp_ms(*time_max) : std::nullopt;
      for (const auto& entry : events_) {
        if (entry.event["status"] == "cancelled") continue;
        const auto start = start_ms(entry.event, "start");
        const auto end = start_ms(entry.event, "end");
        // The window is half open: an event that ends exactly at timeMin or starts exactly at
        // timeMax is left out. A missing bound leaves that side open.
        if (from && end && *end <= *from) continue;
        if (until && start && *start >= *until) continue;
        matching.push_back(entry.event);
      }
      if (ordered) {
        std::ranges::stable_sort(matching, {}, [](const Json& e) { return start_ms(e, "start").value_or(0); });
      }
    }
    std::size_t size = page_size;
    if (max_results) size = std::min<std::size_t>(size, std::stoul(*max_results));
    // A page token is just the offset of the next item: five matches in pages of two use no token,
    // then "2", then "4".
    const std::size_t offset = page ? std::stoul(*page) : 0;
    Json answer{{"kind", "calendar#events"}, {"timeZone", time_zone}, {"items", Json::array()}};
    for (std::size_t i = offset; i < matching.size() && i < offset + size; ++i) answer["items"].push_back(matching[i]);
    if (offset + size < matching.size()) {
      answer["nextPageToken"] = std::to_string(offset + size);
      if (ordered) return calendar_json_reply(answer);  // a window read stops at its first page anyway
    } else if (!ordered && sync_token_on_last_page) {
      // Holds the newest sequence number, so the next sync sees only changes made after this
      // answer.
      answer["nextSyncToken"] = fmt::format("sync-{}-{}", sequence_, generation_);
    }
    return calendar_json_reply(answer);
  }

  ServerReply insert(const ReceivedRequest& r) {
    auto body = parse_json(r.body);
    if (!body || !body->is_object()) return calendar_error_reply(400, "parseError", "Parse Error");
    const std::string updates = calendar_fake_param(r.target, "sendUpdates").value_or("");
    Json event = *body;
    {
      // This scope must end before put, which locks the same mutex; std::mutex cannot be locked
      // twice by one thread.
      std::lock_guard lock(mutex_);
      inserted_.push_back(*body);
      send_updates_.push_back(updates);
      // Counted after the body is logged, so the first insert is "new1".
      event["id"] = fmt::format("new{}", inserted_.size());
      event["creator"] = {{"email", "ann@example.com"}, {"self", true}};
      event["organizer"] = {{"email", "ann@example.com"}, {"self", true}};
    }
    put(event);
    std::lock_guard lock(mutex_);
    // put appends, so the last entry is the stored event with its link and times, provided no
    // other change came in between.
    return calendar_json_reply(events_.back().event);
  }

  // Works out busy times for each calendar asked for. Both timeMin and timeMax must be readable
  // times, since they are dereferenced without a check.
  ServerReply free_busy(const ReceivedRequest& r) {
    auto body = parse_json(r.body);
    if (!body || !body->is_object()) return calendar_error_reply(400, "parseError", "Parse Error");
    std::lock_guard lock(mutex_);
    const auto from = nodes::parse_timestamp_ms((*body)["timeMin"].get<std::string>());
    const auto until = nodes::parse_timestamp_ms((*body)["timeMax"].get<std::string>());
    Json calendars = Json::object();
    for (const auto& item : (*body)["items"]) {
      const std::string id = item["id"].get<std::string>();
      if (id != calendar_) {
        // An unknown calendar is an error inside a 200 answer, not a failed request.
        calendars[id] = {{"errors", Json::array({{{"domain", "global"}, {"reason", "notFound"}}})}, {"busy", Json::array()}};
        continue;
      }
      Json busy = Json::array();
      for (const auto& entry : events_) {
        // Whole-day events have a date instead of a dateTime and do not count as busy here.
        if (entry.event["status"] == "cancelled" || !entry.event["start"].contains("dateTime")) continue;
        const auto start = start_ms(entry.event, "start");
        const auto end = start_ms(entry.event, "end");
        if (!start || !end || *end <= *from || *start >= *until) continue;
        // Each event gives its own full period: overlaps are not merged and nothing is cut to the
        // window.
        busy.push_back({{"start", nodes::iso_time_from_ms(*start)}, {"end", nodes::iso_time_from_ms(*end)}});
      }
      calendars[id] = {{"busy", busy}};
    }
    return calendar_json_reply(Json{{"kind", "calendar#freeBusy"},
                                    {"timeMin", (*body)["timeMin"]},
                                    {"timeMax", (*body)["timeMax"]},
                                    {"calendars", calendars}});
  }

  std::string calendar_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Entry> events_;
  // The first change gets number 1, so a token with sequence 0 covers everything.
  std::uint64_t sequence_ = 0;
  std::uint64_t generation_ = 0;
  std::vector<Json> inserted_;
  std::vector<std::string> send_updates_;
};

}  // namespace vantrel::testing
