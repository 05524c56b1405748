// The services bound to the pages of shell windows, and their JSON argument handling.
#include "shell/services.h"

#include <cmath>
#include <limits>

#include "app/logger.h"

namespace lumivar::shell {
namespace {

// `index` counts from 0 but the message counts from 1: SetItem without its value fails at index 1
// and reports "argument 2".
Result<std::string> text_argument(const Json& args, std::size_t index, std::string_view method) {
  if (index >= args.size() || !args[index].is_string()) {
    return make_error(std::string(method) + " takes text as argument " + std::to_string(index + 1));
  }
  return args[index].get<std::string>();
}

Result<std::int64_t> integer_argument(const Json& args, std::size_t index,
                                      std::string_view method) {
  auto complaint = [&] {
    return make_error(std::string(method) + " takes an integer as argument " +
                      std::to_string(index + 1));
  };
  if (index >= args.size() || !args[index].is_number()) {
    return complaint();
  }
  const Json& value = args[index];
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_unsigned()) {
    // Beyond any row count: out of range like any other large index.
    return std::numeric_limits<std::int64_t>::max();
  }
  // A page may send a whole number in floating-point form: 2.0 passes as 2, while 2.5 differs from
  // its truncation and is refused.
  double number = value.get<double>();
  if (std::trunc(number) != number) {
    return complaint();
  }
  // Clamped before the cast, since converting a double outside the 64-bit range is undefined. The
  // bound lies just under 2^63, about 9.223e18. An index of 1e19 becomes the maximum, which Key()
  // then answers with "".
  if (number >= 9.2e18) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (number <= -9.2e18) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(number);
}

}  // namespace

std::string_view os_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string KVStore::GetItem(std::string_view key) const {
  // The outer result tells whether the database answered, the inner optional whether the key
  // exists. Both a failure and a missing key give "", so a caller cannot tell them from a stored
  // empty text.
  auto value = table_.get(key);
  if (!value) {
    log::error(value.error(), {{"key", std::string(key)}});
    return {};
  }
  return value->value_or(std::string());
}

std::string KVStore::SetItem(std::string_view key, std::string_view value) const {
  if (auto stored = table_.set(key, value); !stored) {
    log::error(stored.error(), {{"key", std::string(key)}});
  }
  // The given value comes back even when storing it failed; only the log shows the difference.
  return std::string(value);
}

void KVStore::RemoveItem(std::string_view key) const {
  if (auto removed = table_.remove(key); !removed) {
    log::error(removed.error(), {{"key", std::string(key)}});
  }
}

void KVStore::Clear() const {
  if (auto cleared = table_.clear(); !cleared) {
    log::error(cleared.error());
  }
}

std::int64_t KVStore::Length() const {
  auto count = table_.count();
  if (!count) {
    log::error(count.error());
    return 0;
  }
  return *count;
}

std::string KVStore::Key(std::int64_t index) const {
  // A negative index is answered before the table is read.
  if (index < 0) {
    return {};
  }
  // Loads every row to pick one by position. With two rows, 0 and 1 give their keys and 2 gives
  // "".
  auto rows = table_.rows();
  if (!rows) {
    log::error(rows.error());
    return {};
  }
  if (static_cast<std::uint64_t>(index) >= rows->size()) {
    return {};
  }
  return std::move((*rows)[static_cast<std::size_t>(index)].first);
}

BoundService bind_system_info_service() {
  return BoundService{
      "SystemInfoService",
      {{"OSName", [](const Json&) -> Result<Json> { return Json(std::string(os_name())); }}}};
}

BoundService bind_kv_store(KVStore store) {
  BoundService service{"KVStore", {}};
  // Each method holds its own copy of `store`, but a KVStore is just a reference to its table. The
  // copies therefore share one table, which must outlive the bound service.
  service.methods.emplace_back("GetItem", [store](const Json& args) -> Result<Json> {
    auto key = text_argument(args, 0, "GetItem");
    if (!key) {
      return Error{key.error()};
    }
    return Json(store.GetItem(*key));
  });
  service.methods.emplace_back("SetItem", [store](const Json& args) -> Result<Json> {
    auto key = text_argument(args, 0, "SetItem");
    if (!key) {
      return Error{key.error()};
    }
    auto value = text_argument(args, 1, "SetItem");
    if (!value) {
      return Error{value.error()};
    }
    return Json(store.SetItem(*key, *value));
  });
  service.methods.emplace_back("RemoveItem", [store](const Json& args) -> Result<Json> {
    auto key = text_argument(args, 0, "RemoveItem");
    if (!key) {
      return Error{key.error()};
    }
    store.RemoveItem(*key);
    // An operation without a result answers JSON null, so the page's call still completes with a
    // value.
    return Json();
  });
  service.methods.emplace_back("Clear", [store](const Json&) -> Result<Json> {
    store.Clear();
    return Json();
  });
  service.methods.emplace_back(
      "Length", [store](const Json&) -> Result<Json> { return Json(store.Length()); });
  service.methods.emplace_back("Key", [store](const Json& args) -> Result<Json> {
    // A wrong type is an error to the page, whereas an integer out of range is a normal call that
    // yields "".
    auto index = integer_argument(args, 0, "Key");
    if (!index) {
      return Error{index.error()};
    }
    return Json(store.Key(*index));
  });
  return service;
}

}  // namespace lumivar::shell
