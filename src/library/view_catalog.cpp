// The view catalogs: the direct one reads hmi.db and the description files on every call; the
// caching one keeps what it read while it is current.
#include "library/view_catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace lumivar::library {

using store::is_record_not_found;
using store::kRecordNotFound;
using store::Query;

// Fallback for catalogs that keep nothing: each call reads the description and moves it into a new
// shared object. The error is wrapped again because the two Result types differ.
Result<std::shared_ptr<const DeviceView>> ViewCatalog::SharedDescription(const View& view) {
  auto description = Description(view);
  if (!description) {
    return Error{description.error()};
  }
  return std::shared_ptr<const DeviceView>(std::make_shared<DeviceView>(std::move(*description)));
}

namespace {

// Having no settings row is a normal state, so "record not found" becomes a successful empty
// optional. Other errors stay errors, which keeps a failing database from looking like a library
// without a default.
Result<std::optional<ViewSettings>> settings_if_any(Result<ViewSettings> settings) {
  if (settings) {
    return std::optional<ViewSettings>(*settings);
  }
  if (is_record_not_found(settings.error())) {
    return std::optional<ViewSettings>();
  }
  return Error{settings.error()};
}

}  // namespace

Result<CatalogTables> ViewCatalog::Tables() {
  auto views = LiveViews();
  if (!views) {
    return Error{views.error()};
  }
  auto settings = settings_if_any(Settings());
  if (!settings) {
    return Error{settings.error()};
  }
  return CatalogTables{std::make_shared<const std::vector<View>>(std::move(*views)), *settings};
}

// Derives the rules anew on each call; the caching catalog overrides this to keep them beside the
// description.
Result<std::shared_ptr<const std::vector<DataRule>>> ViewCatalog::Rules(const View& view) {
  auto description = SharedDescription(view);
  if (!description) {
    return Error{description.error()};
  }
  return std::shared_ptr<const std::vector<DataRule>>(
      std::make_shared<std::vector<DataRule>>(DataRules(**description)));
}

// --- direct ---

Result<std::vector<View>> DirectViewCatalog::LiveViews() {
  Query newest_first;
  newest_first.descending = true;
  return database_.list<View>(newest_first);
}

Result<View> DirectViewCatalog::LiveView(std::uint64_t id) {
  return database_.find<View>(id);
}

Result<ViewSettings> DirectViewCatalog::Settings() {
  return database_.first<ViewSettings>(Query{});
}

Result<DeviceView> DirectViewCatalog::Description(const View& view) {
  return GetViewInfo(view, views_root_, view_info_max_bytes_);
}

// --- caching ---

std::optional<FileIdentity> IdentifyFile(const std::filesystem::path& path) {
  // stat follows symbolic links, so the identity is that of the file a link points to.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  constexpr std::int64_t kNanos = 1'000'000'000;
  // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005. The change
  // time is included because a program can set the modification time back after a write, while the
  // change time still moves.
  return FileIdentity{
      .device = st.st_dev,
      .inode = st.st_ino,
      .size = st.st_size,
      .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNanos + st.st_mtim.tv_nsec,
      .changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNanos + st.st_ctim.tv_nsec,
  };
}

// Members are initialised in the order of their declaration, so direct_ copies `views_root` before
// views_root_ moves it away. Declaring views_root_ ahead of direct_ would leave the direct catalog
// with a moved-from path.
CachingViewCatalog::CachingViewCatalog(Database& database, std::filesystem::path views_root,
                                       std::chrono::nanoseconds settle,
                                       std::uint64_t view_info_max_bytes)
    : database_(database),
      direct_(database, views_root, view_info_max_bytes),
      views_root_(std::move(views_root)),
      settle_ns_(settle.count()) {}

CachingViewCatalog::~CachingViewCatalog() {
  // The thread exists only if Generation() was ever called. The stop request also wakes it from
  // its wait, so the join need not last a full interval.
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

void CachingViewCatalog::Changed() {
  // Only the counter moves. The copies stay in memory until the next reader finds its stamp
  // different and drops them in align_tables, so no lock is needed here.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t CachingViewCatalog::Generation() {
  // The first version is read here, before the caller reads the tables, so that no write
  // between the two goes unnoticed.
  std::call_once(watch_started_, [this] {
    std::optional<std::int64_t> seen;
    // If this read fails, `seen` stays empty and the watch takes the first version it manages to
    // read as its starting point, without counting a change.
    if (auto version = database_.data_version(); version) {
      seen = *version;
    }
    watcher_ = std::jthread([this, seen](std::stop_token stop) { watch(std::move(stop), seen); });
  });
  return generation_.load(std::memory_order_acquire);
}

void CachingViewCatalog::watch(std::stop_token stop, std::optional<std::int64_t> seen) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(watch_mutex_);
      // The predicate is constantly false, so the wait ends by timeout or by a stop request, and
      // the token has to be asked which it was. The lock is released before the database is read.
      if (watch_wake_.wait_for(lock, stop, kWatchInterval, [] { return false; }) ||
          stop.stop_requested()) {
        return;
      }
    }
    // A failed read leaves `seen` alone, so a change made meanwhile is still noticed at the next
    // success. Several writes between two looks count as one: going from 7 to 9 calls Changed()
    // once.
    if (auto version = database_.data_version(); version) {
      if (seen && *seen != *version) {
        Changed();
      }
      seen = *version;
    }
  }
}

// The generation is read before hmi.db: whatever is read afterwards is at least as new as the
// stamp it is kept under, so a copy is never newer-looking than what it holds.
Result<CachingViewCatalog::Stamp> CachingViewCatalog::current_stamp() {
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  auto version = database_.data_version();
  if (!version) {
    return Error{version.error()};
  }
  return Stamp{generation, *version};
}

void CachingViewCatalog::align_tables(const Stamp& stamp) {
  // Both copies are dropped together, so whatever is kept in views_ and settings_ belongs to the
  // one stamp. The initial zero stamp does no harm, since there are no copies yet.
  if (stamp != tables_stamp_) {
    tables_stamp_ = stamp;
    views_.reset();
    settings_.reset();
  }
}

Result<std::shared_ptr<const std::vector<View>>> CachingViewCatalog::live_views() {
  auto stamp = current_stamp();
  if (!stamp) {
    return Error{stamp.error()};
  }
  {
    std::lock_guard lock(mutex_);
    align_tables(*stamp);
    if (views_) {
      // The caller gets its own share of the list, which stays valid and unchanged after another
      // thread resets views_.
      return views_;
    }
  }
  auto rows = direct_.LiveViews();
  if (!rows) {
    return Error{rows.error()};
  }
  auto views = std::make_shared<const std::vector<View>>(std::move(*rows));
  std::lock_guard lock(mutex_);
  // The stamp is the one taken before the read. If another thread has stored copies under a newer
  // stamp meanwhile, they are dropped and this older stamp takes over; the next call then sees a
  // mismatch and reads again. A race thus costs a read, not a stale answer.
  align_tables(*stamp);
  views_ = views;
  // Descriptions of views that are gone are of no further use.
  std::erase_if(descriptions_, [&](const auto& entry) {
    return std::none_of(views->begin(), views->end(),
                        [&](const View& view) { return view.DirName == entry.first; });
  });
  return views;
}

Result<std::vector<View>> CachingViewCatalog::LiveViews() {
  auto views = live_views();
  if (!views) {
    return Error{views.error()};
  }
  return **views;
}

Result<View> CachingViewCatalog::LiveView(std::uint64_t id) {
  auto views = live_views();
  if (!views) {
    return Error{views.error()};
  }
  // Searches the kept list instead of querying by id, and answers a miss with the same error as
  // the database, since callers test for that text.
  for (const View& view : **views) {
    if (view.ID == id) {
      return view;
    }
  }
  return make_error(std::string(kRecordNotFound));
}

Result<ViewSettings> CachingViewCatalog::Settings() {
  auto stamp = current_stamp();
  if (!stamp) {
    return Error{stamp.error()};
  }
  {
    std::lock_guard lock(mutex_);
    align_tables(*stamp);
    if (settings_) {
      return *settings_;
    }
  }
  auto settings = direct_.Settings();
  // "Not found" is kept like a row, so a library without settings does not query the table on
  // every call. Other errors are not kept and are tried again.
  if (settings || is_record_not_found(settings.error())) {
    std::lock_guard lock(mutex_);
    align_tables(*stamp);
    settings_ = settings;
  }
  return settings;
}

Result<CatalogTables> CachingViewCatalog::Tables() {
  auto stamp = current_stamp();
  if (!stamp) {
    return Error{stamp.error()};
  }
  {
    std::lock_guard lock(mutex_);
    align_tables(*stamp);
    // Both copies are taken under one lock and one stamp, so they describe the same state of the
    // tables.
    if (views_ && settings_) {
      auto settings = settings_if_any(*settings_);
      if (settings) {
        return CatalogTables{views_, *settings};
      }
    }
  }
  // Not both kept yet: each is read (and kept) on its own.
  auto views = live_views();
  if (!views) {
    return Error{views.error()};
  }
  auto settings = settings_if_any(Settings());
  if (!settings) {
    return Error{settings.error()};
  }
  return CatalogTables{std::move(*views), *settings};
}

Result<CachingViewCatalog::Described> CachingViewCatalog::described(const View& view) {
  // The clock is read before the file is looked at, and the identity is taken before the content.
  // If the file is replaced in between, the new content is kept under the old identity, which no
  // longer matches at the next call and leads to another read.
  const std::int64_t read_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  const auto identity = IdentifyFile(views_root_ / view.DirName / kViewInfoFile);
  if (identity) {
    std::lock_guard lock(mutex_);
    if (auto found = descriptions_.find(view.DirName); found != descriptions_.end() &&
                                                       found->second.settled &&
                                                       found->second.identity == *identity) {
      return found->second;
    }
  }
  auto description = direct_.Description(view);
  if (!description) {
    return Error{description.error()};
  }
  Described entry{.identity = identity.value_or(FileIdentity{}),
                  .settled = false,
                  .view = std::make_shared<const DeviceView>(std::move(*description)),
                  .rules = nullptr};
  if (identity) {
    const std::int64_t last_change = std::max(identity->modified_ns, identity->changed_ns);
    // With a settle time of 1 s, a file changed 0.4 s before the read is not settled and is read
    // again next time; one changed 5 s before is. A file time in the future gives a negative
    // difference and so counts as unsettled.
    entry.settled = read_ns - last_change > settle_ns_;
    std::lock_guard lock(mutex_);
    // Replacing the whole entry also discards the rules of the previous description. Without an
    // identity nothing is stored, because a later call could not tell whether the copy is current.
    descriptions_.insert_or_assign(view.DirName, entry);
  }
  return entry;
}

Result<DeviceView> CachingViewCatalog::Description(const View& view) {
  auto entry = described(view);
  if (!entry) {
    return Error{entry.error()};
  }
  return *entry->view;
}

Result<std::shared_ptr<const DeviceView>> CachingViewCatalog::SharedDescription(const View& view) {
  auto entry = described(view);
  if (!entry) {
    return Error{entry.error()};
  }
  return entry->view;
}

Result<std::shared_ptr<const std::vector<DataRule>>> CachingViewCatalog::Rules(const View& view) {
  auto entry = described(view);
  if (!entry) {
    return Error{entry.error()};
  }
  if (entry->rules) {
    return entry->rules;
  }
  // Derived outside the lock, so two threads may do the same work at once; both results are equal
  // and the last one stored stays.
  auto rules = std::make_shared<const std::vector<DataRule>>(DataRules(*entry->view));
  std::lock_guard lock(mutex_);
  // Another thread may have replaced or erased the entry since. Comparing the view pointers makes
  // sure the rules are attached only to the very description they were made from.
  if (auto found = descriptions_.find(view.DirName);
      found != descriptions_.end() && found->second.view == entry->view) {
    found->second.rules = rules;
  }
  return rules;
}

}  // namespace lumivar::library
