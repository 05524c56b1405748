// Unpacking of view archives with libarchive's seekable zip reader.
#include "library/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "app/logger.h"

namespace lumivar::library {
namespace {

constexpr std::size_t kBlockSize = std::size_t{64} * 1024;
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;
// libarchive's errno for input of the wrong format (its private ARCHIVE_ERRNO_FILE_FORMAT).
constexpr int kFileFormatErrno = EILSEQ;

// The cause of an entry that would land outside the view directory.
constexpr std::string_view kIllegalPath = "illegal file path";

struct ArchiveCloser {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Closes now and reports the result (0 or -1 with errno set).
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// Switches the calling thread to a UTF-8 character type for the extraction, so that libarchive
// hands entry names over as the UTF-8 bytes they are, flagged or not, instead of converting
// them to the process's (often ASCII) locale. Other threads are not affected.
class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    if (utf8_ != nullptr) {
      previous_ = ::uselocale(utf8_);
    }
  }
  ~ScopedUtf8Locale() {
    if (utf8_ != nullptr) {
      ::uselocale(previous_);
      ::freelocale(utf8_);
    }
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = nullptr;
};

std::string archive_error(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "unknown archive error";
}

// Lexical cleaning of a "/"-separated file path: repeated slashes and "." elements go, ".."
// removes the element before it; ".." elements that climb above the start of a relative path
// are kept, those above the root of an absolute path are dropped. "" gives ".".
std::string clean_file_path(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      slash = path.size();
    }
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Creates `dir` and its missing parents.
Status make_directories(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return make_error(FileError("mkdir", dir, ENOTDIR));
  }
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = make_directories(parent); !made) {
      return made;
    }
  }
  if (::mkdir(dir.c_str(), kDirectoryMode) != 0) {
    int err = errno;
    // Made meanwhile by someone else is as good as made here.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return make_error(FileError("mkdir", dir, err));
  }
  return {};
}

// What the extraction has spent of its limits.
class Budget {
 public:
  explicit Budget(const ArchiveLimits& limits) : limits_(limits) {}

  // The limits an entry at `position` (counted from 0) would pass by merely being there.
  Status admit_entry(std::size_t position) const {
    if (position >= limits_.max_entries) {
      return make_error("archive holds more than " + std::to_string(limits_.max_entries) +
                        " entries (" + kArchiveMaxEntriesSetting + ")");
    }
    return {};
  }

  // Takes `size` more bytes for the file open as `fd`; fails, taking nothing, when that would
  // pass the byte limit or the disk reserve.
  Status take(std::uint64_t size, int fd) {
    if (limits_.max_bytes - written_ < size) {
      return make_error("archive unpacks to more than " + std::to_string(limits_.max_bytes) +
                        " bytes (" + kArchiveMaxBytesSetting + ")");
    }
    if (limits_.disk_reserve > 0) {
      struct statvfs fs {};
      if (::fstatvfs(fd, &fs) == 0) {
        const auto free_bytes = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize;
        if (free_bytes < size + static_cast<unsigned __int128>(limits_.disk_reserve)) {
          return make_error("writing would leave less than " +
                            std::to_string(limits_.disk_reserve) + " bytes free on the disk (" +
                            kDiskReserveSetting + ")");
        }
      }
    }
    written_ += size;
    return {};
  }

  // Whether an entry that unpacked `entry_bytes` from `consumed` bytes of the archive stays
  // within the compression ratio.
  Status check_ratio(std::uint64_t entry_bytes, std::int64_t consumed) const {
    const auto compressed = static_cast<unsigned __int128>(std::max<std::int64_t>(consumed, 1));
    if (entry_bytes > kRatioFreeEntryBytes &&
        entry_bytes > compressed * static_cast<unsigned __int128>(limits_.max_ratio)) {
      return make_error("entry is compressed more than " + std::to_string(limits_.max_ratio) +
                        ":1 (" + kArchiveMaxRatioSetting + ")");
    }
    return {};
  }

 private:
  const ArchiveLimits& limits_;
  std::uint64_t written_ = 0;
};

Status write_all(int fd, const char* data, std::size_t size, const std::filesystem::path& path) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return make_error(FileError("write", path, errno));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Writes the current entry's content to `path`.
Status write_file_entry(archive* reader, archive_entry* entry, const std::filesystem::path& path,
                        Budget& budget) {
  if (std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = make_directories(parent); !made) {
      return made;
    }
  }
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, kFileMode));
  if (file.get() < 0) {
    return make_error(FileError("open", path, errno));
  }
  // A link entry carries its target as its content; it is written as a plain file.
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    if (const char* target = archive_entry_symlink(entry); target != nullptr) {
      const std::size_t length = std::strlen(target);
      if (auto taken = budget.take(length, file.get()); !taken) {
        return taken;
      }
      if (auto st = write_all(file.get(), target, length, path); !st) {
        return st;
      }
    }
  }
  // The content comes in the reader's blocks. An entry stored without compression is consumed
  // from the archive only when the next block is asked for, so the ratio of what came before a
  // block is checked once the block is there, before it is written.
  const la_int64_t data_start = archive_filter_bytes(reader, 0);
  std::uint64_t entry_bytes = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int read = archive_read_data_block(reader, &block, &size, &offset);
    if (auto ratio = budget.check_ratio(entry_bytes, archive_filter_bytes(reader, 0) - data_start);
        !ratio) {
      return ratio;
    }
    if (read == ARCHIVE_EOF) {
      break;
    }
    if (read != ARCHIVE_OK) {
      // Also ARCHIVE_WARN: a checksum that does not match the content.
      return make_error(archive_error(reader));
    }
    if (auto taken = budget.take(size, file.get()); !taken) {
      return taken;
    }
    if (auto st = write_all(file.get(), static_cast<const char*>(block), size, path); !st) {
      return st;
    }
    entry_bytes += size;
  }
  if (file.close() != 0) {
    return make_error(FileError("close", path, errno));
  }
  return {};
}

Status extract_entry(archive* reader, archive_entry* entry, const std::string& name,
                     const std::string& target, Budget& budget) {
  const std::string path = clean_file_path(target + "/" + name);
  const bool directory = archive_entry_filetype(entry) == AE_IFDIR;
  const bool inside = path.size() > target.size() && path.compare(0, target.size(), target) == 0 &&
                      path[target.size()] == '/';
  if (!inside && !(directory && path == target)) {
    return make_error(std::string(kIllegalPath));
  }
  if (directory) {
    return make_directories(path);
  }
  return write_file_entry(reader, entry, path, budget);
}

// Whether `tail`, the end of the input, is the end record of an archive without any entries
// (with its comment, if any), which the seekable reader does not take for a zip archive.
bool is_empty_zip(std::string_view tail) {
  constexpr std::size_t kEndRecord = 22;
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(tail[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(tail[at + 1])) << 8;
  };
  if (tail.size() < kEndRecord) {
    return false;
  }
  for (std::size_t at = tail.size() - kEndRecord + 1; at-- > 0;) {
    if (tail.compare(at, 4, "PK\x05\x06") != 0) {
      continue;
    }
    const bool no_entries =
        u16(at + 8) == 0 && u16(at + 10) == 0 && u16(at + 12) == 0 && u16(at + 14) == 0;
    return no_entries && at + kEndRecord + u16(at + 20) == tail.size();
  }
  return false;
}

// The last bytes of the input that can hold the end record (with a comment up to 64 KiB).
std::string input_tail(const ArchiveInput& input, int fd) {
  constexpr std::size_t kLongest = 22 + 0xffff;
  if (const auto* bytes = input.memory()) {
    return std::string(bytes->substr(bytes->size() - std::min(bytes->size(), kLongest)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) {
    return {};
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string tail(std::min(size, kLongest), '\0');
  ssize_t got = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size()));
  return got == static_cast<ssize_t>(tail.size()) ? tail : std::string();
}

// Opens the reader on the input. Gives false for an archive without entries, which is left
// unopened.
Result<bool> open_input(archive* reader, const ArchiveInput& input,
                        std::unique_ptr<UniqueFd>& file) {
  int opened = ARCHIVE_FATAL;
  if (const auto* bytes = input.memory()) {
    // libarchive only reads the buffer.
    opened = archive_read_open_memory(reader, const_cast<char*>(bytes->data()), bytes->size());
  } else {
    const std::filesystem::path& path = *input.file();
    file = std::make_unique<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file->get() < 0) {
      return make_error(FileError("open", path, errno));
    }
    opened = archive_read_open_fd(reader, file->get(), kBlockSize);
  }
  if (opened == ARCHIVE_OK) {
    return true;
  }
  if (archive_errno(reader) == kFileFormatErrno) {
    if (is_empty_zip(input_tail(input, file ? file->get() : -1))) {
      return false;
    }
    return make_error(std::string(kNotAZipFile));
  }
  return make_error(archive_error(reader));
}

Error entry_failure(std::size_t position, std::string_view name, const std::string& cause) {
  std::string text =
      "handling file " + std::to_string(position) + ": " + std::string(name) + ": " + cause;
  log::error(text);
  return make_error(std::move(text));
}

}  // namespace

std::string FileError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return std::string(op) + " " + path.string() + ": " + reason;
}

Status ExtractZip(const ArchiveInput& input, const std::filesystem::path& target,
                  const ArchiveLimits& limits) {
  ScopedUtf8Locale utf8;
  ArchivePtr reader(archive_read_new());
  if (!reader) {
    return make_error("cannot create the archive reader");
  }
  archive_read_support_format_zip_seekable(reader.get());
  std::unique_ptr<UniqueFd> file;  // closed after the reader
  auto opened = open_input(reader.get(), input, file);
  if (!opened) {
    return make_error(opened.error());
  }
  if (!*opened) {
    return {};
  }

  const std::string root = clean_file_path(target.string());
  Budget budget(limits);
  for (std::size_t position = 0;; ++position) {
    archive_entry* entry = nullptr;
    int read = archive_read_next_header(reader.get(), &entry);
    if (read == ARCHIVE_EOF) {
      return {};
    }
    if (read < ARCHIVE_WARN) {
      // The central directory is read with the first header: a damaged one is not a zip file.
      if (position == 0 && archive_errno(reader.get()) == kFileFormatErrno) {
        return make_error(std::string(kNotAZipFile));
      }
      const char* name = entry != nullptr ? archive_entry_pathname(entry) : nullptr;
      return entry_failure(position, name != nullptr ? name : "", archive_error(reader.get()));
    }
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr) {
      // Bytes that are not UTF-8 in a name marked as UTF-8.
      return entry_failure(position, "", archive_error(reader.get()));
    }
    if (auto admitted = budget.admit_entry(position); !admitted) {
      return entry_failure(position, name, admitted.error());
    }
    if (auto done = extract_entry(reader.get(), entry, name, root, budget); !done) {
      return entry_failure(position, name, done.error());
    }
  }
}

}  // namespace lumivar::library
