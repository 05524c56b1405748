// Serving files from a directory on disk: the answers for names that cannot be opened, and
// symbolic links inside the served directory.
#include "server/file_server.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/socket.h"
#include "support/temp_dir.h"

namespace lumivar::server {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Lowers the calling thread's effective rights to read any file for its lifetime, so that file
// modes bind a test run as root as they bind everyone else. Does nothing for other users.
class FileModesBind {
 public:
  FileModesBind() {
    if (::geteuid() != 0) {
      binding_ = true;
      return;
    }
    if (::syscall(SYS_capget, &header_, saved_) != 0) {
      return;
    }
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    binding_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    lowered_ = binding_;
  }
  ~FileModesBind() {
    if (lowered_) {
      ::syscall(SYS_capset, &header_, saved_);
    }
  }
  FileModesBind(const FileModesBind&) = delete;
  FileModesBind& operator=(const FileModesBind&) = delete;

  bool binding() const { return binding_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool binding_ = false;
  bool lowered_ = false;
};

// A Unix socket bound at `path`: a name that exists but cannot be opened as a file.
test::UniqueFd bind_socket(const fs::path& path) {
  test::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.native().copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir_ / "page.html", "<p>page</p>");
    test::write_file(dir_ / "secret.txt", "secret");
    fs::permissions(dir_ / "secret.txt", fs::perms::none);
  }

  // Serves `name` below the directory, asked for as "/view/<name>".
  Reply serve(const std::string& name) {
    Request request;
    request.method = http::verb::get;
    request.path = "/view/" + name;
    request.target = request.path;
    Reply reply;
    serve_file(request, reply, dir_.path() / name);
    return reply;
  }

  static std::string text(const Reply& reply) {
    const auto* body = std::get_if<std::string>(&reply.body);
    return body != nullptr ? *body : "<not text>";
  }

  test::TempDir dir_{"lv-files"};
};

TEST_F(FileServerTest, NamesThatCannotBeOpened) {
  const test::UniqueFd socket = bind_socket(dir_ / "socket");
  std::string deep;  // each element fits, the whole path does not
  for (int i = 0; i < 20; ++i) {
    deep += std::string(250, 'd') + "/";
  }
  struct Case {
    std::string name;
    http::status status;
    std::string body;
  };
  const Case cases[] = {
      {"missing.html", http::status::not_found, "404 page not found\n"},
      // Names no file can have are missing names too.
      {"a\0b.html"s, http::status::not_found, "404 page not found\n"},
      {"page.html\0.png"s, http::status::not_found, "404 page not found\n"},
      {std::string(300, 'n') + ".html", http::status::not_found, "404 page not found\n"},
      {deep + "x.html", http::status::not_found, "404 page not found\n"},
      {"socket", http::status::internal_server_error, "500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    const Reply reply = serve(c.name);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(text(reply), c.body);
    EXPECT_EQ(reply.headers[http::field::content_type], "text/plain; charset=utf-8");
  }
}

TEST_F(FileServerTest, AnUnreadableFileIsForbidden) {
  const FileModesBind modes;
  if (!modes.binding()) {
    GTEST_SKIP() << "file modes cannot be made to bind this process";
  }
  const Reply reply = serve("secret.txt");
  EXPECT_EQ(reply.status, http::status::forbidden);
  EXPECT_EQ(text(reply), "403 Forbidden\n");
}

TEST_F(FileServerTest, ASymbolicLinkInsideTheDirectoryIsFollowed) {
  fs::create_symlink("page.html", dir_ / "link.html");
  const Reply reply = serve("link.html");
  EXPECT_EQ(reply.status, http::status::ok);
  const auto* file = std::get_if<FileBody>(&reply.body);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->length, std::string("<p>page</p>").size());
  EXPECT_EQ(test::read_file(file->path), "<p>page</p>");
  EXPECT_EQ(reply.headers[http::field::content_type], "text/html; charset=utf-8");
}

}  // namespace
}  // namespace lumivar::server
