/*
 * Builds a small tree of files, links and a FIFO in a temporary directory, then opens each name in
 * a table with open_entry and compares the outcome with the file or the errno that the row
 * expects. The names cover links to files and to directories, links in a path's middle and at its
 * end, and paths that must be refused.
 */
#include "report/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "masking/handles.h"

namespace {

// Resolving an entry step by step, as the kernel would, link by link: the
// links here are root's, which the link rule lets through.
TEST(OpenEntry, ResolvesAsTheKernelDoes) {
  gtext_ptr made(g_dir_make_tmp("orvane-entry-test-XXXXXX", nullptr));
  ASSERT_TRUE(made);
  const std::string root = made.get();
  const std::string base = root.substr(root.rfind('/') + 1);
  // An ASSERT that fails in this lambda leaves only the lambda, so the test body carries on.
  auto make = [&](const std::string& name) {
    std::string file = root + "/" + name;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file;
    close(fd);
  };
  // Links and files are made by the same process and so share an owner, which meets open_entry's
  // owner rule whoever runs the test.
  auto link = [&](const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (root + "/" + name).c_str()), 0) << name;
  };
  make("file.json");
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  make("sub/inner.json");
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  link("file.json", "relative");
  link(root + "/file.json", "absolute");
  // Climbs out of the test directory and comes back in by its own name, so ".." is looked up both
  // above and inside it.
  link("../" + base + "/sub/../file.json", "climbing");
  link("relative", "chained");
  link("sub", "directory");
  link("loop", "loop");
  link("missing", "dangling");
  link("file.json/", "slashed");
  link("fifo", "to-fifo");
  // The longest chain followed, and one link more.
  link("file.json", "hop-1");
  // Opening hop-N follows N links, the last of them hop-1 to file.json. With a limit of 40, hop-40
  // opens the file and hop-41 gives ELOOP.
  for (int hop = 2; hop <= entry_link_limit + 1; ++hop)
    link("hop-" + std::to_string(hop - 1), "hop-" + std::to_string(hop));
  const std::string longest = "hop-" + std::to_string(entry_link_limit);
  const std::string too_long = "hop-" + std::to_string(entry_link_limit + 1);

  struct resolve_case {
    std::string name;
    const char* file;  // what it opens, or null
    int error;         // otherwise
  };
  const resolve_case cases[] = {
      {"file.json", "file.json", 0},
      {"relative", "file.json", 0},
      {"absolute", "file.json", 0},
      {"climbing", "file.json", 0},
      {"chained", "file.json", 0},
      {"directory/inner.json", "sub/inner.json", 0},
      {"directory/../file.json", "file.json", 0},
      {root + "/sub/inner.json", "sub/inner.json", 0},
      {longest, "file.json", 0},
      {too_long, nullptr, ELOOP},
      {"loop", nullptr, ELOOP},
      {"dangling", nullptr, ENOENT},
      {"sub", nullptr, EISDIR},
      {"sub/", nullptr, EISDIR},
      {".", nullptr, EISDIR},
      {"directory", nullptr, EISDIR},
      {"file.json/", nullptr, ENOTDIR},
      {"file.json/inner.json", nullptr, ENOTDIR},
      {"slashed", nullptr, ENOTDIR},
      {"fifo", nullptr, ENXIO},
      {"to-fifo", nullptr, ENXIO},
      {std::string(NAME_MAX + 1, 'n'), nullptr, ENAMETOOLONG},
  };
  fd_ptr directory(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  for (const resolve_case& row : cases) {
    SCOPED_TRACE(row.name);
    struct stat status;
    // Cleared so that an error left by the row before cannot pass for this row's.
    errno = 0;
    fd_ptr opened(open_entry(directory.get(), row.name.c_str(), &status));
    if (!row.file) {
      EXPECT_FALSE(opened);
      EXPECT_EQ(errno, row.error) << std::strerror(errno);
      continue;
    }
    ASSERT_TRUE(opened) << std::strerror(errno);
    struct stat expected;
    ASSERT_EQ(stat((root + "/" + row.file).c_str(), &expected), 0);
    // The inode number shows which file was reached, whatever path led there.
    EXPECT_EQ(status.st_ino, expected.st_ino);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(fcntl(opened.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
