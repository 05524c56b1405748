// The device data cache: what is stored, snapshots in byte order, bounds and statistics.
#include "bridge/data_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/log_capture.h"

namespace lumivar::bridge {
namespace {

using namespace std::chrono_literals;

// Feeds device messages into the cache and compares its snapshots, counters and log lines. Input
// goes through payload(), which wraps the data in a message and uses the real parser; output goes
// through text(), which turns a snapshot into JSON so that one string comparison covers names,
// values and order. Caches are addressed by broker and device together. The last two tests work
// against the clock or a second thread.
Payload payload(std::string id, std::string data_json) {
  auto read = read_payload(R"({"uuid":")" + id + R"(","data":)" + data_json + "}");
  // ASSERT_TRUE needs a void function, so a parse error is recorded here and an empty Payload is
  // returned, which avoids calling value() on an error.
  EXPECT_TRUE(read) << read.error();
  return read ? std::move(read).value() : Payload{};
}

std::string text(const std::optional<std::vector<ObjectMember>>& members) {
  if (!members) {
    // Keeps "no cache for this pair" distinct from an existing but empty cache, which prints as
    // {}.
    return "<none>";
  }
  return json::to_text(OrderedObject(*members)).value();
}

TEST(DataCacheTest, StoresOnlyDataMembersAndKeepsOlderValues) {
  DataCacheRegistry cache;
  cache.Update("b:1", payload("D", R"({"data_1":1,"temp":2,"data_2":"a"})"));
  EXPECT_EQ(text(cache.Get("b:1", "D")), R"({"data_1":1,"data_2":"a"})");
  // An update merges: data_1 is absent from this message and keeps its value.
  cache.Update("b:1", payload("D", R"({"data_2":"b"})"));
  EXPECT_EQ(text(cache.Get("b:1", "D")), R"({"data_1":1,"data_2":"b"})");
}

TEST(DataCacheTest, CachesAreKeyedByBrokerAndDevice) {
  DataCacheRegistry cache;
  cache.Update("b:1", payload("D", R"({"data_1":1})"));
  cache.Update("b:2", payload("D", R"({"data_1":2})"));
  EXPECT_EQ(text(cache.Get("b:1", "D")), R"({"data_1":1})");
  EXPECT_EQ(text(cache.Get("b:2", "D")), R"({"data_1":2})");
  EXPECT_EQ(text(cache.Get("b:3", "D")), "<none>");
  EXPECT_EQ(text(cache.Get("b:1", "E")), "<none>");
}

TEST(DataCacheTest, PayloadWithoutDataMembersCreatesAnEmptyCache) {
  DataCacheRegistry cache;
  // The prefix match is case-sensitive, so neither name is stored, yet the cache itself comes into
  // being.
  cache.Update("b:1", payload("D", R"({"temp":1,"Data_1":2})"));
  auto members = cache.Get("b:1", "D");
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
}

TEST(DataCacheTest, SnapshotNamesComeInByteOrder) {
  DataCacheRegistry cache;
  cache.Update("b:1", payload("D", R"({"data_2":1,"data_10":2,"data_\u00e9":3,"data_Z":4,)"
                                   R"("data_10001_01":5,"data_10001":6,"data_10002":7})"));
  // Names compare as bytes, not as numbers: data_10002 precedes data_2 because '1' sorts before
  // '2'. A name that is a prefix of another comes first, and the é, whose first UTF-8 byte is
  // 0xC3, follows the ASCII 'Z'.
  EXPECT_EQ(text(cache.Get("b:1", "D")),
            "{\"data_10\":2,\"data_10001\":6,\"data_10001_01\":5,\"data_10002\":7,\"data_2\":1,"
            "\"data_Z\":4,\"data_\xc3\xa9\":3}");
}

TEST(DataCacheTest, FullCacheRejectsNewNamesAndKeepsUpdatingKnownOnes) {
  DataCacheRegistry cache(DataCacheRegistry::kStatsInterval, 2);
  // With room for two, data_3 is the first rejection. The next message overwrites data_1 in place
  // and has data_4 turned away, which makes rejected 2.
  cache.Update("b:1", payload("D", R"({"data_1":1,"data_2":2,"data_3":3})"));
  cache.Update("b:1", payload("D", R"({"data_1":10,"data_4":4})"));
  EXPECT_EQ(text(cache.Get("b:1", "D")), R"({"data_1":10,"data_2":2})");
  auto stats = cache.stats("b:1", "D");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->entries, 2U);
  EXPECT_EQ(stats->capacity, 2U);
  EXPECT_EQ(stats->rejected, 2U);
  EXPECT_EQ(stats->hits, 2U);  // the two entries read by Get
}

TEST(DataCacheTest, DefaultCapacityIs200000) {
  DataCacheRegistry cache;
  cache.Update("b:1", payload("D", R"({"data_1":1})"));
  EXPECT_EQ(cache.stats("b:1", "D")->capacity, 200000U);
}

TEST(DataCacheTest, StatisticsLineIsFormattedAsSpecifiedByTheLog) {
  // Each counter has a different value, so two swapped fields would show up in the line.
  CacheStats stats{.entries = 3,
                   .capacity = 200000,
                   .hits = 7,
                   .misses = 1,
                   .rejected = 2,
                   .evicted = 4,
                   .evicted_cost = 5};
  EXPECT_EQ(format_cache_stats("127.0.0.1:1883_DEV", stats),
            "Data cache stats [127.0.0.1:1883_DEV]: (3/200000) - hits = 7, misses = 1, "
            "rejected = 2, evicted = 4, evicted_cost = 5");
}

TEST(DataCacheTest, StatisticsAreLoggedForEachCacheOnItsOwnRhythm) {
  // Outlives the cache in the inner block, so no cache is left to add lines between the two reads
  // in the final comparison.
  test::LogCapture log;
  {
    DataCacheRegistry cache(100ms);
    cache.Update("b:1", payload("D", R"({"data_1":1})"));
    cache.Update("b:2", payload("E", R"({"data_1":1,"data_2":2})"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const std::regex d_line(R"(Data cache stats \[b:1_D\]: \(1/200000\))");
    const std::regex e_line(R"(Data cache stats \[b:2_E\]: \(2/200000\))");
    // The text is copied into a local because the regex iterators point into it while they count.
    auto count = [&](const std::regex& pattern) {
      const std::string all = log.text();
      return std::distance(std::sregex_iterator(all.begin(), all.end(), pattern),
                           std::sregex_iterator());
    };
    // Two lines per cache are needed to show that the logging repeats; the deadline ends the wait
    // if they do not come.
    while ((count(d_line) < 2 || count(e_line) < 2) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(count(d_line), 2);
    EXPECT_GE(count(e_line), 2);
  }
  EXPECT_EQ(log.lines_with("Data cache stats").size(), log.lines_with("level=info").size());
}

TEST(DataCacheTest, ConcurrentUpdatesAndSnapshotsSeeWholeMessages) {
  DataCacheRegistry cache;
  std::atomic<bool> torn{false};
  {
    // Leaving the block asks the jthread to stop and joins it, so the writer is finished before
    // the cache is destroyed.
    std::jthread writer([&](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested() && i < 2000; ++i) {
        const std::string v = std::to_string(i);
        cache.Update("b:1", payload("D", R"({"data_1":)" + v + R"(,"data_2":)" + v + "}"));
      }
    });
    for (int i = 0; i < 2000; ++i) {
      if (auto members = cache.Get("b:1", "D"); members && members->size() == 2) {
        // Both members of a message carry the same number, so a snapshot such as 7 and 8 would mix
        // two updates. The size check skips reads made before the first update.
        torn = torn || (*members)[0].Value != (*members)[1].Value;
      }
    }
  }
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace lumivar::bridge
