// Serves the embedded page tree at the root of the local server ("/*").
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "server/http.h"
#include "ui/page_tree.h"

namespace lumivar::ui {

class PageServer {
 public:
  explicit PageServer(const PageTree& tree) : tree_(tree) {}

  void serve(const server::Request& request, server::Reply& reply);

 private:
  std::string_view content_type_for(std::string_view name, std::string_view bytes);

  const PageTree& tree_;
  std::mutex types_mutex_;
  std::map<std::string, std::string, std::less<>> remembered_types_;
};

// Writes `bytes` into `reply` honouring the request's Range header.
void serve_bytes_with_ranges(const server::Request& request, server::Reply& reply,
                             std::string_view bytes);

}  // namespace lumivar::ui
