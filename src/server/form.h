// Form values of a request: URL-encoded bodies, URL queries and multipart bodies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/result.h"
#include "app/settings.h"

namespace lumivar::server {

// Bytes of multipart content held in memory; the rest goes to temporary files.
inline constexpr std::uint64_t kMultipartMemoryLimit = 32ull << 20;

inline constexpr const char* kFormMaxBytesSetting = "LUMIVAR_FORM_MAX_BYTES";
inline constexpr const char* kFormMaxValuesSetting = "LUMIVAR_FORM_MAX_VALUES";
// The error of a URL-encoded body over FormLimits::max_bytes.
inline constexpr std::string_view kFormTooLarge = "http: POST too large";

// What decoding the URL-encoded values of one request may cost.
struct FormLimits {
  // A larger URL-encoded body is not decoded at all.
  std::uint64_t max_bytes = std::uint64_t{10} << 20;
  // Values of the URL-encoded body and the query together; decoding stops at the first beyond.
  // Every form of the program has a handful; each value costs two strings, so `a&a&…` would
  // otherwise cost about fifty times its length.
  std::uint64_t max_values = 1000;

  // The limits from LUMIVAR_FORM_MAX_BYTES and LUMIVAR_FORM_MAX_VALUES; a bad value is an error.
  static Result<FormLimits> FromEnvironment(const EnvLookup& lookup);
  // The limits of this process, read from its environment once, on first use (the defaults
  // should a value be bad: the program refuses to start with one, see FromEnvironment).
  static const FormLimits& Process();
};

// An uploaded file part. Small parts stay in memory; once the request's in-memory budget is
// spent, parts are written to a temporary file that is removed with the FormValues.
struct FormFile {
  std::string filename;             // as sent in Content-Disposition
  std::string content_type;         // the part's Content-Type, may be empty
  std::string data;                 // contents when in memory
  std::filesystem::path temp_path;  // contents when spilled (then `data` is empty)
  std::uint64_t size = 0;

  bool spilled() const { return !temp_path.empty(); }
  // Copies the contents to `dest` (creating or truncating it).
  Status save_to(const std::filesystem::path& dest) const;
};

// All form values of one request, in precedence order. Owns the temporary files of spilled
// parts and removes them when destroyed.
class FormValues {
 public:
  FormValues() = default;
  FormValues(FormValues&&) noexcept;
  FormValues& operator=(FormValues&&) noexcept;
  FormValues(const FormValues&) = delete;
  FormValues& operator=(const FormValues&) = delete;
  ~FormValues();

  // Appends values; earlier appends win in lookups.
  void add(std::string name, std::string value);
  // Takes ownership of a spilled file's temporary file.
  void add_file(std::string name, FormFile file);
  // Appends all values and files of `other` after ours, taking over its temporary files.
  void append(FormValues&& other);

  // The first value of `name`, or empty text.
  std::string value(std::string_view name) const;
  // Whether a (text) value of `name` was given, even an empty one.
  bool has(std::string_view name) const;
  // The first file of `name`, or nullptr.
  const FormFile* file(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::pair<std::string, FormFile>> files_;
};

// Decodes application/x-www-form-urlencoded text ("a=1&b=x+y%21") into `out`, in order.
// A pair with a bad escape or a ';' is skipped and the first such error returned; all other
// pairs are kept. Decoding stops with an error at the first pair that would give `out` more
// than `max_values` values.
Status parse_urlencoded(std::string_view text, FormValues& out,
                        std::uint64_t max_values = UINT64_MAX);

// Percent-decodes one component; `plus_is_space` for form encoding.
Result<std::string> percent_decode(std::string_view text, bool plus_is_space);

// The boundary parameter of a multipart/form-data Content-Type, or an error.
Result<std::string> multipart_boundary(std::string_view content_type);

// Parses a multipart/form-data body held in memory (or mapped from a file). Text fields go to
// out.add, file parts (those with a non-empty filename) to out.add_file; file parts beyond the
// memory limit are spilled into temporary files under `temp_dir`, text beyond it is an error.
// All or nothing: on error `out` is left as it was.
Status parse_multipart(
    std::string_view body, std::string_view boundary, FormValues& out,
    const std::filesystem::path& temp_dir = std::filesystem::temp_directory_path(),
    std::uint64_t memory_limit = kMultipartMemoryLimit);

}  // namespace lumivar::server
