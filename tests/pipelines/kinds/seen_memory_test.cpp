/*
 * Checks the memory a trigger keeps between checks: a time, a link to continue from and the ids it
 * has already seen. read_seen_memory turns stored text into that record or into nothing,
 * seen_memory_json writes it back, and remember_seen both tests an id and records it. The last
 * test joins the three in the order a check needs: read, filter, update, store.
 */
#include "pipelines/kinds/seen_memory.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_pipeline_host.hpp"

namespace vantrel::nodes {
namespace {

TEST(ReadSeenMemory, LenientExceptForTheLink) {
  using Seen = std::vector<std::string>;
  // Without a text link the whole memory counts as absent, as does text that isn't one JSON
  // object. Other bad parts fall back alone: a time that is no integer becomes 0, and entries of
  // seen that aren't texts are dropped. 9223372036854775808 is one above the largest signed 64-bit
  // number, so it becomes 0 too, while -7 is kept.
  const std::vector<std::pair<std::optional<std::string>, std::optional<SeenMemory>>> cases = {
      {R"({"link":"x"})", SeenMemory{"x", 0, {}}},
      {R"({"at":5,"seen":["a"]})", std::nullopt},
      {R"({"at":5,"link":7})", std::nullopt},
      {R"({"link":"x","seen":["a",3,null,"b"]})", SeenMemory{"x", 0, Seen{"a", "b"}}},
      {R"({"link":"x","at":1.5})", SeenMemory{"x", 0, {}}},
      {R"({"link":"x","at":"5"})", SeenMemory{"x", 0, {}}},
      {R"({"link":"x","at":-7})", SeenMemory{"x", -7, {}}},
      {R"({"link":"x","at":9223372036854775808})", SeenMemory{"x", 0, {}}},
      {R"({"link":"x","seen":"a"})", SeenMemory{"x", 0, {}}},
      {R"({"link":"x"} trailing)", std::nullopt},
      {R"(["link"])", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(read_seen_memory(value), expected) << value.value_or("none");
}

TEST(SeenMemory, WrittenFormRoundTrips) {
  // The quote inside the link shows that it is escaped on writing and restored on reading.
  const SeenMemory memory{"https://graph.microsoft.com/v1.0/me/delta?token=a\"b", 900, {"a1", "b2"}};
  EXPECT_EQ(seen_memory_json(memory),
            R"({"at":900,"link":"https://graph.microsoft.com/v1.0/me/delta?token=a\"b","seen":["a1","b2"]})");
  EXPECT_EQ(read_seen_memory(seen_memory_json(memory)), memory);
}

TEST(RememberSeen, FiltersAndRecordsInOneCall) {
  SeenMemory memory;
  EXPECT_FALSE(remember_seen(memory, ""));
  EXPECT_TRUE(remember_seen(memory, "a"));
  EXPECT_FALSE(remember_seen(memory, "a"));
  // "a" and id1 to id199 make 200 ids, the most that are kept.
  for (int i = 1; i < 200; ++i) EXPECT_TRUE(remember_seen(memory, "id" + std::to_string(i)));
  ASSERT_EQ(memory.seen.size(), 200u);
  // A known id returns false and pushes nothing out, even when the list is full.
  EXPECT_FALSE(remember_seen(memory, "id50"));
  EXPECT_EQ(memory.seen.size(), 200u);
  // The 201st id drops the oldest one, "a", so id1 moves to the front. From then on "a" would
  // count as new again.
  EXPECT_TRUE(remember_seen(memory, "new"));
  EXPECT_EQ(memory.seen.size(), 200u);
  EXPECT_EQ(memory.seen.front(), "id1");
  EXPECT_EQ(memory.seen.back(), "new");
}

// How a trigger uses it across two checks, through the host's memory.
TEST(SeenMemory, CarriesAcrossChecksThroughTriggerMemory) {
  testing::FakePipelineHost host;
  const std::string key = "seen/p1/n1";
  auto check = [&](const std::vector<std::string>& items, std::int64_t at) {
    // On the first check nothing is stored, so an empty memory stands in and each id counts as
    // new.
    SeenMemory memory = read_seen_memory(host.memory_get(key)).value_or(SeenMemory{});
    std::vector<std::string> fresh;
    for (const auto& id : items) {
      if (remember_seen(memory, id)) fresh.push_back(id);
    }
    memory.at = at;
    memory.link = "next-" + std::to_string(at);
    // Stored after the loop, so the ids recorded by remember_seen are in it. Without this step the
    // next check would report them again.
    host.memory_put(key, seen_memory_json(memory));
    return fresh;
  };
  EXPECT_EQ(check({"a", "b"}, 100), (std::vector<std::string>{"a", "b"}));
  // "b" is known from the first check, and the second "c" from the first one in the same list.
  EXPECT_EQ(check({"b", "c", "c"}, 200), (std::vector<std::string>{"c"}));
  EXPECT_EQ(host.memory[key], R"({"at":200,"link":"next-200","seen":["a","b","c"]})");
}

}  // namespace
}  // namespace vantrel::nodes
