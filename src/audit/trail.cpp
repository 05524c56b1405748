// The audit trail.
#include "audit/trail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>

#include "app/logger.h"

namespace lumivar::audit {
namespace {

// Subjects are bounded so that one line stays small: long texts are cut, long lists shortened.
constexpr std::size_t kLongestText = 512;
constexpr std::size_t kLongestList = 32;
constexpr std::size_t kLongestLine = 16u << 10;
// How often a writer with unreported losses tries the file again while nothing new comes.
constexpr std::chrono::seconds kRetry{1};
// How long an idle writer sleeps before it looks again by itself.
constexpr std::chrono::minutes kIdle{10};
// How much of a file's end is read for its last id: more than one line.
constexpr std::size_t kTailBytes = 64u << 10;

// Works on a copy, recursing into lists and objects. Texts are cut by bytes and lists keep their
// first 32 entries, but the number of object members and the nesting depth are not limited, so
// format() still has to check the size of the whole line.
json::Value bounded(const json::Value& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // A cut inside a character is written as U+FFFD by the JSON writer.
    return text.size() <= kLongestText ? value : json::Value(text.substr(0, kLongestText));
  }
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (std::size_t i = 0; i < value.size() && i < kLongestList; ++i) {
      out.push_back(bounded(value[i]));
    }
    return out;
  }
  if (value.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [name, member] : value.items()) {
      out[name] = bounded(member);
    }
    return out;
  }
  return value;
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// Calls `each` with the complete lines of the file from its end backwards (without their
// newline) until it returns false. A last line without a newline (a write under way) is skipped.
template <typename F>
void lines_backwards(const std::filesystem::path& path, F&& each) {
  // O_NONBLOCK keeps the open from hanging when the path is a pipe without a writer. The check for
  // a regular file below then turns such a path away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return;
  }
  constexpr std::size_t kChunk = 64u << 10;
  // The size is taken once, so lines appended while this runs are not seen.
  auto pos = static_cast<std::uint64_t>(info.st_size);
  std::string carry;  // bytes after the last newline seen, in file order
  bool first = true;
  std::string chunk;
  while (pos > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pos, kChunk));
    pos -= n;
    chunk.resize(n);
    const ssize_t got = ::pread(fd, chunk.data(), n, static_cast<off_t>(pos));
    if (got != static_cast<ssize_t>(n)) {
      break;
    }
    // A line may span two chunks. Its tail waits in `carry` until the chunk before it is put in
    // front.
    carry.insert(0, chunk);
    std::size_t end = carry.size();
    // Walks the newlines from the back. With "a\nb\n" the newline at 3 only ends the incomplete
    // part, the one at 1 yields "b", and "a" stays in `carry`, because its start may lie in an
    // earlier chunk.
    for (;;) {
      const std::size_t newline = end == 0 ? std::string::npos : carry.rfind('\n', end - 1);
      if (newline == std::string::npos) {
        break;
      }
      if (first) {
        first = false;  // what follows the last newline is incomplete
      } else if (!each(std::string_view(carry).substr(newline + 1, end - newline - 1))) {
        ::close(fd);
        return;
      }
      end = newline;
    }
    carry.resize(end);
    if (carry.size() > 4 * kLongestLine) {
      carry.clear();  // no line of ours is that long: skip it
    }
  }
  // The first line of the file has no newline before it, so the loop never yields it. When no
  // newline was seen at all, the text is one incomplete line and is not passed on.
  if (!first && !carry.empty()) {
    each(std::string_view(carry));
  }
  ::close(fd);
}

// The id of a line, or 0 when it is not a record.
std::uint64_t id_of(std::string_view line) {
  // Parsing without exceptions: a damaged line gives a discarded value instead of ending the scan.
  auto value = json::Value::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return 0;
  }
  auto id = value.find("id");
  // A negative or textual id counts as none. 0 is free to mean that because the ids given out
  // start at 1.
  return id != value.end() && id->is_number_unsigned() ? id->get<std::uint64_t>() : 0;
}

// The last id of one file read from its tail; 0 when none is found.
std::uint64_t last_id_in(const std::filesystem::path& path) {
  std::uint64_t found = 0;
  std::size_t seen = 0;
  // Lines without an id are passed over, but only until 64 KiB have been seen, so a large file of
  // foreign text does not hold up the start.
  lines_backwards(path, [&](std::string_view line) {
    seen += line.size() + 1;
    found = id_of(line);
    return found == 0 && seen < kTailBytes;
  });
  return found;
}

}  // namespace

Result<TrailSettings> settings_from_environment(const EnvLookup& lookup) {
  TrailSettings settings;
  auto max_bytes = NumberSetting(lookup, kMaxBytesVariable, settings.max_bytes, 4096);
  if (!max_bytes) {
    return Error{max_bytes.error()};
  }
  settings.max_bytes = *max_bytes;
  auto keep = NumberSetting(lookup, kKeepFilesVariable, settings.keep_files, 0);
  if (!keep) {
    return Error{keep.error()};
  }
  // Every rotation renames up to this many files, and newest() may read them all while it holds up
  // a rotation.
  if (*keep > 1000) {
    return make_error(std::string(kKeepFilesVariable) + " must be at most 1000");
  }
  settings.keep_files = static_cast<std::size_t>(*keep);
  auto queue = NumberSetting(lookup, kQueueVariable, settings.queue_capacity, 16);
  if (!queue) {
    return Error{queue.error()};
  }
  if (*queue > (1u << 20)) {
    return make_error(std::string(kQueueVariable) + " must be at most 1048576");
  }
  settings.queue_capacity = static_cast<std::size_t>(*queue);
  return settings;
}

std::string format_rfc3339_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(millis);
  auto ms = (millis - secs).count();
  // Division rounds toward zero, so times before 1970 leave a negative rest: -1 ms gives 0 s and
  // -1 ms, which becomes -1 s and 999 ms.
  if (ms < 0) {
    ms += 1000;
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::array<char, 64> text{};
  std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset = tm.tm_gmtoff;
  // The sign is printed separately, so the offset is split as a positive number: -12600 s is 210
  // minutes and is written "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  n += static_cast<std::size_t>(std::snprintf(text.data() + n, text.size() - n,
                                              ".%03d%c%02ld:%02ld", static_cast<int>(ms),
                                              offset < 0 ? '-' : '+', minutes / 60, minutes % 60));
  return std::string(text.data(), n);
}

std::unique_ptr<Trail> Trail::open(TrailSettings settings) {
  return std::make_unique<Trail>(std::move(settings));
}

Trail::Trail(TrailSettings settings) : settings_(std::move(settings)) {
  std::uint64_t last = last_id_in(settings_.path);
  // The current file may be missing or hold no record yet, for instance just after a rotation. The
  // old files are then searched from the newest on, and the first id found is the highest.
  for (std::size_t n = 1; last == 0 && n <= settings_.keep_files; ++n) {
    last = last_id_in(old_file(n));
  }
  next_id_ = last + 1;
  // Started last: run() uses next_id_ and the settings at once, and the id is set above without
  // the lock.
  writer_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

Trail::~Trail() {
  // The stop request ends the writer's wait and makes record() refuse further events, so the queue
  // can only shrink. The file is closed after the join because fd_ belongs to the writer until
  // then.
  writer_.request_stop();
  if (writer_.joinable()) {
    writer_.join();
  }
  close_file();
}

std::filesystem::path Trail::old_file(std::size_t n) const {
  return std::filesystem::path(settings_.path.string() + "." + std::to_string(n));
}

void Trail::record(Event event) {
  // Taken here and not by the writer, so a line that is written late still carries the time of its
  // event.
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  ++recorded_;
  // Checked under the same lock as the writer's exit test, so no event is queued after the writer
  // has found the queue empty and left.
  if (queue_.size() >= settings_.queue_capacity || writer_.get_stop_token().stop_requested()) {
    if (lost_queue_ == 0) {
      first_queue_loss_ = now;
    }
    ++lost_queue_;
    // A dropped event is finished at once. The writer later reports it but does not add it to
    // done_ again.
    ++done_;
    return;
  }
  queue_.push_back(Queued{now, std::move(event)});
  wake_.notify_one();
}

bool Trail::flush(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = recorded_;
  return flushed_.wait_for(lock, deadline, [&] { return done_ >= target; });
}

std::uint64_t Trail::next_id() const {
  std::lock_guard lock(mutex_);
  return next_id_;
}

std::vector<json::Value> Trail::newest(std::uint64_t since_id, std::size_t limit) const {
  std::vector<json::Value> out;
  bool done = limit == 0;
  // Held across all files, so that a rotation cannot rename them between two reads and make
  // records appear twice or not at all.
  std::shared_lock files(files_);
  for (std::size_t n = 0; !done && n <= settings_.keep_files; ++n) {
    lines_backwards(n == 0 ? settings_.path : old_file(n), [&](std::string_view line) {
      auto value = json::Value::parse(line, nullptr, false);
      if (value.is_discarded() || !value.is_object()) {
        return true;
      }
      auto id = value.find("id");
      if (id == value.end() || !id->is_number_unsigned()) {
        return true;
      }
      // Ids fall on the way back, so the first one not above `since_id` ends the search in the
      // older files too. With `since_id` 7 and ids 10, 9, 8, 7 the answer is 10, 9, 8.
      if (id->get<std::uint64_t>() <= since_id) {
        done = true;
        return false;
      }
      out.push_back(std::move(value));
      done = out.size() >= limit;
      return !done;
    });
  }
  return out;
}

std::string Trail::format(const Queued& item, std::uint64_t id) const {
  const Event& e = item.event;
  json::Value source = json::Value::object();
  source["address"] = e.source.address.empty() ? std::string("lumivar") : e.source.address;
  if (!e.source.origin.empty()) {
    source["origin"] = bounded(json::Value(e.source.origin));
  }
  json::Value record = json::Value::object();
  record["time"] = format_rfc3339_millis(item.time);
  record["id"] = id;
  record["category"] = category_name(e.category);
  record["type"] = e.type;
  record["result"] = outcome_name(e.result);
  record["source"] = std::move(source);
  record["subject"] = e.subject.is_object() ? bounded(e.subject) : json::Value::object();
  auto text = json::write(record);
  // Bounded parts can still add up: 32 texts of 512 bytes are 16384 bytes, already the whole limit
  // before quotes and other fields. Only the subject is given up then; time, id and type stay.
  if (!text || text->size() > kLongestLine) {
    record["subject"] = json::Value{{"truncated", true}};
    text = json::write(record);
  }
  // An empty string means the record could not be turned into JSON. write_line() refuses it, and
  // run() counts the event as lost.
  return text ? *text + "\n" : std::string();
}

void Trail::close_file() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool Trail::ensure_open() {
  if (fd_ >= 0) {
    return true;
  }
  // With O_APPEND each write goes to the current end of the file, also after write_line() has cut
  // off a partial line.
  fd_ = ::open(settings_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ < 0) {
    write_error_ = "open " + settings_.path.string() + ": " + errno_text(errno);
    return false;
  }
  struct stat info {};
  // What the file already holds counts toward its rotation, so a restart does not let it grow by
  // another full size.
  size_ = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)
              ? static_cast<std::uint64_t>(info.st_size)
              : 0;
  return true;
}

void Trail::rotate_if_needed(std::size_t incoming) {
  // An empty file is never rotated, so a line longer than max_bytes still finds a place. With a
  // limit of 4096 and 4000 bytes written, a line of 96 bytes fits and one of 97 rotates.
  if (size_ == 0 || size_ + incoming <= settings_.max_bytes) {
    return;
  }
  std::unique_lock files(files_);
  close_file();
  std::error_code ec;
  if (settings_.keep_files == 0) {
    std::filesystem::remove(settings_.path, ec);
  } else {
    std::filesystem::remove(old_file(settings_.keep_files), ec);
    // Moves from the oldest to the newest, so no rename overwrites a file still to be moved: with
    // three kept, .3 is removed, .2 becomes .3 and .1 becomes .2. Missing files are normal here,
    // so these errors are ignored, and `ec` ends up describing only the last rename.
    for (std::size_t n = settings_.keep_files; n > 1; --n) {
      std::filesystem::rename(old_file(n - 1), old_file(n), ec);
    }
    std::filesystem::rename(settings_.path, old_file(1), ec);
    if (ec) {
      log::error("audit trail: rotating " + settings_.path.string() + ": " + ec.message());
    }
  }
  ensure_open();
}

bool Trail::write_line(const std::string& line) {
  if (line.empty()) {
    return false;
  }
  if (!ensure_open()) {
    return false;
  }
  rotate_if_needed(line.size());
  // The rotation closes the file and may fail to open it again.
  if (fd_ < 0) {
    return false;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      write_error_ = "write " + settings_.path.string() + ": " + errno_text(n < 0 ? errno : EIO);
      // A partial line would spoil the one after it: cut it off again. The file is opened anew
      // for the next line, which also follows a file that was replaced meanwhile.
      if (rest.size() != line.size()) {
        // size_ grows only after a whole line, so here it is still the offset at which this line
        // began.
        [[maybe_unused]] int cut = ::ftruncate(fd_, static_cast<off_t>(size_));
      }
      close_file();
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  size_ += line.size();
  return true;
}

void Trail::note_loss(std::uint64_t count, std::chrono::system_clock::time_point since) {
  if (count == 0) {
    return;
  }
  // Only the first loss since the last report sets the time. Later ones just add to the count.
  if (unreported_ == 0) {
    loss_since_ = since;
  }
  unreported_ += count;
}

void Trail::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // With a loss to report, the file is tried again after a while even if nothing comes.
    wake_.wait_for(lock, stop, unreported_ > 0 ? kRetry : kIdle,
                   [&] { return !queue_.empty() || lost_queue_ > 0; });
    // The whole queue is taken at once and written without the lock, so record() does not wait for
    // the disk. Only this thread changes next_id_ from now on, so the local copy stays right.
    std::deque<Queued> batch;
    batch.swap(queue_);
    const std::uint64_t lost_queue = std::exchange(lost_queue_, 0);
    const auto first_queue_loss = first_queue_loss_;
    std::uint64_t id = next_id_;
    lock.unlock();

    if (lost_queue > 0) {
      queue_full_ += lost_queue;
      note_loss(lost_queue, first_queue_loss);
    }
    // Written before the batch, so the report stands ahead of the events that follow the gap. It
    // takes an id of its own. If it fails, the counts stay for the next round.
    if (unreported_ > 0) {
      // After 5 events dropped from a full queue and 2 failed writes, unreported_ is 7 and
      // queue_full_ 5, which leaves 2 for "write_failed".
      json::Value subject{{"queue_full", queue_full_}, {"write_failed", unreported_ - queue_full_}};
      if (unreported_ > queue_full_) {
        subject["error"] = write_error_;
      }
      subject["since"] = format_rfc3339_millis(loss_since_);
      const Queued loss{std::chrono::system_clock::now(), Event{.category = Category::audit,
                                                                .type = "records_lost",
                                                                .result = Outcome::failure,
                                                                .source = {},
                                                                .subject = std::move(subject)}};
      if (write_line(format(loss, id))) {
        ++id;
        unreported_ = 0;
        queue_full_ = 0;
      }
    }
    for (const Queued& item : batch) {
      // The id moves on only after a successful write, so a lost event leaves no gap in the
      // numbers.
      if (write_line(format(item, id))) {
        ++id;
      } else {
        note_loss(1, item.time);
      }
    }

    lock.lock();
    next_id_ = id;
    // Failed writes count as done too, or flush() would wait for them in vain. The loss report is
    // left out, since record() never counted it.
    done_ += batch.size();
    flushed_.notify_all();
    // After a stop request the loop goes on until the queue is empty, so events queued before it
    // still get their write attempt.
    if (stop.stop_requested() && queue_.empty()) {
      return;
    }
  }
}

}  // namespace lumivar::audit
