// The synthetic view and device messages of the bridge benchmarks: a view-info.json of about
// 1 MB with 200 data rules, and device messages of about 3.5 KB with 208 members.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace lumivar::bench {

constexpr int kRules = 200;
constexpr std::size_t kDescriptionBytes = 1'000'000;
inline const std::string kDevice = "BENCH";

// The 200 rule keys: 100 indexed keys (data_10001..data_10100) and data_1..data_100.
inline std::string rule_key(int i) {
  return i < 100 ? "data_" + std::to_string(10001 + i) : "data_" + std::to_string(i - 99);
}

inline void write_description(const std::filesystem::path& path) {
  static const char* kinds[] = {"number", "enum", "boo", "text"};
  std::ostringstream out;
  out << R"({"name":"bench","device_name":"bench device","version":3,"code":"B1",)"
      << R"("company_id":"c","data_definitions":[)";
  for (int i = 0; i < kRules; ++i) {
    out << (i ? "," : "") << R"({"id":"d)" << i << R"(","key":")" << rule_key(i)
        << R"(","name":"point )" << i << R"(","rule_name":"r","suffix":"°C","decimal_name":"",)"
        << R"("rule":")" << kinds[i % 4] << R"(","decimal":)" << (i % 3)
        << R"(,"values":[{"value":"0","desc":"Off"},{"value":"1","desc":"On"},)"
        << R"({"value":"2","desc":"Fault"}]})";
  }
  out << R"(],"alarm_definitions":[],"meta_info":{"id":"m","name":"bench","projectData":)"
      << R"({"assets":[],"styles":[],"symbols":[],"pages":[{"name":"main","type":"main",)"
      << R"("id":"p","frames":[{"id":"f","component":{"type":"wrapper","components":[)";
  // Design-tool project data fills the rest of the file, as it does in real views.
  for (int n = 0; out.tellp() < static_cast<std::streamoff>(kDescriptionBytes); ++n) {
    out << (n ? "," : "") << R"({"type":"text","attributes":{"id":"c)" << n
        << R"(","c-dataField":")" << rule_key(n % kRules)
        << R"(","c-animate-options":"{\"blink\":false,\"color\":\"#00ff00\"}"},)"
        << R"("textContent":"value )" << n << R"(","cmpName":"label"})";
  }
  out << "]}}]}]}}}";
  std::ofstream(path, std::ios::binary) << out.str();
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string device_message(int n) {
  std::string data;
  for (int i = 0; i < kRules; ++i) {
    data += (i ? "," : "") + ("\"" + rule_key(i) + "\":") + std::to_string((n + i) % 4) + "." +
            std::to_string(i % 10) + "5";
  }
  for (int s = 1; s <= 8; ++s) {  // a few indexed sub-keys
    data += ",\"data_10001_0" + std::to_string(s) + "\":" + std::to_string(s);
  }
  return R"({"action":"data","uuid":")" + kDevice + R"(","time":1700000000000,"data":{)" + data +
         "}}";
}

}  // namespace lumivar::bench
