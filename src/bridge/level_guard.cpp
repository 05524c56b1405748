// The login level reaches a device only from a login.
#include "bridge/level_guard.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/logger.h"

namespace lumivar::bridge {
namespace {

// Decides whether a browser frame would set the login level and drops the frame if so.
// refuse_login_level_frame asks sets_login_level, which runs the text through nlohmann's SAX
// parser with a fresh LevelFinder. The finder tracks the nesting of open containers and latches a
// flag once the level key turns up directly inside the top-level "data" object. The tunnel's
// counter and the log are touched only when that flag is set.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Walks a frame without building it, looking for the level member in the top-level "data".
class LevelFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool found() const { return found_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }

  // The test runs before the push, so a size of 1 means that the new object sits directly in the
  // outermost container. In {"data":[{"data_2000":1}]} start_array has already cleared
  // after_data_key_, so the inner object does not count as "data".
  bool start_object(std::size_t) override {
    // The top-level object, or the object that is the value of its "data" member.
    const bool is_data = open_.size() == 1 && open_.front() && after_data_key_;
    open_.push_back(true);
    in_data_ = in_data_ || is_data;
    after_data_key_ = false;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open_.push_back(false);
    after_data_key_ = false;
    return true;
  }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (open_.size() == 1) {
      after_data_key_ = iequals(name, "data");
    } else if (open_.size() == 2 && in_data_ && iequals(name, kLoginLevelKey)) {
      found_ = true;
    }
    return true;
  }

  // Returning false ends the parse without an exception, and found_ keeps what was seen before the
  // error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    after_data_key_ = false;
    return true;
  }
  bool close() {
    open_.pop_back();
    // Closing an object nested in "data" takes the size from 3 to 2 and keeps in_data_; closing
    // "data" itself takes it to 1 and clears the flag.
    if (open_.size() < 2) {
      in_data_ = false;
    }
    after_data_key_ = false;
    return true;
  }

  std::vector<bool> open_;  // the open containers, outermost first: true for an object
  bool after_data_key_ = false;
  bool in_data_ = false;
  bool found_ = false;
};

}  // namespace

bool sets_login_level(std::string_view frame) {
  LevelFinder finder;
  nlohmann::json::sax_parse(frame.begin(), frame.end(), &finder);
  return finder.found();
}

bool refuse_login_level_frame(std::string_view frame, MQTunnel& tunnel) {
  if (!sets_login_level(frame)) {
    return false;
  }
  tunnel.count_dropped_frame();
  log::warning("browser frame sets the login level; only a login may, so it is dropped",
               {{"device", tunnel.id()}});
  return true;
}

}  // namespace lumivar::bridge
