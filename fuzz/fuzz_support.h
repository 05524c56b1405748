// Shared pieces of the fuzz targets: a silenced logger and a scratch directory per process.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>

#include "app/logger.h"

namespace lumivar::fuzz {

// Log lines are part of what is exercised (quoting, formatting) but not worth printing.
inline void silence_logger() {
  struct Discard : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  static Discard discard;
  static std::ostream sink(&discard);
  log::set_output(&sink);
}

// A directory of this process under `base`, removed at exit. The fuzzers that write files keep
// them on a RAM-backed file system when there is one, since extraction writes synchronously.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string pattern = (base / "lumivar-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

}  // namespace lumivar::fuzz
