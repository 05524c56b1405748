// Temporary directories for tests, removed with everything in them when the owner goes away,
// and small whole-file helpers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumivar::test {

class TempDir {
 public:
  // Creates a fresh directory under the system's temporary directory.
  explicit TempDir(std::string_view prefix = "lumivar-test");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  void remove() noexcept;
  std::filesystem::path path_;
};

// Whole-file helpers; both throw std::runtime_error when the file cannot be read or written.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace lumivar::test
