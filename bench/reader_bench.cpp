// The reader's work on one device message, alone: payload in, cache updated. No MQTT, no
// threads: a tunnel reader's MessageProcessor with the rules of a real view library (hmi.db and
// the synthetic 1 MB view-info.json with 200 rules, through the caching catalog the program
// uses), fed the 3.5 KB messages of the bridge benchmark.
//
// Cases:
//   one_pass          as the program runs: the one-pass reader, rules kept between messages
//   one_pass_rules    the same, asking the library for the rules on every message
//   tree_as_before    the message read as a JSON tree, then bound and formatted as values, and the
//                     rules asked for every message: the reader's work before the one-pass
//                     reader (the messages carry an array member first, which the one-pass
//                     reader leaves to the tree reader)
//
//   reader_bench [google benchmark flags]       times the cases
//   reader_bench --count CASE N [--dir DIR]     runs CASE on N messages after a warm-up, for
//                                                instruction counts under callgrind: collect
//                                                with --toggle-collect='*measured_messages*'
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_view.h"
#include "bridge/data_cache.h"
#include "bridge/formatter.h"
#include "store/database.h"
#include "library/selected.h"
#include "library/view_catalog.h"
#include "library/view_library.h"

namespace {

using namespace lumivar;

const std::string kServer = "127.0.0.1:1883";

// The view library and the messages, made once per process.
class Setup {
 public:
  explicit Setup(const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    const auto view_dir = dir / "hmi-device-views" / "bench";
    std::filesystem::create_directories(view_dir);
    bench::write_description(view_dir / "view-info.json");
    std::ofstream(view_dir / "index.html") << "<html></html>";
    auto database = store::Database::open(dir / "hmi.db");
    if (!database) {
      std::fprintf(stderr, "hmi.db: %s\n", database.error().c_str());
      std::exit(1);
    }
    database_ = std::move(*database);
    library_ = std::make_unique<library::ViewLibrary>(*database_, dir);
    library_->ScanLocalViews();
    // A description is trusted once it has not changed for a moment.
    std::this_thread::sleep_for(library::CachingViewCatalog::kSettle +
                                std::chrono::milliseconds(100));
    const auto rules = library::GetDataRules(*library_, bench::kDevice);
    if (!rules || rules->size() != bench::kRules) {
      std::fprintf(stderr, "the library gives no rules: %s\n",
                   rules ? "wrong count" : rules.error().c_str());
      std::exit(1);
    }
    for (int n = 0; n < 16; ++n) {
      messages_.push_back(bench::device_message(n));
      std::string tree = messages_.back();
      tree.insert(1, R"("extra":[],)");
      tree_messages_.push_back(std::move(tree));
    }
  }

  library::ViewLibrary& library() { return *library_; }
  const std::vector<std::string>& messages(bool tree) const {
    return tree ? tree_messages_ : messages_;
  }

 private:
  std::unique_ptr<store::Database> database_;
  std::unique_ptr<library::ViewLibrary> library_;
  std::vector<std::string> messages_;
  std::vector<std::string> tree_messages_;
};

Setup& setup(const std::filesystem::path& dir = std::filesystem::temp_directory_path() /
                                                "lumivar-reader-bench") {
  static Setup instance(dir);
  return instance;
}

enum class Case { one_pass, one_pass_rules, tree_as_before };

// One tunnel reader's state and what it shares with the process.
class Reader {
 public:
  explicit Reader(Case c)
      : tree_(c == Case::tree_as_before),
        deps_{cache_, library::MakeDataRulesSource(setup().library()), from_device_} {
    if (c == Case::one_pass) {
      deps_.rules_generation = [] { return setup().library().catalog().LocalGeneration(); };
    }
  }

  bool process(std::size_t n) {
    const auto& messages = setup().messages(tree_);
    return processor_.process(messages[n % messages.size()], kServer, deps_);
  }

 private:
  bool tree_;
  bridge::DataCacheRegistry cache_;
  bridge::MessageQueue from_device_{bridge::kDeviceQueueCapacity};
  bridge::ReaderDeps deps_;
  bridge::MessageProcessor processor_;
};

void run(benchmark::State& state, Case c) {
  Reader reader(c);
  std::size_t n = 0;
  for (auto _ : state) {
    if (!reader.process(n++)) {
      state.SkipWithError("message refused");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_one_pass(benchmark::State& state) {
  run(state, Case::one_pass);
}
void BM_one_pass_rules(benchmark::State& state) {
  run(state, Case::one_pass_rules);
}
void BM_tree_as_before(benchmark::State& state) {
  run(state, Case::tree_as_before);
}
BENCHMARK(BM_one_pass);
BENCHMARK(BM_one_pass_rules);
BENCHMARK(BM_tree_as_before);

// The messages counted under callgrind (--toggle-collect=*measured_messages*).
[[gnu::noinline]] void measured_messages(Reader& reader, long messages) {
  for (long n = 0; n < messages; ++n) {
    reader.process(static_cast<std::size_t>(n));
  }
}

int count(std::string_view name, long messages) {
  Case c = Case::one_pass;
  if (name == "one_pass_rules") {
    c = Case::one_pass_rules;
  } else if (name == "tree_as_before") {
    c = Case::tree_as_before;
  } else if (name != "one_pass") {
    std::fprintf(stderr, "unknown case %.*s\n", static_cast<int>(name.size()), name.data());
    return 2;
  }
  Reader reader(c);
  for (std::size_t n = 0; n < 64; ++n) {  // warm: rules read, cache filled, buffers grown
    reader.process(n);
  }
  measured_messages(reader, messages);
  std::printf("%s: %ld messages\n", std::string(name).c_str(), messages);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "--count") {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "lumivar-reader-bench";
    if (argc >= 6 && std::string_view(argv[4]) == "--dir") {
      dir = argv[5];
    }
    setup(dir);
    return count(argv[2], std::atol(argv[3]));
  }
  benchmark::Initialize(&argc, argv);
  setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
