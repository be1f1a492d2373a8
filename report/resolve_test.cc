// Resolving entries as the kernel would, under the link rule, and a FIFO
// swapped in while an entry is resolved and read.
#include "report/resolve.h"

#include "report/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/handles.h"
#include "util/testing.h"

namespace {

// Resolving an entry step by step, as the kernel would, link by link: the
// links here are root's, which the link rule lets through.
TEST(ResolveEntry, ResolvesAsTheKernelDoes) {
  gtext_ptr made(g_dir_make_tmp("orvane-entry-test-XXXXXX", nullptr));
  ASSERT_TRUE(made);
  const std::string root = made.get();
  const std::string base = root.substr(root.rfind('/') + 1);
  auto make = [&](const std::string& name) {
    std::string file = root + "/" + name;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file;
    close(fd);
  };
  auto symbolic_link = [&](const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (root + "/" + name).c_str()), 0) << name;
  };
  make("file.json");
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  make("sub/inner.json");
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  symbolic_link("file.json", "relative");
  symbolic_link(root + "/file.json", "absolute");
  symbolic_link("../" + base + "/sub/../file.json", "climbing");
  symbolic_link("relative", "chained");
  symbolic_link("sub", "directory");
  symbolic_link("loop", "loop");
  symbolic_link("missing", "dangling");
  symbolic_link("file.json/", "slashed");
  symbolic_link("fifo", "to-fifo");
  // The longest chain followed, and one link more.
  symbolic_link("file.json", "hop-1");
  for (int hop = 2; hop <= entry_link_limit + 1; ++hop)
    symbolic_link("hop-" + std::to_string(hop - 1), "hop-" + std::to_string(hop));
  const std::string longest = "hop-" + std::to_string(entry_link_limit);
  const std::string too_long = "hop-" + std::to_string(entry_link_limit + 1);
  // Targets as long as a link's can be, padded with "./", in the longest
  // chain: "." costs nothing, so this resolves at once.
  const auto padded = [](const std::string& target) {
    std::string pad;
    while (pad.size() + 2 + target.size() < PATH_MAX - 16) pad += "./";
    return pad + target;
  };
  symbolic_link(padded("file.json"), "padded-1");
  for (int hop = 2; hop <= entry_link_limit; ++hop)
    symbolic_link(padded("padded-" + std::to_string(hop - 1)),
         "padded-" + std::to_string(hop));
  // Walking "sub/../" over and over costs two lookups a time: past
  // entry_component_limit of them, across links, the walk stops.
  const auto bouncing = [](const std::string& target) {
    std::string walk;
    while (walk.size() + 7 + target.size() < PATH_MAX - 16) walk += "sub/../";
    return walk + target;
  };
  symbolic_link(bouncing("file.json"), "bounce-1");
  for (int hop = 2; hop <= 4; ++hop)
    symbolic_link(bouncing("bounce-" + std::to_string(hop - 1)),
         "bounce-" + std::to_string(hop));
  // Exactly entry_component_limit components: the entry's name, then five
  // links of 819 each, 409 times "sub/../" and the next name.
  static_assert(entry_component_limit == 1 + 5 * (2 * 409 + 1));
  std::string walk;
  for (int time = 0; time < 409; ++time) walk += "sub/../";
  symbolic_link(walk + "file.json", "exact-0");
  for (int hop = 1; hop < 5; ++hop)
    symbolic_link(walk + "exact-" + std::to_string(hop - 1), "exact-" + std::to_string(hop));
  symbolic_link("exact-4", "past-exact");
  // Names that start with the characters below '/', which the walk must
  // not take for a slash or a dot.
  for (const char* odd : {" lead.json", "!lead.json", "+lead.json", ",lead.json",
                          "-lead.json", ".-lead.json", ". lead.json",
                          "sub/ inner.json", "sub/-inner.json"})
    make(odd);
  symbolic_link("- lead.json", "to-odd");
  symbolic_link("sub/,inner.json", "to-odd-inside");
  make("- lead.json");
  make("sub/,inner.json");
  // A name as long as a component may be.
  const std::string longest_name(NAME_MAX, 'n');
  make(longest_name);
  // A link to a directory, padded so that its target with the rest of the
  // path is PATH_MAX - 1 bytes long, and one byte more.
  make("sub/xinner.json");
  std::string to_sub(PATH_MAX - 1 - sizeof "/inner.json" + 1 - 3, '/');
  for (size_t at = 0; at + 1 < to_sub.size(); at += 2) to_sub[at] = '.';
  symbolic_link(to_sub + "sub", "spliced");
  ASSERT_EQ(to_sub.size() + 3 + sizeof "/inner.json" - 1, size_t{PATH_MAX - 1});
  symbolic_link("sub/.", "dot-ended");
  // A target as long as a link's can be, ending the path.
  std::string longest_target = "file.json";
  while (longest_target.size() < PATH_MAX - 1)
    longest_target = "./" + longest_target;
  ASSERT_EQ(longest_target.size(), size_t{PATH_MAX - 1});
  symbolic_link(longest_target, "longest-target");
  // A link whose target passes through a link with a longer target: the
  // second target must not be spliced over what is left of the first.
  symbolic_link("./sub/../sub", "long-to-sub");
  symbolic_link("long-to-sub/inner.json", "through-long");
  symbolic_link("file.json/.", "file-dot-ended");

  // Entries that resolve, and the file that each opens.
  const std::pair<std::string, const char*> resolving[] = {
      {"file.json", "file.json"},
      {"relative", "file.json"},
      {"absolute", "file.json"},
      {"climbing", "file.json"},
      {"chained", "file.json"},
      {"directory/inner.json", "sub/inner.json"},
      {"directory/../file.json", "file.json"},
      {root + "/sub/inner.json", "sub/inner.json"},
      {longest, "file.json"},
      {"padded-" + std::to_string(entry_link_limit), "file.json"},
      {"bounce-3", "file.json"},  // about 3,500 components
      {"exact-4", "file.json"},
      {"././file.json", "file.json"},
      {" lead.json", " lead.json"},
      {"!lead.json", "!lead.json"},
      {"+lead.json", "+lead.json"},
      {",lead.json", ",lead.json"},
      {"-lead.json", "-lead.json"},
      {".-lead.json", ".-lead.json"},
      {". lead.json", ". lead.json"},
      {"sub/ inner.json", "sub/ inner.json"},
      {"directory/-inner.json", "sub/-inner.json"},
      {"to-odd", "- lead.json"},
      {"to-odd-inside", "sub/,inner.json"},
      {longest_name, longest_name.c_str()},
      {"spliced/inner.json", "sub/inner.json"},
      {"through-long", "sub/inner.json"},
      {"longest-target", "file.json"},
  };
  // Entries that do not, by the error that they give.
  const std::pair<int, std::vector<std::string>> failing[] = {
      {ELOOP,
       {too_long, "bounce-4" /* about 4,600 components */, "past-exact",
        "loop"}},
      {EISDIR, {"sub/./.", "sub", "sub/", ".", "directory", "dot-ended"}},
      {ENOENT, {"dangling", "-", " "}},
      {ENOTDIR,
       {"file.json/", "file.json/inner.json", "slashed", "file-dot-ended"}},
      {ENXIO, {"fifo", "to-fifo"}},
      {ENAMETOOLONG,
       {std::string(NAME_MAX + 1, 'n'), "spliced/xinner.json",
        "spliced/xxinner.json"}},
  };
  fd_ptr directory(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  static resolve_buffers paths;
  for (const auto& [name, file] : resolving) {
    SCOPED_TRACE(name);
    struct stat status;
    long lookups = entry_component_limit;
    const int result =
        resolve_entry(directory.get(), name.c_str(), &status, &lookups, &paths);
    ASSERT_GE(result, 0) << std::strerror(-result);
    fd_ptr opened(result);
    struct stat expected;
    ASSERT_EQ(stat((root + "/" + file).c_str(), &expected), 0);
    EXPECT_EQ(status.st_ino, expected.st_ino);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(fcntl(opened.get(), F_GETFL) & O_PATH, O_PATH);
  }
  for (const auto& [error, names] : failing) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      struct stat status;
      long lookups = 2 * entry_component_limit;
      const int result =
          resolve_entry(directory.get(), name.c_str(), &status, &lookups, &paths);
      if (result >= 0) close(result);
      EXPECT_EQ(result, -error) << std::strerror(-result);
    }
  }
  // What its section has left of its lookups bounds an entry as its own
  // limit does, and each component looked up, through links too, comes off.
  const struct {
    const char* name;
    long lookups;
    bool resolves;
    long left;
  } budgets[] = {
      {"file.json", 1, true, 0},
      {"file.json", 0, false, 0},
      {"chained", 3, true, 0},
      {"chained", 2, false, 0},
      {"directory/inner.json", 10, true, 7},
      {"exact-4", entry_component_limit - 1, false, 0},
  };
  for (const auto& row : budgets) {
    SCOPED_TRACE(std::string(row.name) + " with " + std::to_string(row.lookups));
    struct stat status;
    long lookups = row.lookups;
    const int result = resolve_entry(directory.get(), row.name, &status, &lookups, &paths);
    if (result >= 0) close(result);
    EXPECT_EQ(result >= 0, row.resolves);
    if (!row.resolves) {
      EXPECT_EQ(result, -ENOSPC);
    }
    EXPECT_EQ(lookups, row.left);
  }
  std::filesystem::remove_all(root);
}

// With no descriptor left, an entry fails for the program's want of them,
// whether its path starts at the root or in the directory, and not as the
// entry's own fault.
TEST(ResolveEntry, NoDescriptorLeftIsTheProgramsShortage) {
  gtext_ptr made(g_dir_make_tmp("orvane-entry-test-XXXXXX", nullptr));
  ASSERT_TRUE(made);
  const std::string root = made.get();
  {
    file_ptr document(std::fopen((root + "/file.json").c_str(), "w"));
    ASSERT_TRUE(document);
  }
  fd_ptr directory(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  static resolve_buffers paths;
  const std::string names[] = {"file.json", root + "/file.json"};
  int results[std::size(names)];
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    taken.push_back(fd);
  for (size_t index = 0; index < std::size(names); ++index) {
    struct stat status;
    long lookups = entry_component_limit;
    results[index] = resolve_entry(directory.get(), names[index].c_str(),
                                   &status, &lookups, &paths);
  }
  for (int fd : taken) close(fd);
  for (size_t index = 0; index < std::size(names); ++index) {
    SCOPED_TRACE(names[index]);
    if (results[index] >= 0) close(results[index]);
    EXPECT_EQ(results[index], -EMFILE) << std::strerror(-results[index]);
  }
  std::filesystem::remove_all(root);
}

// A service that swaps its document with a FIFO of its own, over and over,
// while the report resolves and reads the document: a writer blocked on the
// FIFO would see any open of it for reading, here or in the helper that
// opens what was resolved.
TEST(ResolveEntry, ASwappedInFifoIsNeverOpened) {
  gtext_ptr made(g_dir_make_tmp("orvane-entry-test-XXXXXX", nullptr));
  ASSERT_TRUE(made);
  const std::string root = made.get();
  {
    file_ptr document(std::fopen((root + "/state.json").c_str(), "w"));
    ASSERT_TRUE(document);
    ASSERT_GE(std::fputs("{}", document.get()), 0);
  }
  ASSERT_EQ(mkfifo((root + "/swap").c_str(), 0644), 0);
  // The writer opens the FIFO by a name that the swaps leave alone.
  ASSERT_EQ(link((root + "/swap").c_str(), (root + "/anchor").c_str()), 0);
  fd_ptr directory(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  static resolve_buffers paths;

  std::atomic<bool> done = false;
  std::atomic<int> fifo_opens = 0;
  std::thread swapper([&] {
    while (!done)
      (void)renameat2(directory.get(), "state.json", directory.get(), "swap",
                      RENAME_EXCHANGE);
  });
  std::thread writer([&] {
    for (;;) {
      int fd = open((root + "/anchor").c_str(), O_WRONLY | O_CLOEXEC);
      if (done) break;
      if (fd >= 0) ++fifo_opens;
      close(fd);
    }
  });
  int regular = 0, read = 0;
  const int tries = 5000;
  for (int attempt = 0; attempt < tries; ++attempt) {
    struct stat status;
    long lookups = 1;
    const int result =
        resolve_entry(directory.get(), "state.json", &status, &lookups, &paths);
    fd_ptr opened(result >= 0 ? result : -1);
    if (opened) {
      ++regular;
      EXPECT_TRUE(S_ISREG(status.st_mode));
    }
    // A read waits for the clock after each swap, so fewer are tried.
    if (attempt % 10 != 0) continue;
    load_failure failure;
    json_ptr document(load_entry(directory.get(), "state.json", &failure));
    if (document) ++read;
  }
  done = true;
  swapper.join();
  // Lets the writer's last open through.
  fd_ptr release(open((root + "/anchor").c_str(), O_RDONLY | O_NONBLOCK));
  writer.join();
  std::printf(
      "swapped: %d of %d resolutions found the document, %d reads read it\n",
      regular, tries, read);
  EXPECT_EQ(fifo_opens, 0) << "the FIFO was opened for reading";
  EXPECT_GT(regular, 0);
  std::filesystem::remove_all(root);
}

}  // namespace
