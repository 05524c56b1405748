// Lumivar's entry point: the start-up order, nothing else.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/logger.h"
#include "app/options.h"
#include "routes.h"
#include "server/server.h"
#include "ui/page_tree.h"

int main(int argc, char** argv) {
  using namespace lumivar;

  const Options options = parse_command_line(argc, argv);

  const ui::PageTree& pages = ui::PageTree::embedded();
  if (pages.files().empty()) {
    log::fatal("the embedded page tree is empty");
  }

  server::HttpServer http_server(GetRouter(pages, options.v), server::ServerOptions{});
  if (auto st = http_server.listen(); !st) {
    log::fatal(st.error());
  }
  http_server.start();

  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  if (!options.b) {
    log::warning("this build has no window shell yet: serving in backend mode");
  }
  for (;;) {
    ::pause();
  }
}
