// The bound services: KVStore's six operations over a key_values table, their JSON binding, and
// SystemInfoService.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/logger.h"
#include "shell/services.h"

namespace lumivar::shell {
namespace {

// The table in memory: rows keep their insertion place; keys compare as plain values.
class MemoryTable final : public KeyValueTable {
 public:
  // A missing key is a success holding no value, which stays distinct from the failure made while
  // failing is set. A key stored with an empty value comes back as an empty string, not as no
  // value.
  Result<std::optional<std::string>> get(std::string_view key) override {
    if (failing) {
      return make_error("database is locked");
    }
    auto it = find(key);
    return it == rows_.end() ? std::optional<std::string>() : std::optional(it->second);
  }
  Status set(std::string_view key, std::string_view value) override {
    if (failing) {
      return make_error("database is locked");
    }
    // An existing key is overwritten where it stands, so its position does not move. The index
    // checks on Key lean on this: "a" is set twice and is still at index 0 when "b" arrives at 1.
    if (auto it = find(key); it != rows_.end()) {
      it->second = value;
    } else {
      rows_.emplace_back(key, value);
    }
    return {};
  }
  Status remove(std::string_view key) override {
    if (failing) {
      return make_error("database is locked");
    }
    // Removing a key that has no row succeeds and changes nothing, which the RemoveItem("nothing")
    // call below needs.
    if (auto it = find(key); it != rows_.end()) {
      rows_.erase(it);
    }
    return {};
  }
  Status clear() override {
    if (failing) {
      return make_error("database is locked");
    }
    rows_.clear();
    return {};
  }
  Result<std::int64_t> count() override {
    if (failing) {
      return make_error("database is locked");
    }
    return static_cast<std::int64_t>(rows_.size());
  }
  Result<std::vector<std::pair<std::string, std::string>>> rows() override {
    if (failing) {
      return make_error("database is locked");
    }
    return rows_;
  }

  // While set, each operation returns the same error before it touches rows_. A test can therefore
  // switch it on, try some writes, switch it off and find the old rows as they were.
  bool failing = false;

 private:
  std::vector<std::pair<std::string, std::string>>::iterator find(std::string_view key) {
    // The iterator is good only until rows_ next changes, so callers use it at once and never keep
    // it.
    return std::find_if(rows_.begin(), rows_.end(),
                        [&](const auto& row) { return row.first == key; });
  }
  std::vector<std::pair<std::string, std::string>> rows_;
};

TEST(KVStoreTest, BehavesLikeLocalStorage) {
  MemoryTable table;
  KVStore store(table);
  EXPECT_EQ(store.GetItem("a"), "");
  EXPECT_EQ(store.Length(), 0);
  EXPECT_EQ(store.Key(0), "");

  EXPECT_EQ(store.SetItem("a", "1"), "1");
  EXPECT_EQ(store.GetItem("a"), "1");
  EXPECT_EQ(store.SetItem("a", "2"), "2");
  EXPECT_EQ(store.GetItem("a"), "2");
  EXPECT_EQ(store.Length(), 1);

  store.SetItem("b", "x");
  store.SetItem("", "empty key");
  struct Case {
    std::int64_t index;
    // Three rows are stored by now. The empty answer at index 2 is the real key "", while 3, -1
    // and the two extremes are out of range and also give "". Key alone cannot tell these apart;
    // Length can.
    std::string key;
  } keys[] = {{0, "a"}, {1, "b"}, {2, ""}, {3, ""}, {-1, ""}, {INT64_MIN, ""}, {INT64_MAX, ""}};
  for (const auto& c : keys) {
    EXPECT_EQ(store.Key(c.index), c.key) << c.index;
  }
  EXPECT_EQ(store.GetItem(""), "empty key");

  store.Clear();
  EXPECT_EQ(store.Length(), 0);
  EXPECT_EQ(store.GetItem("a"), "");
}

TEST(KVStoreTest, RemovesOnlyTheRowWithExactlyThatKey) {
  MemoryTable table;
  KVStore store(table);
  const std::string tricky[] = {"a' OR '1'='1", "a", "a\" OR 1=1 --", "a%",
                                "a;DROP TABLE key_values"};
  for (const auto& key : tricky) {
    store.SetItem(key, "v:" + key);
  }
  // The key must match as a whole plain value. Of the five rows one goes, and the unknown key
  // "nothing" takes none, so four are left, each still with its own value.
  store.RemoveItem("a' OR '1'='1");
  store.RemoveItem("nothing");
  EXPECT_EQ(store.Length(), 4);
  EXPECT_EQ(store.GetItem("a' OR '1'='1"), "");
  for (const auto& key : {"a", "a\" OR 1=1 --", "a%", "a;DROP TABLE key_values"}) {
    EXPECT_EQ(store.GetItem(key), std::string("v:") + key);
  }
}

TEST(KVStoreTest, DatabaseFailuresReadAsNothingAndAreLogged) {
  MemoryTable table;
  KVStore store(table);
  store.SetItem("a", "1");
  table.failing = true;
  std::ostringstream log_out;
  log::set_output(&log_out);
  EXPECT_EQ(store.GetItem("a"), "");
  // SetItem hands back the text it was given even when the write fails. The failure shows only in
  // the log, and the last check of this test still reads the old "1".
  EXPECT_EQ(store.SetItem("a", "2"), "2");
  store.RemoveItem("a");
  store.Clear();
  EXPECT_EQ(store.Length(), 0);
  EXPECT_EQ(store.Key(0), "");
  // The logger holds a pointer to the local stream, so it has to be detached before log_out goes
  // out of scope.
  log::set_output(nullptr);
  const std::string text = log_out.str();
  // Six calls were made while the table was failing, GetItem, SetItem, RemoveItem, Clear, Length
  // and Key, and each must write exactly one line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
  EXPECT_NE(text.find("level=error msg=\"database is locked\""), std::string::npos) << text;
  table.failing = false;
  EXPECT_EQ(store.GetItem("a"), "1");
}

// Looks the method up by its bare name and runs it directly, without a shell. An error from here
// is either the operation's own or "no such method".
Result<Json> call(const BoundService& service, const std::string& method, const Json& args) {
  for (const auto& [name, operation] : service.methods) {
    if (name == method) {
      return operation(args);
    }
  }
  return make_error("no such method");
}

TEST(BoundServicesTest, AreNamedAndOrderedAsThePagesCallThem) {
  MemoryTable table;
  auto info = bind_system_info_service();
  auto kv = bind_kv_store(KVStore(table));
  EXPECT_EQ(info.name, "SystemInfoService");
  EXPECT_EQ(kv.name, "KVStore");
  std::vector<std::string> names;
  for (const auto& [name, method] : kv.methods) {
    names.push_back(name);
  }
  // Comparing vectors checks the order as well as the names.
  EXPECT_EQ(names, (std::vector<std::string>{"GetItem", "SetItem", "RemoveItem", "Clear", "Length",
                                             "Key"}));
  EXPECT_EQ(method_id("SystemInfoService", "OSName"), "SystemInfoService.OSName");
  auto os = call(info, "OSName", Json::array());
  ASSERT_TRUE(os.ok());
  EXPECT_EQ(*os, Json("linux"));
  EXPECT_EQ(os_name(), "linux");
}

TEST(BoundServicesTest, KVStoreTakesItsArgumentsAsJson) {
  MemoryTable table;
  auto kv = bind_kv_store(KVStore(table));
  struct Case {
    std::string method;
    Json args;
    bool ok;
    // The cases share one table and run in order, so moving one changes later answers: "k" and
    // "k2" give Length 2 and make "k2" index 1, removing "k" leaves 1, and Clear leaves 0. A whole
    // number such as 1.0 passes as an integer while 0.5 is refused. Whole numbers too large for
    // the index, such as 1e300, are answered like any index out of range, with "".
    Json result;  // or the error text
  } cases[] = {
      {"SetItem", {"k", "v"}, true, "v"},
      {"SetItem", {"k2", "w", "ignored"}, true, "w"},
      {"GetItem", {"k"}, true, "v"},
      {"GetItem", {"missing"}, true, ""},
      {"Length", Json::array(), true, 2},
      {"Key", {1}, true, "k2"},
      {"Key", {1.0}, true, "k2"},
      {"Key", {-1}, true, ""},
      {"Key", {1e300}, true, ""},
      {"Key", {18446744073709551615ull}, true, ""},
      {"Key", {0.5}, false, "Key takes an integer as argument 1"},
      {"Key", {"0"}, false, "Key takes an integer as argument 1"},
      {"Key", Json::array(), false, "Key takes an integer as argument 1"},
      {"GetItem", {5}, false, "GetItem takes text as argument 1"},
      {"SetItem", {"k"}, false, "SetItem takes text as argument 2"},
      {"RemoveItem", {"k"}, true, nullptr},
      {"Length", Json::array(), true, 1},
      {"Clear", Json::array(), true, nullptr},
      {"Length", Json::array(), true, 0},
  };
  for (const auto& c : cases) {
    auto result = call(kv, c.method, c.args);
    EXPECT_EQ(result.ok(), c.ok) << c.method << c.args.dump();
    if (result.ok()) {
      EXPECT_EQ(*result, c.result) << c.method << c.args.dump();
    } else {
      EXPECT_EQ(result.error(), c.result.get<std::string>()) << c.method << c.args.dump();
    }
  }
}

}  // namespace
}  // namespace lumivar::shell
