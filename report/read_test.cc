// Reading one version of a document, on every file system the machine can
// mount, with writes that begin during the read or are held up inside
// write(), and each check of reading turned off in turn to show its use.
#include "report/read.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "report/helper.h"
#include "util/file_systems.h"
#include "util/handles.h"
#include "util/stalled_write.h"
#include "util/testing.h"

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

// Compact text of `document`, or "" for null, to compare versions by.
std::string compact(const json_t* document) {
  if (!document) return "";
  json_text_ptr text(json_dumps(document, JSON_COMPACT | JSON_ENCODE_ANY));
  return text.get();
}

std::string compact(const std::string& text) {
  json_ptr document(json_loads(text.c_str(), JSON_DECODE_ANY, nullptr));
  return compact(document.get());
}

void write_file(const std::string& path, const std::string& text) {
  file_ptr out(std::fopen(path.c_str(), "w"));
  ASSERT_TRUE(out) << path << ": " << std::strerror(errno);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), out.get()), text.size());
}

// What reading a file gave.
struct read_result {
  std::string text;  // compact, or "" when it did not load
  load_failure failure;
  milliseconds took{};
};

bool no_write_wait(const load_failure& failure) {
  return failure.own && failure.kind == failure_kind::no_write_wait;
}

read_result read_path(const std::string& path) {
  read_result result;
  const auto start = clock_type::now();
  json_ptr document(load_entry(AT_FDCWD, path.c_str(), &result.failure));
  result.took =
      std::chrono::duration_cast<milliseconds>(clock_type::now() - start);
  result.text = compact(document.get());
  return result;
}

// What a read of the versions `versions` gave: one of them whole, a mix of
// the two, or nothing.
enum class outcome { a, b, torn, nothing };

outcome outcome_of(const std::string& text, const two_versions& versions) {
  if (text.empty()) return outcome::nothing;
  if (text == compact(versions.a)) return outcome::a;
  if (text == compact(versions.b)) return outcome::b;
  return outcome::torn;
}

const char* name_of(outcome seen) {
  switch (seen) {
    case outcome::a: return "version A";
    case outcome::b: return "version B";
    case outcome::torn: return "a mix";
    case outcome::nothing: return "nothing";
  }
  return "";
}

// Where reading a file waits by itself for a write in progress: XFS in the
// read, f2fs in opening the file.
bool reading_waits(const scratch_file_system& file_system) {
  return file_system.name == "xfs" || file_system.name == "f2fs";
}

// Where change times step by a second or more: a document changed during
// its read must then wait longer for the clock than it may, before it is
// read again.
bool whole_second_times(const scratch_file_system& file_system) {
  for (const char* name : {"ext4-seconds", "vfat", "ubifs", "jffs2"})
    if (file_system.name == name) return true;
  return false;
}

// How long the first read of a document may wait for the clock, at most.
milliseconds time_step(const scratch_file_system& file_system) {
  if (file_system.name == "vfat") return milliseconds(2000);
  return milliseconds(whole_second_times(file_system) ? 1000 : 0);
}

// Where a write held up shows none of itself until it ends: btrfs and
// f2fs bring in the whole of a write's source before they copy any, so the
// test's held write tears no read there.
bool held_writes_unseen(const scratch_file_system& file_system) {
  return file_system.name == "btrfs" || file_system.name == "f2fs";
}

// Where no write in progress can be waited for at all.
bool no_wait_there(const scratch_file_system& file_system) {
  return file_system.name == "ramfs";
}

// Scratch folders on each file system that the tests of reading use, and
// the read checks and the run's waiting set back after each test.
class ReadDocument : public testing::Test {
 protected:
  void TearDown() override {
    read_checks = {};
    for (const std::string& folder : folders_) std::filesystem::remove_all(folder);
  }

  // A new folder on `file_system`, or "" where it has none.
  std::string folder_on(const scratch_file_system& file_system) {
    if (file_system.directory.empty()) return "";
    std::string pattern = file_system.directory + "/orvane-read-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      ADD_FAILURE() << pattern << ": " << std::strerror(errno);
      return "";
    }
    folders_.push_back(pattern);
    return pattern;
  }

  std::vector<std::string> folders_;
};

// The tests of reading on one file system each: a case of its own, skipped
// with the reason where the machine cannot give that file system, or failed
// where ORVANE_REQUIRE_FILE_SYSTEMS=1 says that it must.
class OnFileSystem : public ReadDocument,
                     public testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    const file_system_case& found = file_system_named(GetParam());
    if (found.file_system.directory.empty()) {
      if (found.expected && file_systems_required())
        FAIL() << GetParam() << " is needed with "
               << "ORVANE_REQUIRE_FILE_SYSTEMS=1: " << found.file_system.problem;
      GTEST_SKIP() << GetParam() << ": " << found.file_system.problem;
    }
  }

  const scratch_file_system& file_system() const {
    return file_system_named(GetParam()).file_system;
  }
};

// A case with a folder of its own on its file system.
class ReadOn : public OnFileSystem {
 protected:
  void SetUp() override {
    OnFileSystem::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    folder_ = folder_on(file_system());
    ASSERT_FALSE(folder_.empty());
  }

  std::string folder_;
};

// Test names may not hold '-'.
std::string case_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ReadOn,
                         testing::ValuesIn(file_system_names()), case_name);

// What the hook below does after the first piece of a read: writes
// `text` over the file, whole or held up half way, and notes whether that
// moved the file's change time on.
struct write_during_read {
  std::string text = "";
  StalledWrite* stalled = nullptr;  // holds the write up when set
  std::string problem = "";         // why it could not be held up
  bool done = false;
  bool moved_times = false;
};

void write_after_first_piece(int fd, void* data) {
  auto* write = static_cast<write_during_read*>(data);
  if (write->done) return;
  write->done = true;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  fd_ptr writer(open(self.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer) << std::strerror(errno);
  struct stat before, after;
  ASSERT_EQ(fstat(writer.get(), &before), 0);
  if (write->stalled) {
    write->problem = write->stalled->start(writer.get(), write->text);
    write->stalled->finish_after(milliseconds(300));
  } else {
    ASSERT_EQ(pwrite(writer.get(), write->text.data(), write->text.size(), 0),
              static_cast<ssize_t>(write->text.size()));
  }
  ASSERT_EQ(fstat(writer.get(), &after), 0);
  write->moved_times = after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
                       after.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
}

// Writes that begin while the document is read, whole or held up, and
// what each check catches. A mix of the two versions shows B's key where no
// rule masks it, so every row whose checks are all made must give B whole,
// or nothing where the clock is too slow to read it again. Without the
// comparison of status, any such write tears the read. Without settling,
// one tears it where the change time did not move on: where the file
// system's times are coarse, within one of their steps.
TEST_P(ReadOn, WritesThatBeginDuringTheRead) {
  const two_versions versions = make_two_versions(256 * 1024);
  struct during_case {
    const char* name;
    bool held;
    document_read_checks checks;
  };
  const during_case cases[] = {
      {"every check", false, {}},
      {"held, every check", true, {}},
      {"no status compared", false, {.compare_status = false}},
      {"held, no status compared", true, {.compare_status = false}},
      {"not settled", false, {.settle = false}},
      {"held, not settled", true, {.settle = false}},
  };
  const scratch_file_system& file_system = this->file_system();
  const std::string path = folder_ + "/document.json";
  {
    for (const during_case& row : cases) {
      SCOPED_TRACE(row.name);
      // A coarse clock may move on between the status and the write; that
      // run then shows nothing of settling, and is tried again.
      for (int tries = 0; tries < 5; ++tries) {
        write_file(path, versions.a);
        StalledWrite stalled;
        write_during_read write = {.text = versions.b,
                                   .stalled = row.held ? &stalled : nullptr};
        read_checks = row.checks;
        read_checks.after_piece = write_after_first_piece;
        read_checks.data = &write;
        const read_result result = read_path(path);
        read_checks = {};
        if (!write.problem.empty())
          GTEST_SKIP() << "a write cannot be held up here: " << write.problem;
        const outcome seen = outcome_of(result.text, versions);
        if (no_wait_there(file_system)) {
          EXPECT_EQ(seen, outcome::nothing) << name_of(seen);
          EXPECT_TRUE(no_write_wait(result.failure));
          break;
        }
        EXPECT_TRUE(write.done);
        EXPECT_FALSE(result.failure.own);
        const bool tears =
            !row.checks.compare_status || (!row.checks.settle && !write.moved_times);
        if (!row.checks.settle && write.moved_times && tries < 4) continue;
        if (tears && row.held && held_writes_unseen(file_system))
          EXPECT_EQ(seen, outcome::a) << name_of(seen);
        else if (tears)
          EXPECT_EQ(seen, outcome::torn) << name_of(seen);
        else if (whole_second_times(file_system))
          EXPECT_TRUE(seen == outcome::b || seen == outcome::nothing)
              << name_of(seen);
        else
          EXPECT_EQ(seen, outcome::b)
              << name_of(seen) << ", left out as "
              << static_cast<int>(result.failure.service) << ", own "
              << result.failure.own << " " << result.failure.error;
        break;
      }
    }
  }
}

// Holds up a write of `text` over the file at `path` in `stalled`, from the
// file's start, until `stalled` lets it go; "" when it can, or else why not.
// A file that cannot be opened fails the test.
std::string hold_write(const std::string& path, const std::string& text,
                       StalledWrite* stalled) {
  fd_ptr writer(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!writer) {
    const std::string why = std::strerror(errno);
    ADD_FAILURE() << path << ": " << why;
    return why;
  }
  return stalled->start(writer.get(), text);
}

// A write held up since before the document was read is waited for, so its
// start and the rest of the file cannot be read together; without the wait
// they are, but where opening or reading the file waits by itself.
TEST_P(ReadOn, AWriteInProgressIsWaitedFor) {
  const two_versions versions = make_two_versions(256 * 1024);
  struct wait_case {
    const char* name;
    document_read_checks checks;
  };
  const wait_case cases[] = {
      {"every check", {}},
      {"not waiting", {.settle = false, .wait_for_writes = false}},
  };
  const scratch_file_system& file_system = this->file_system();
  const std::string path = folder_ + "/document.json";
  {
    for (const wait_case& row : cases) {
      SCOPED_TRACE(row.name);
      write_file(path, versions.a);
      StalledWrite stalled;
      const std::string problem = hold_write(path, versions.b, &stalled);
      if (!problem.empty())
        GTEST_SKIP() << "a write cannot be held up here: " << problem;
      stalled.finish_after(milliseconds(300));
      read_checks = row.checks;
      const read_result result = read_path(path);
      const outcome seen = outcome_of(result.text, versions);
      if (no_wait_there(file_system)) {
        EXPECT_EQ(seen, outcome::nothing) << name_of(seen);
        EXPECT_TRUE(no_write_wait(result.failure));
        continue;
      }
      const bool tears = !row.checks.wait_for_writes && !reading_waits(file_system);
      if (tears && held_writes_unseen(file_system))
        EXPECT_EQ(seen, outcome::a) << name_of(seen);
      else
        EXPECT_EQ(seen, tears ? outcome::torn : outcome::b) << name_of(seen);
    }
  }
}

// Holds up writes of `count` files named held-N in `folder`, each until the
// test ends; "" when it can, or else why not.
std::string hold_writes(const std::string& folder, int count,
                        std::vector<std::unique_ptr<StalledWrite>>* stalled) {
  const two_versions versions = make_two_versions(64 * 1024);
  for (int index = 0; index < count; ++index) {
    const std::string path = folder + "/held-" + std::to_string(index);
    write_file(path, versions.a);
    stalled->push_back(std::make_unique<StalledWrite>());
    const std::string problem =
        hold_write(path, versions.b, stalled->back().get());
    if (!problem.empty()) return problem;
  }
  return "";
}

// How many times slower than a native machine the tests run here.
int slowdown() {
  const char* slower = std::getenv("ORVANE_TEST_SLOWDOWN");
  return std::max(1, slower ? std::atoi(slower) : 1);
}

milliseconds as_duration(const timespec& time) {
  return milliseconds(time.tv_sec * 1000 + time.tv_nsec / 1000000);
}

// A writer that does not end its write holds up the read of its document
// for document_wait_limit at most, besides the wait for the clock to pass
// the write's start, and the read then gives nothing; the helper left
// waiting is replaced, and the next document reads.
TEST_P(ReadOn, AStalledWriterHoldsTheReadUpToItsLimit) {
  const scratch_file_system& file_system = this->file_system();
  const std::string& folder = folder_;
  {
    std::vector<std::unique_ptr<StalledWrite>> stalled;
    const std::string problem = hold_writes(folder, 1, &stalled);
    if (!problem.empty())
      GTEST_SKIP() << "a write cannot be held up here: " << problem;
    write_file(folder + "/still.json", R"({"State": "still"})");
    const read_result held = read_path(folder + "/held-0");
    EXPECT_EQ(held.text, "");
    if (no_wait_there(file_system)) {
      EXPECT_TRUE(no_write_wait(held.failure));
      return;
    }
    EXPECT_FALSE(held.failure.own);
    EXPECT_EQ(held.failure.service, left_out::held_up);
    std::printf("%s: the held write held the read up for %lld ms\n",
                file_system.name.c_str(),
                static_cast<long long>(held.took.count()));
    EXPECT_LT(held.took, as_duration(document_wait_limit) +
                             time_step(file_system) + milliseconds(500));
    EXPECT_EQ(read_path(folder + "/still.json").text, R"({"State":"still"})");
  }
}

// Waits until the coarse clock, which stamps the files, begins a new
// second.
void wait_for_the_next_second() {
  timespec start, now;
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &start), 0);
  do {
    std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
  } while (now.tv_sec == start.tv_sec);
}

// A write held up since just after the clock began a second, where change
// times show whole seconds, is waited for past the document's own time by
// as long as the read waited for the clock first: that wait comes on top.
TEST_P(ReadOn, TheWaitForTheClockComesOnTopOfTheDocumentsTime) {
  const scratch_file_system& file_system = this->file_system();
  if (!whole_second_times(file_system))
    GTEST_SKIP() << "a first read waits for the clock here only for a moment";
  const two_versions versions = make_two_versions(256 * 1024);
  const std::string path = folder_ + "/document.json";
  write_file(path, versions.a);
  wait_for_the_next_second();
  StalledWrite stalled;
  const std::string problem = hold_write(path, versions.b, &stalled);
  if (!problem.empty())
    GTEST_SKIP() << "a write cannot be held up here: " << problem;
  // Past the document's own time, and well within it and the wait for the
  // clock to pass the second the write began in.
  stalled.finish_after(as_duration(document_wait_limit) + milliseconds(250));
  const read_result result = read_path(path);
  const outcome seen = outcome_of(result.text, versions);
  EXPECT_EQ(seen, outcome::b) << name_of(seen);
  EXPECT_FALSE(result.failure.own);
  EXPECT_EQ(result.failure.service, left_out::none);
}

// What the hook below does to the file during its reads: touches it during
// the first, and writes `text` over it, whole, during the second.
struct rewrite_during_reads {
  std::string text;
  int count = 0;
};

void rewrite_during_second_read(int fd, void* data) {
  auto* rewrite = static_cast<rewrite_during_reads*>(data);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (++rewrite->count == 1) {
    ASSERT_EQ(utimensat(AT_FDCWD, self.c_str(), nullptr, 0), 0);
  } else if (rewrite->count == 2) {
    fd_ptr writer(open(self.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer) << std::strerror(errno);
    ASSERT_EQ(
        pwrite(writer.get(), rewrite->text.data(), rewrite->text.size(), 0),
        static_cast<ssize_t>(rewrite->text.size()));
  }
}

// A document that changed during its read is read again only once a write
// would move its change time on: a write during that read, within the
// second of the change where times show whole seconds, is seen, and tears
// nothing. B prints, or nothing where the clock is too slow to read it
// again in time.
TEST_P(ReadOn, AReadAgainWaitsForTheClockToo) {
  const scratch_file_system& file_system = this->file_system();
  const two_versions versions = make_two_versions(256 * 1024);
  const std::string path = folder_ + "/document.json";
  write_file(path, versions.a);
  // The first read then waits for no clock, and the touch and the write
  // come within one second.
  if (whole_second_times(file_system)) wait_for_the_next_second();
  rewrite_during_reads rewrite = {versions.b};
  read_checks = {.after_piece = rewrite_during_second_read, .data = &rewrite};
  const read_result result = read_path(path);
  read_checks = {};
  const outcome seen = outcome_of(result.text, versions);
  if (no_wait_there(file_system)) {
    EXPECT_EQ(seen, outcome::nothing) << name_of(seen);
    EXPECT_TRUE(no_write_wait(result.failure));
    return;
  }
  EXPECT_FALSE(result.failure.own);
  EXPECT_GE(rewrite.count, 1);
  if (whole_second_times(file_system))
    EXPECT_TRUE(seen == outcome::b || seen == outcome::nothing)
        << name_of(seen);
  else
    EXPECT_EQ(seen, outcome::b) << name_of(seen);
}

// What reading a folder gave, entry by entry, in the order listed.
struct folder_entry {
  std::string name;
  read_result read;
};

// Reads every entry of `folders`, in order, as the report reads its
// sections: planned together, so that each is read ahead while the one
// before is taken; with Jansson allocating from `reading_malloc` as it
// loads them.
std::vector<std::vector<folder_entry>> read_folders(
    const std::vector<std::string>& folders,
    json_malloc_t reading_malloc = std::malloc) {
  std::vector<read_source> sources;
  for (const std::string& folder : folders) sources.push_back({folder.c_str(), true});
  plan_reading(sources.data(), static_cast<int>(sources.size()));
  std::vector<std::vector<folder_entry>> read;
  for (const std::string& folder : folders) {
    read.emplace_back();
    int shortage;
    EXPECT_TRUE(begin_source(AT_FDCWD, folder.c_str(), true, &shortage)) << folder;
    while (const char* name = next_entry_name()) {
      folder_entry entry = {name, {}};
      const auto start = clock_type::now();
      json_set_alloc_funcs(reading_malloc, std::free);
      json_ptr document(read_next_entry(&entry.read.failure));
      json_set_alloc_funcs(std::malloc, std::free);
      entry.read.took =
          std::chrono::duration_cast<milliseconds>(clock_type::now() - start);
      entry.read.text = compact(document.get());
      read.back().push_back(entry);
    }
  }
  finish_reading();
  return read;
}

// Writers that do not end their writes hold up their section for
// section_wait_limit at most; after that nothing more of it is waited for,
// and the next section reads at once.
TEST_F(ReadDocument, StalledWritersHoldTheirSectionUpToItsLimit) {
  const std::string base = folder_on(everyday_file_system());
  ASSERT_FALSE(base.empty());
  const std::string held_folder = base + "/held", next_folder = base + "/next";
  ASSERT_EQ(mkdir(held_folder.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(next_folder.c_str(), 0700), 0);
  const int count = 7;
  std::vector<std::unique_ptr<StalledWrite>> stalled;
  const std::string problem = hold_writes(held_folder, count, &stalled);
  if (!problem.empty())
    GTEST_SKIP() << "a write cannot be held up here: " << problem;
  write_file(next_folder + "/still.json", R"({"State": "still"})");
  const auto read = read_folders({held_folder, next_folder});
  ASSERT_EQ(read.size(), 2u);
  ASSERT_EQ(read[0].size(), static_cast<size_t>(count));
  milliseconds all(0);
  for (const folder_entry& entry : read[0]) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.read.text, "");
    EXPECT_FALSE(entry.read.failure.own);
    EXPECT_EQ(entry.read.failure.service, left_out::held_up);
    all += entry.read.took;
  }
  std::printf("%d held writes held their section up for %lld ms\n", count,
              static_cast<long long>(all.count()));
  // Only the time asleep counts toward the limit: a slow machine, as
  // tools/test-vm's emulated one, takes longer besides.
  const milliseconds limit = as_duration(section_wait_limit);
  EXPECT_LT(all, limit + milliseconds(500) * slowdown());
  EXPECT_GE(all, limit - milliseconds(500));
  ASSERT_EQ(read[1].size(), 1u);
  EXPECT_EQ(read[1][0].read.text, R"({"State":"still"})");
  EXPECT_LT(read[1][0].read.took, milliseconds(500) * slowdown());
}

// Takes the next entry of the source begun, which must be `name`, and
// checks that it reads whole as the document `compact_text`.
void expect_next_document(const char* name, const std::string& compact_text) {
  const char* next = next_entry_name();
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next, name);
  load_failure failure;
  json_ptr document(read_next_entry(&failure));
  EXPECT_EQ(compact(document.get()), compact_text);
  EXPECT_FALSE(failure.own);
}

// Begins the source `path`, a folder or one file, and checks that it reads
// as the one document `name`, of `compact_text`, and nothing more.
void expect_source_of_one(const std::string& path, bool folder,
                          const char* name, const std::string& compact_text) {
  int shortage = -1;
  EXPECT_TRUE(begin_source(AT_FDCWD, path.c_str(), folder, &shortage)) << path;
  expect_next_document(name, compact_text);
  EXPECT_EQ(next_entry_name(), nullptr);
}

// A source begun while the listing of the one before it goes on, its
// entries not all read, drops that listing, whose answer would otherwise be
// taken for the next source's: the one file planned after it still reads.
// The folder before holds more entries than one list asks for, none of
// them a document, so that no read of it is asked meanwhile.
TEST_F(ReadDocument, ASourceBegunEarlyDropsTheListingBeforeIt) {
  const std::string base = folder_on(everyday_file_system());
  ASSERT_FALSE(base.empty());
  const std::string many = base + "/many", file = base + "/state.json";
  ASSERT_EQ(mkdir(many.c_str(), 0700), 0);
  for (int index = 0; index < helper_list_most + 36; ++index)
    ASSERT_EQ(mkdir((many + "/folder-" + std::to_string(index)).c_str(), 0700),
              0);
  write_file(file, R"({"State": "read"})");
  struct early_case {
    const char* name;
    int entries_read;  // of the folder, before the file is begun
  };
  const early_case cases[] = {{"none read", 0}, {"some read", 10}};
  for (const early_case& row : cases) {
    SCOPED_TRACE(row.name);
    const read_source planned[] = {{many.c_str(), true}, {file.c_str(), false}};
    plan_reading(planned, 2);
    int shortage = -1;
    EXPECT_TRUE(begin_source(AT_FDCWD, many.c_str(), true, &shortage));
    for (int read = 0; read < row.entries_read; ++read) {
      ASSERT_NE(next_entry_name(), nullptr);
      load_failure failure;
      EXPECT_EQ(read_next_entry(&failure), nullptr);
    }
    expect_source_of_one(file, false, "state.json", R"({"State":"read"})");
    EXPECT_FALSE(listing_failure().own);
    finish_reading();
  }
}

// A file planned between two folders is read in its turn: the first
// folder's list stops before it, and the folder after it lists when begun.
TEST_F(ReadDocument, AFilePlannedBetweenFoldersIsReadInItsTurn) {
  const std::string base = folder_on(everyday_file_system());
  ASSERT_FALSE(base.empty());
  const std::string before = base + "/before", file = base + "/state.json",
                    after = base + "/after";
  ASSERT_EQ(mkdir(before.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(after.c_str(), 0700), 0);
  write_file(before + "/first.json", "[1]");
  write_file(file, R"({"State": "read"})");
  write_file(after + "/last.json", "[3]");
  const read_source planned[] = {
      {before.c_str(), true}, {file.c_str(), false}, {after.c_str(), true}};
  plan_reading(planned, 3);
  expect_source_of_one(before, true, "first.json", "[1]");
  expect_source_of_one(file, false, "state.json", R"({"State":"read"})");
  expect_source_of_one(after, true, "last.json", "[3]");
  EXPECT_FALSE(listing_failure().own);
  finish_reading();
}

// A source begun while reads of the folder before it are asked and not all
// answered drops them, and leaves the helper that was asked, whose answers
// would otherwise be taken for the new source's: whether the source is the
// next planned, or one that was not planned, which drops the plan.
TEST_F(ReadDocument, ASourceBegunDropsWhatWasReadAheadBeforeIt) {
  const std::string base = folder_on(everyday_file_system());
  ASSERT_FALSE(base.empty());
  const std::string many = base + "/many", file = base + "/state.json";
  ASSERT_EQ(mkdir(many.c_str(), 0700), 0);
  for (int index = 0; index < 40; ++index)
    write_file(many + "/" + std::to_string(index) + ".json",
               "[\"" + std::string(4096, 'x') + "\"]");
  write_file(file, R"({"State": "read"})");
  for (const bool file_planned : {true, false}) {
    SCOPED_TRACE(file_planned ? "planned next" : "not planned");
    const read_source planned[] = {{many.c_str(), true}, {file.c_str(), false}};
    plan_reading(planned, file_planned ? 2 : 1);
    int shortage = -1;
    EXPECT_TRUE(begin_source(AT_FDCWD, many.c_str(), true, &shortage));
    ASSERT_NE(next_entry_name(), nullptr);
    load_failure failure;
    json_ptr first(read_next_entry(&failure));
    EXPECT_TRUE(first);
    expect_source_of_one(file, false, "state.json", R"({"State":"read"})");
    EXPECT_FALSE(listing_failure().own);
    finish_reading();
  }
}

// One file whose lookup waits on its folder, whose lock a writer holds (a
// listing held up, with a creation behind it), shows its name, held up, as
// a held read of it does: it does not vanish from the report.
TEST_F(ReadDocument, AFileWhoseLookupIsHeldUpShowsItsNameHeldUp) {
  const std::string folder = folder_on(everyday_file_system());
  ASSERT_FALSE(folder.empty());
  StalledListing listing;
  const std::string problem = listing.start(folder);
  if (!problem.empty())
    GTEST_SKIP() << "a listing cannot be held up: " << problem;
  // Missing, so that looking it up takes the folder's lock each time.
  const read_result result = read_path(folder + "/missing.json");
  EXPECT_EQ(result.text, "");
  EXPECT_FALSE(result.failure.own);
  EXPECT_EQ(result.failure.service, left_out::held_up);
}

// A listing held up past its document's time cuts the folder short, and
// says so, whether the folder is read on its own or first of a plan; the
// folder planned after it lists at once.
TEST_F(ReadDocument, AHeldListingOfTheFirstSourceSaysSo) {
  const std::string base = folder_on(everyday_file_system());
  ASSERT_FALSE(base.empty());
  const std::string held = base + "/held", next = base + "/next";
  ASSERT_EQ(mkdir(held.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(next.c_str(), 0700), 0);
  write_file(held + "/unlisted.json", "{}");
  write_file(next + "/still.json", R"({"State": "still"})");
  StalledListing listing;
  const std::string problem = listing.start(held);
  if (!problem.empty())
    GTEST_SKIP() << "a listing cannot be held up: " << problem;
  for (const bool planned : {false, true}) {
    SCOPED_TRACE(planned ? "first of a plan" : "on its own");
    const read_source sources[] = {{held.c_str(), true}, {next.c_str(), true}};
    if (planned) plan_reading(sources, 2);
    int shortage = -1;
    EXPECT_TRUE(begin_source(AT_FDCWD, held.c_str(), true, &shortage));
    EXPECT_EQ(shortage, 0);
    EXPECT_EQ(next_entry_name(), nullptr);
    const load_failure cut = listing_failure();
    EXPECT_FALSE(cut.own);
    EXPECT_EQ(cut.service, left_out::listing_held_up);
    if (planned) {
      expect_source_of_one(next, true, "still.json", R"({"State":"still"})");
      EXPECT_EQ(listing_failure().service, left_out::none);
    }
    finish_reading();
  }
}

// begin_source says that a folder cannot be listed, with no shortage of
// the program's, whether it cannot be opened at all or opens and then
// refuses its listing. Root may list any folder, so root reads it as
// nobody, and is root again after.
TEST_F(ReadDocument, AFolderThatCannotBeListedIsSaidWhenItIsBegun) {
  const std::string base = folder_on(everyday_file_system());
  ASSERT_FALSE(base.empty());
  ASSERT_EQ(chmod(base.c_str(), 0711), 0);
  const std::string unreadable = base + "/unreadable";
  ASSERT_EQ(mkdir(unreadable.c_str(), 0700), 0);
  write_file(unreadable + "/hidden.json", "{}");
  ASSERT_EQ(chmod(unreadable.c_str(), 0311), 0);
  struct unlisted_case {
    const char* name;
    std::string path;
  };
  const unlisted_case cases[] = {
      {"missing", base + "/missing"},
      {"opens, but cannot be listed", unreadable},
  };
  const bool root = geteuid() == 0;
  // The helper that lists starts as the user who reads.
  finish_reading();
  if (root) {
    ASSERT_EQ(setegid(65534), 0) << std::strerror(errno);
    ASSERT_EQ(seteuid(65534), 0) << std::strerror(errno);
  }
  for (const unlisted_case& row : cases) {
    SCOPED_TRACE(row.name);
    int shortage = -1;
    EXPECT_FALSE(begin_source(AT_FDCWD, row.path.c_str(), true, &shortage));
    EXPECT_EQ(shortage, 0);
    EXPECT_EQ(next_entry_name(), nullptr);
    EXPECT_FALSE(listing_failure().own);
    finish_reading();
  }
  if (root) {
    ASSERT_EQ(seteuid(0), 0) << std::strerror(errno);
    ASSERT_EQ(setegid(0), 0) << std::strerror(errno);
  }
  ASSERT_EQ(chmod(unreadable.c_str(), 0700), 0);
}

// The processes that this one started and has not reaped: its helpers,
// those that ended among them.
std::vector<pid_t> children_of_this_process() {
  std::ifstream list("/proc/self/task/" + std::to_string(getpid()) +
                     "/children");
  std::vector<pid_t> children;
  for (pid_t child; list >> child;) children.push_back(child);
  return children;
}

// Whether the process `pid` ends within `limit`.
bool ends_within(pid_t pid, milliseconds limit) {
  fd_ptr process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return errno == ESRCH;
  pollfd ended = {process.get(), POLLIN, 0};
  return poll(&ended, 1, static_cast<int>(limit.count())) == 1;
}

// The helper of a whole run that was planned ends by itself once it has
// answered the last of the run, however long the report takes before it
// finishes reading: whether the last document is read ahead by the list
// that lists it, or asked by the report on its own, as one that its
// section cannot lend a list enough of its read limit for.
TEST_F(ReadDocument, AWholeRunsHelperEndsOnceItHasAnsweredAll) {
  struct whole_run_case {
    const char* name;
    std::vector<std::string> documents;  // one folder for each, holding it
  };
  const std::string past_half =
      "[" + std::string(section_read_limit / 2 + 1, ' ') + "3]";
  const whole_run_case cases[] = {
      {"read ahead by its list", {"[1]", "[2]"}},
      {"asked by the report", {past_half}},
  };
  for (const whole_run_case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string base = folder_on(everyday_file_system());
    ASSERT_FALSE(base.empty());
    std::vector<std::string> folders;
    std::vector<read_source> sources;
    for (const std::string& document : row.documents) {
      folders.push_back(base + "/folder-" + std::to_string(folders.size()));
      ASSERT_EQ(mkdir(folders.back().c_str(), 0700), 0);
      write_file(folders.back() + "/document.json", document);
    }
    for (const std::string& folder : folders)
      sources.push_back({folder.c_str(), true});
    // Helpers of the runs before are reaped where they ended.
    finish_reading();
    const std::vector<pid_t> before = children_of_this_process();
    plan_reading(sources.data(), static_cast<int>(sources.size()));
    for (size_t index = 0; index < folders.size(); ++index) {
      int shortage;
      EXPECT_TRUE(
          begin_source(AT_FDCWD, folders[index].c_str(), true, &shortage));
      expect_next_document("document.json", compact(row.documents[index]));
      EXPECT_EQ(next_entry_name(), nullptr);
    }
    int helpers = 0;
    for (const pid_t child : children_of_this_process()) {
      if (std::find(before.begin(), before.end(), child) != before.end())
        continue;
      ++helpers;
      EXPECT_TRUE(ends_within(child, milliseconds(10000) * slowdown()))
          << "helper " << child;
    }
    EXPECT_EQ(helpers, 1);
    finish_reading();
  }
}

// How many of this process's children are not among `before`: the helpers
// started since, left waiting or not yet reaped.
int children_since(const std::vector<pid_t>& before) {
  int count = 0;
  for (const pid_t child : children_of_this_process())
    count += std::find(before.begin(), before.end(), child) == before.end();
  return count;
}

// Fills `folder` with more documents than one list asks for, so that what
// comes after them is listed by a later list.
void write_more_than_a_list(const std::string& folder) {
  for (int index = 0; index < helper_list_most + 36; ++index)
    write_file(folder + "/entry-" + std::to_string(index) + ".json", "[]");
}

// How many descriptors this process holds.
int descriptors_held() {
  using std::filesystem::directory_iterator;
  return static_cast<int>(
      std::distance(directory_iterator("/proc/self/fd"), directory_iterator()));
}

// Descriptors that the kernel had no room to give the report, as where its
// descriptor limit is reached while a list is answered, cost no other
// entry: each entry that the helper read ahead still reads whole, and no
// helper is taken for dead.
TEST_F(ReadDocument, DescriptorsThatDoNotComeCostNoOtherEntry) {
  const std::string base = folder_on(everyday_file_system());
  ASSERT_FALSE(base.empty());
  const std::string first = base + "/first", folder = base + "/many";
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  write_file(first + "/state.json", "[]");
  for (int index = 0; index < helper_list_most; ++index)
    write_file(folder + "/entry-" + std::to_string(index) + ".json",
               "[" + std::to_string(index) + "]");
  // The helper starts with the limit as it is, and keeps it.
  expect_source_of_one(first, true, "state.json", "[]");
  rlimit as_it_was = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &as_it_was), 0);
  rlimit lowered = as_it_was;
  lowered.rlim_cur = static_cast<rlim_t>(descriptors_held() + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  int shortage = -1;
  EXPECT_TRUE(begin_source(AT_FDCWD, folder.c_str(), true, &shortage));
  int names = 0, whole = 0;
  while (const char* name = next_entry_name()) {
    ++names;
    load_failure failure;
    const json_ptr document(read_next_entry(&failure));
    whole += document ? 1 : 0;
    EXPECT_TRUE(document) << name << ": " << static_cast<int>(failure.kind)
                          << " " << std::strerror(failure.error);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &as_it_was), 0);
  EXPECT_EQ(names, helper_list_most);
  EXPECT_EQ(whole, helper_list_most);
  EXPECT_FALSE(listing_failure().own);
  finish_reading();
}

// The end of a run does not wait for a helper that a writer holds in the
// kernel, where no signal wakes it: it leaves it, to end with the write,
// after a look or two.
TEST_F(ReadDocument, TheEndOfARunLeavesAHelperThatAWriterHolds) {
  const std::string folder = folder_on(everyday_file_system());
  ASSERT_FALSE(folder.empty());
  std::vector<std::unique_ptr<StalledWrite>> stalled;
  const std::string problem = hold_writes(folder, 1, &stalled);
  if (!problem.empty())
    GTEST_SKIP() << "a write cannot be held up here: " << problem;
  finish_reading();
  const std::vector<pid_t> before = children_of_this_process();
  const read_source planned[] = {{folder.c_str(), true}};
  plan_reading(planned, 1);
  int shortage = -1;
  EXPECT_TRUE(begin_source(AT_FDCWD, folder.c_str(), true, &shortage));
  ASSERT_NE(next_entry_name(), nullptr);
  load_failure failure;
  EXPECT_EQ(read_next_entry(&failure), nullptr);
  EXPECT_EQ(failure.service, left_out::held_up);
  EXPECT_EQ(next_entry_name(), nullptr);
  const auto start = clock_type::now();
  finish_reading();
  EXPECT_LT(clock_type::now() - start, milliseconds(300) * slowdown());
  EXPECT_EQ(children_since(before), 1);
}

// A file whose write is held, under two names, holds the run up once: the
// helper left waiting on it under the first name stands for it under the
// second, which shows its name at once, and no second helper is left to
// wait on it; whether the second is in the same folder, or listed only
// after the first was left, in a later section. The run keeps none of the
// names it bound once it has finished.
TEST_F(ReadDocument, AHeldFileUnderTwoNamesIsWaitedForOnce) {
  const std::string base = folder_on(everyday_file_system());
  ASSERT_FALSE(base.empty());
  for (const bool listed_later : {false, true}) {
    SCOPED_TRACE(listed_later ? "listed later" : "in the same folder");
    const std::string row = base + (listed_later ? "/later" : "/same");
    const std::string first = row + "-first", many = row + "-many",
                      second = listed_later ? row + "-second" : first;
    std::vector<std::string> folders = {first};
    if (listed_later) folders.insert(folders.end(), {many, second});
    for (const std::string& folder : folders)
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // More entries than a list asks for, between the two names.
    if (listed_later) write_more_than_a_list(many);
    // Linked before the write is held, which holds the file's lock.
    write_file(first + "/held-0", "[]");
    ASSERT_EQ(
        link((first + "/held-0").c_str(), (second + "/second-name").c_str()),
        0);
    std::vector<std::unique_ptr<StalledWrite>> stalled;
    const std::string problem = hold_writes(first, 1, &stalled);
    if (!problem.empty())
      GTEST_SKIP() << "a write cannot be held up here: " << problem;
    write_file(second + "/still.json", R"({"State": "still"})");
    finish_reading();
    const std::vector<pid_t> before = children_of_this_process();
    const int descriptors = descriptors_held();
    const auto read = read_folders(folders);
    EXPECT_EQ(descriptors_held(), descriptors);
    ASSERT_EQ(read.size(), folders.size());
    milliseconds held(0);
    int names = 0;
    for (const auto& section : read) {
      for (const folder_entry& entry : section) {
        SCOPED_TRACE(entry.name);
        if (entry.name != "held-0" && entry.name != "second-name") {
          EXPECT_FALSE(entry.read.text.empty());
          continue;
        }
        ++names;
        EXPECT_EQ(entry.read.text, "");
        EXPECT_EQ(entry.read.failure.service, left_out::held_up);
        held += entry.read.took;
      }
    }
    EXPECT_EQ(names, 2);
    EXPECT_LT(held, as_duration(document_wait_limit) +
                        milliseconds(500) * slowdown());
    EXPECT_EQ(children_since(before), 1);
  }
}

// Binds a socket of this process's to the abstract name `name`; none where
// it cannot.
fd_ptr bind_abstract_name(const abstract_name& name) {
  fd_ptr bound(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.bytes, name.length);
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.length);
  if (!bound ||
      bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return fd_ptr();
  return bound;
}

// Binds a socket of this process's to the held name of the file at `path`,
// as the helper of a run before would hold it; none where it cannot.
fd_ptr bind_held_name_of(const std::string& path) {
  struct stat status = {};
  if (stat(path.c_str(), &status) != 0) return fd_ptr();
  return bind_abstract_name(held_name(status));
}

// The names in `folder`, in the order that a listing gives them.
std::vector<std::string> listing_order(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// Makes `folder` hold first.json, of `text`, and then second.json, a second
// name of the file at `file`, listed in that order; false where this
// machine lists them the other way. Made again, first.json is the newest,
// which some kernels list first and others last. Before any write to
// `file` is held, which holds its lock.
bool second_name_listed_second(const std::string& file,
                               const std::string& folder,
                               const std::string& text) {
  write_file(folder + "/first.json", text);
  if (link(file.c_str(), (folder + "/second.json").c_str()) != 0) {
    ADD_FAILURE() << folder << ": " << std::strerror(errno);
    return false;
  }
  const std::vector<std::string> order = {"first.json", "second.json"};
  if (listing_order(folder) != order) {
    (void)unlink((folder + "/first.json").c_str());
    write_file(folder + "/first.json", text);
  }
  return listing_order(folder) == order;
}

// A folder of more entries than one list asks for, whose first list holds
// a write held up, reads whole past it: the list asked of the helper left
// is asked again of the next, from where the first ended.
TEST_F(ReadDocument, AFolderReadsOnPastAHelperLeftInItsFirstList) {
  const std::string folder = folder_on(everyday_file_system());
  ASSERT_FALSE(folder.empty());
  write_more_than_a_list(folder);
  std::vector<std::unique_ptr<StalledWrite>> stalled;
  const std::string problem = hold_writes(folder, 1, &stalled);
  if (!problem.empty())
    GTEST_SKIP() << "a write cannot be held up here: " << problem;
  const std::vector<std::string> order = listing_order(folder);
  const auto held = std::find(order.begin(), order.end(), "held-0");
  if (held - order.begin() >= helper_list_most)
    GTEST_SKIP() << "this machine lists the held file after the first list";
  const auto read = read_folders({folder});
  ASSERT_EQ(read.size(), 1u);
  ASSERT_EQ(read[0].size(), order.size());
  for (const folder_entry& entry : read[0]) {
    SCOPED_TRACE(entry.name);
    if (entry.name == "held-0") {
      EXPECT_EQ(entry.read.failure.service, left_out::held_up);
    } else {
      EXPECT_EQ(entry.read.text, "[]");
    }
  }
}

// A file whose writer held it up and then let go, after the run had
// walked away from its helper, reads whole under a second name that is
// listed later: its name stood only as long as the helper waited, though
// the run has looked up the names of an earlier run's held file meanwhile.
// The second name comes behind a held write, so that the run walks away
// from the helper that read it ahead, or behind a held name, so that the
// report asks it itself.
TEST_F(ReadDocument, AWriteLetGoIsReadUnderItsOtherName) {
  const std::string base = folder_on(everyday_file_system());
  ASSERT_FALSE(base.empty());
  const two_versions versions = make_two_versions(64 * 1024);
  for (const bool held_write_before : {true, false}) {
    SCOPED_TRACE(held_write_before ? "behind a held write" : "behind a held name");
    const std::string row = base + (held_write_before ? "/write" : "/name");
    // Each in a section of its own: one whose name an earlier run's helper
    // holds, one held for a while, one held for good, more entries than a
    // list asks for, so that the second name is listed only after the
    // first has been let go, and the second name.
    const std::string named = row + "-named", let_go = row + "-let-go",
                      held = row + "-held", many = row + "-many",
                      later = row + "-later";
    for (const std::string& folder : {named, let_go, held, many, later})
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    write_more_than_a_list(many);
    write_file(named + "/earlier.json", "[]");
    const fd_ptr earlier = bind_held_name_of(named + "/earlier.json");
    ASSERT_TRUE(earlier) << std::strerror(errno);
    write_file(let_go + "/document.json", versions.a);
    write_file(held + "/held.json", versions.a);
    if (!second_name_listed_second(let_go + "/document.json", later,
                                   versions.a))
      GTEST_SKIP() << "this machine lists the second name first";
    fd_ptr first_name;
    StalledWrite let_go_write, held_write, first_write;
    std::string problem = hold_write(let_go + "/document.json", versions.b,
                                     &let_go_write);
    if (problem.empty())
      problem = hold_write(held + "/held.json", versions.b, &held_write);
    if (problem.empty() && held_write_before)
      problem = hold_write(later + "/first.json", versions.b, &first_write);
    if (!problem.empty())
      GTEST_SKIP() << "a write cannot be held up here: " << problem;
    if (!held_write_before) first_name = bind_held_name_of(later + "/first.json");
    let_go_write.finish_after(as_duration(document_wait_limit) +
                              milliseconds(500));
    const auto read = read_folders({named, let_go, held, many, later});
    EXPECT_EQ(let_go_write.written(), static_cast<ssize_t>(versions.b.size()));
    ASSERT_EQ(read.size(), 5u);
    ASSERT_EQ(read[4].size(), 2u);
    const folder_entry& second = read[4][1];
    EXPECT_EQ(second.name, "second.json");
    EXPECT_EQ(second.read.failure.service, left_out::none);
    EXPECT_TRUE(second.read.text == compact(versions.b))
        << "read " << second.read.text.size() << " bytes";
  }
}

// Binds the held name of the file at `path` in a process of the user
// `user`'s, which keeps it until it is killed; -1 where it cannot.
pid_t hold_name_as(const std::string& path, uid_t user) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
      _exit(1);
    const fd_ptr bound = bind_held_name_of(path);
    if (!bound) _exit(2);
    (void)!write(ready[1], "", 1);
    for (;;) pause();
  }
  (void)close(ready[1]);
  char byte;
  const bool bound = child > 0 && read(ready[0], &byte, 1) == 1;
  (void)close(ready[0]);
  if (child > 0 && !bound) (void)waitpid(child, nullptr, 0);
  return bound ? child : -1;
}

// A helper that had to take its file's held name with a suffix, as
// another user had the name itself, still stands for the file in a later
// run once a socket of the report's user that held the plain name is gone:
// the later name of the file, which the report asks itself, shows at once,
// and no second helper is left.
TEST_F(ReadDocument, AHelperNamedWithASuffixStandsForItsFileAfterAPlainName) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string base = folder_on(everyday_file_system());
  ASSERT_FALSE(base.empty());
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  const std::string held = base + "/held", gap = base + "/gap",
                    many = base + "/many", later = base + "/later";
  for (const std::string& folder : {held, gap, many, later})
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  write_more_than_a_list(many);
  const two_versions versions = make_two_versions(64 * 1024);
  write_file(held + "/document.json", versions.a);
  // The second name behind the first, whose held name leaves it to the
  // report to ask.
  if (!second_name_listed_second(held + "/document.json", later, "[]"))
    GTEST_SKIP() << "this machine lists the second name first";
  StalledWrite held_write;
  std::vector<std::unique_ptr<StalledWrite>> gap_writes;
  std::string problem =
      hold_write(held + "/document.json", versions.b, &held_write);
  if (problem.empty()) problem = hold_writes(gap, 1, &gap_writes);
  if (!problem.empty())
    GTEST_SKIP() << "a write cannot be held up here: " << problem;
  finish_reading();
  const std::vector<pid_t> before = children_of_this_process();
  // The first run's helper takes the name with a suffix.
  const pid_t other_user = hold_name_as(held + "/document.json", 65534);
  ASSERT_GT(other_user, 0);
  (void)read_folders({held});
  (void)kill(other_user, SIGKILL);
  (void)waitpid(other_user, nullptr, 0);
  ASSERT_EQ(children_since(before), 1);
  // In the next, a socket of this user's has the plain name at first, and
  // lets it go while the run waits; the second name is asked by the report
  // itself, behind a name that another run's helper holds.
  fd_ptr plain = bind_held_name_of(held + "/document.json");
  ASSERT_TRUE(plain);
  const fd_ptr first_name = bind_held_name_of(later + "/first.json");
  ASSERT_TRUE(first_name);
  std::thread let_go([&plain] {
    std::this_thread::sleep_for(milliseconds(400));
    plain.reset();
  });
  const auto read = read_folders({held, gap, many, later});
  let_go.join();
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0][0].read.failure.service, left_out::held_up);
  const auto second =
      std::find_if(read[3].begin(), read[3].end(),
                   [](const folder_entry& entry) { return entry.name == "second.json"; });
  ASSERT_NE(second, read[3].end());
  EXPECT_EQ(second->read.failure.service, left_out::held_up);
  EXPECT_LT(second->read.took, milliseconds(300) * slowdown());
  // The first run's, and the one left on the held write of the gap.
  EXPECT_EQ(children_since(before), 2);
}

// A file's held name that an earlier run's helper bound, as the run reads
// it in the kernel's list of sockets: only one of this user's, written
// exactly as a helper writes it, stands for the file, which then shows its
// name only; any other leaves the file read. The file comes after one
// whose plain held name a socket has, so that the run has looked the names
// up; its own plain name is free, so that only a name looked up can say
// that it is held; and its device and inode are written with a 0 and a 9
// among their digits, the ends of the decimal ones.
TEST_F(ReadDocument, OnlyAHeldNameAsAHelperWritesItStandsForItsFile) {
  if (!fd_ptr(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)))
    GTEST_SKIP() << "the kernel's list of sockets cannot be read here, as "
                    "under qemu's user mode: " << std::strerror(errno);
  const std::string base = folder_on(everyday_file_system());
  ASSERT_FALSE(base.empty());
  const std::string first = base + "/first", second = base + "/second",
                    made = base + "/made";
  for (const std::string& folder : {first, second, made})
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  write_file(first + "/named.json", "[]");
  const fd_ptr named = bind_held_name_of(first + "/named.json");
  ASSERT_TRUE(named) << std::strerror(errno);
  const std::string prefix = std::string(1, '\0') + "orvane-report/held";
  std::string device, inode;
  for (int index = 0; index < 4096 && device.empty(); ++index) {
    const std::string path = made + "/" + std::to_string(index) + ".json";
    write_file(path, "[]");
    struct stat status = {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    const abstract_name name = held_name(status);
    const std::string numbers(name.bytes + prefix.size() + 1,
                              name.length - prefix.size() - 1);
    if (numbers.find_first_of("0") == std::string::npos ||
        numbers.find_first_of("9") == std::string::npos)
      continue;
    ASSERT_EQ(rename(path.c_str(), (second + "/document.json").c_str()), 0);
    device = numbers.substr(0, numbers.find('/'));
    inode = numbers.substr(device.size() + 1);
  }
  ASSERT_FALSE(device.empty()) << "no file here has a 0 and a 9 in its held name";
  const std::string numbers = "/" + device + "/" + inode;
  struct bound_case {
    const char* name;
    std::string bound;
    bool stands;
  };
  const bound_case cases[] = {
      {"with a suffix", prefix + numbers + "/5e1f", true},
      {"with an empty suffix", prefix + numbers + "/", true},
      {"a device with a leading zero",
       prefix + "/0" + device + "/" + inode + "/5e1f", false},
      {"an inode with a leading zero",
       prefix + "/" + device + "/0" + inode + "/5e1f", false},
      {"a letter past f", prefix + numbers + "g/5e1f", false},
      {"no slash after the prefix", prefix + "-" + numbers.substr(1) + "/5e1f",
       false},
      {"a run's that goes on", std::string(1, '\0') + "orvane-report/live" +
                                   numbers + "/5e1f",
       false},
  };
  for (const bound_case& row : cases) {
    SCOPED_TRACE(row.name);
    abstract_name name{};
    ASSERT_LE(row.bound.size(), sizeof name.bytes);
    std::memcpy(name.bytes, row.bound.data(), row.bound.size());
    name.length = row.bound.size();
    const fd_ptr bound = bind_abstract_name(name);
    ASSERT_TRUE(bound) << std::strerror(errno);
    const auto read = read_folders({first, second});
    ASSERT_EQ(read.size(), 2u);
    ASSERT_EQ(read[0].size(), 1u);
    EXPECT_EQ(read[0][0].read.failure.service, left_out::held_up);
    ASSERT_EQ(read[1].size(), 1u);
    EXPECT_EQ(read[1][0].read.failure.service,
              row.stands ? left_out::held_up : left_out::none);
    EXPECT_EQ(read[1][0].read.text, row.stands ? "" : "[]");
  }
}

// Jansson's allocator, made to fail at one chosen allocation.
long allocations_made = 0;
long failing_allocation = 0;  // 1-based; 0: none fails

void* failing_malloc(size_t size) {
  if (++allocations_made == failing_allocation) return nullptr;
  return std::malloc(size);
}

// The frames of each read name it: whatever the load of one entry leaves of
// its frames, when an allocation fails anywhere in it (even before Jansson
// asks for any text), is never taken for the next entry's. Each entry of a
// folder is its own document, or nothing: whether the helper read the
// folder ahead, or the report asked for each entry itself, as it does after
// one whose held name a socket has.
TEST_F(ReadDocument, NoEntryIsReadFromAnothersBytes) {
  const std::string base = folder_on(everyday_file_system());
  ASSERT_FALSE(base.empty());
  const std::string named = base + "/named", folder = base + "/documents";
  ASSERT_EQ(mkdir(named.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  write_file(named + "/named.json", "[]");
  const fd_ptr held_name = bind_held_name_of(named + "/named.json");
  ASSERT_TRUE(held_name) << std::strerror(errno);
  const std::string documents[] = {
      R"({"SRTP": {"SRTPKey": "sender-key", "Cipher": "c"}, "Name": "a"})",
      R"({"Sources": [{"Name": "b", "Gain": [1, 2, 3]}]})",
      R"([{"Name": "c"}, {"Name": "d"}])",
  };
  std::map<std::string, std::string> expected;
  for (int index = 0; index < 3; ++index) {
    const std::string name = "entry-" + std::to_string(index) + ".json";
    write_file(folder + "/" + name, documents[index]);
    expected[name] = compact(documents[index]);
  }
  for (const bool asked_by_the_report : {false, true}) {
    SCOPED_TRACE(asked_by_the_report ? "asked by the report" : "read ahead");
    const std::vector<std::string> folders =
        asked_by_the_report ? std::vector<std::string>{named, folder}
                            : std::vector<std::string>{folder};
    // How many allocations a whole read of the folder makes.
    allocations_made = 0;
    failing_allocation = 0;
    const auto whole = read_folders(folders, failing_malloc);
    ASSERT_EQ(whole.back().size(), 3u);
    for (const folder_entry& entry : whole.back())
      EXPECT_EQ(entry.read.text, expected[entry.name]);
    const long allocations = allocations_made;
    ASSERT_GT(allocations, 3);
    for (long fail_at = 1; fail_at <= allocations; ++fail_at) {
      SCOPED_TRACE("allocation " + std::to_string(fail_at) + " fails");
      allocations_made = 0;
      failing_allocation = fail_at;
      int failed = 0;
      const auto read = read_folders(folders, failing_malloc);
      for (const folder_entry& entry : read.back()) {
        SCOPED_TRACE(entry.name);
        if (entry.read.text.empty()) {
          EXPECT_TRUE(entry.read.failure.own);
          EXPECT_EQ(entry.read.failure.error, ENOMEM);
          ++failed;
        } else {
          EXPECT_EQ(entry.read.text, expected[entry.name]);
        }
      }
      EXPECT_LE(failed, 1);
    }
  }
}

// Kills every child of this process, the helper that reads among them.
void kill_helpers(int, void* data) {
  for (const pid_t child : children_of_this_process()) kill(child, SIGKILL);
  *static_cast<bool*>(data) = true;
}

// A helper that dies as it reads, as one the kernel's out-of-memory killer
// picks would, is the program's own failure, of a kind of its own: the entry
// shows its name only, the next is read by a new helper, and the line on
// standard error says what happened.
TEST_F(ReadDocument, AHelperThatDiesIsTheProgramsOwnFailure) {
  const std::string folder = folder_on(everyday_file_system());
  ASSERT_FALSE(folder.empty());
  write_file(folder + "/document.json", R"({"State": "read"})");
  bool killed = false;
  read_checks = {.after_piece = kill_helpers, .data = &killed};
  const read_result died = read_path(folder + "/document.json");
  read_checks = {};
  EXPECT_TRUE(killed);
  EXPECT_EQ(died.text, "");
  EXPECT_TRUE(died.failure.own);
  EXPECT_EQ(died.failure.kind, failure_kind::helper_died);
  EXPECT_EQ(read_path(folder + "/document.json").text, R"({"State":"read"})");
  count_load_failure(died.failure, "Tempra");
  file_ptr lines(std::tmpfile());
  report_own_failures(lines.get());
  EXPECT_EQ(contents_of(lines.get()),
            "orvane-report: 1 entry was not read: its helper process died\n");
}

// Kills the helpers, as kill_helpers does, and leaves this process's user
// room for no other process: the next helper cannot start.
void kill_helpers_and_allow_no_more(int fd, void* data) {
  kill_helpers(fd, data);
  const rlimit none = {0, 0};
  (void)setrlimit(RLIMIT_NPROC, &none);
}

// A helper that cannot start, as where the user has reached the process
// limit, is the program's own failure too: the entry it was to read again
// shows its name only, and says why. The limit does not bind root, so the
// reading happens in a process of nobody's, which says what each entry
// gave on a pipe; this process reads with a helper first, so that the
// child's helpers are those of a process forked from one that had some.
TEST_F(ReadDocument, AHelperThatCannotStartIsTheProgramsOwnFailure) {
  const std::string folder = folder_on(everyday_file_system());
  ASSERT_FALSE(folder.empty());
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  write_file(folder + "/first.json", "[]");
  write_file(folder + "/second.json", "[]");
  ASSERT_EQ(read_path(folder + "/first.json").text, "[]");
  finish_reading();
  int said[2];
  ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 &&
        (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
      _exit(2);
    bool killed = false;
    read_checks = {.after_piece = kill_helpers_and_allow_no_more, .data = &killed};
    const auto read = read_folders({folder});
    std::string entries = killed ? "" : "nothing was killed; ";
    for (const folder_entry& entry : read.at(0))
      entries += std::string(entry.read.failure.own ? "own " : "") +
                 std::to_string(static_cast<int>(entry.read.failure.kind)) +
                 " " + std::to_string(entry.read.failure.error) + "; ";
    (void)!write(said[1], entries.data(), entries.size());
    _exit(0);
  }
  (void)close(said[1]);
  ASSERT_GT(child, 0);
  std::string entries;
  char bytes[256];
  for (ssize_t got; (got = read(said[0], bytes, sizeof bytes)) > 0;)
    entries.append(bytes, static_cast<size_t>(got));
  (void)close(said[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
    GTEST_SKIP() << "root cannot act as nobody here";
  EXPECT_EQ(status, 0);
  const auto kind = [](failure_kind of) {
    return std::to_string(static_cast<int>(of));
  };
  EXPECT_EQ(entries, "own " + kind(failure_kind::helper_died) + " 0; own " +
                         kind(failure_kind::not_read) + " " +
                         std::to_string(EAGAIN) + "; ");
}

// What the hook below touches the file at: the reads that it changes, by
// their number, counted from 1.
struct changes_during_reads {
  std::vector<int> reads;
  int count = 0;
};

void touch_during_reads(int fd, void* data) {
  auto* changes = static_cast<changes_during_reads*>(data);
  ++changes->count;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int read : changes->reads) {
    if (read == changes->count) {
      ASSERT_EQ(utimensat(AT_FDCWD, self.c_str(), nullptr, 0), 0);
    }
  }
}

// A document read in one piece that changes during its first reads is read
// again, document_read_attempts times in all: it prints if it stays still
// during the last, and shows nothing if it changes during every one.
TEST_F(ReadDocument, AChangingDocumentIsReadUpToThreeTimes) {
  static_assert(document_read_attempts == 3);
  struct attempts_case {
    const char* name;
    std::vector<int> changed_during;
    bool prints;
    int reads;
  };
  const attempts_case cases[] = {
      {"still", {}, true, 1},
      {"changed once", {1}, true, 2},
      {"changed during two", {1, 2}, true, 3},
      {"changed during all three", {1, 2, 3}, false, 3},
  };
  const std::string folder = folder_on(everyday_file_system());
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/changing.json";
  for (const attempts_case& row : cases) {
    SCOPED_TRACE(row.name);
    write_file(path, R"({"State": "changing"})");
    // A touch moves the change time on only once the clock has.
    std::this_thread::sleep_for(milliseconds(20));
    changes_during_reads changes = {row.changed_during};
    read_checks = {.after_piece = touch_during_reads, .data = &changes};
    const read_result result = read_path(path);
    EXPECT_EQ(result.text, row.prints ? R"({"State":"changing"})" : "");
    EXPECT_EQ(changes.count, row.reads);
  }
}

// What the hook below appends to the file it is called for, once.
void append_during_read(int fd, void* data) {
  auto* done = static_cast<bool*>(data);
  if (*done) return;
  *done = true;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  fd_ptr writer(open(self.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(writer);
  const std::string added = " [\"added\"]";
  ASSERT_EQ(write(writer.get(), added.data(), added.size()),
            static_cast<ssize_t>(added.size()));
}

// A file that grows while it is read is read up to the size it had when its
// reading began: what was added is not part of that version. Every check
// on, it has changed, and it is read again, whole.
TEST_F(ReadDocument, AGrowingFileIsReadAtItsFormerSize) {
  const std::string start = "[\"" + std::string(200 * 1024, 'x') + "\"]";
  struct growth_case {
    const char* name;
    document_read_checks checks;
    std::string read;
  };
  const growth_case cases[] = {
      {"no check",
       {.settle = false, .wait_for_writes = false, .compare_status = false},
       compact(start)},
      {"every check", {}, ""},  // the text added is not JSON
  };
  const std::string folder = folder_on(everyday_file_system());
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/growing.json";
  for (const growth_case& row : cases) {
    SCOPED_TRACE(row.name);
    write_file(path, start);
    bool done = false;
    read_checks = row.checks;
    read_checks.after_piece = append_during_read;
    read_checks.data = &done;
    EXPECT_EQ(read_path(path).text, row.read);
    EXPECT_TRUE(done);
  }
}

// load_document on files of every kind, in a scratch folder of
// ReadDocument's.
using LoadDocument = ReadDocument;

TEST_F(LoadDocument, RegularFiles) {
  struct load_case {
    const char* name;
    std::string content;
    const char* expected;  // compact text, or null when it must not load
  };
  const load_case cases[] = {
      {"object", R"({"a": [1, 2]})", R"({"a":[1,2]})"},
      {"array", "[]", "[]"},
      {"top-level scalar", R"("text")", R"("text")"},
      {"white space after the value", "{}\n \t\r\n", "{}"},
      {"duplicate keys keep the last", R"({"a": 1, "a": 2})", R"({"a":2})"},
      {"empty", "", nullptr},
      {"white space only", " \n", nullptr},
      {"not JSON", "SRTPKey=abc\n", nullptr},
      {"text after the value", "{} {}", nullptr},
      {"invalid UTF-8", "{\"a\": \"\xff\"}", nullptr},
      {"escaped NUL", R"({"a": "x\u0000y"})", nullptr},
      {"truncated", R"({"a": )", nullptr},
  };
  const std::string folder = folder_on(everyday_file_system());
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/document.json";
  for (const load_case& row : cases) {
    SCOPED_TRACE(row.name);
    write_file(path, row.content);
    json_ptr document(load_document(path.c_str()));
    if (!row.expected) {
      EXPECT_FALSE(document);
      continue;
    }
    ASSERT_TRUE(document);
    EXPECT_EQ(compact(document.get()), row.expected);
  }
}

// Nothing writes a read-only file system, so its documents are read
// without a wait.
// The read-only file systems, each holding one document.json.
using ReadOnlyOn = OnFileSystem;

TEST_P(ReadOnlyOn, NothingIsWaitedFor) {
  const std::string path = file_system().directory + "/document.json";
  // The first read also starts the helper and brings the image in from its
  // loop device, which an emulated machine takes its time over; the second
  // has only what the read itself waits for.
  for (const int read : {1, 2}) {
    SCOPED_TRACE("read " + std::to_string(read));
    const read_result result = read_path(path);
    EXPECT_EQ(result.text, R"({"Read":"only"})");
    EXPECT_FALSE(result.failure.own);
    if (read == 2) {
      EXPECT_LT(result.took, milliseconds(500));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ReadOnlyOn,
                         testing::ValuesIn(read_only_file_system_names()),
                         case_name);

TEST_F(LoadDocument, OnlyRegularFilesAreRead) {
  const std::string folder = folder_on(everyday_file_system());
  ASSERT_FALSE(folder.empty());
  auto path = [&](const char* name) { return folder + "/" + name; };
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  ASSERT_TRUE(file_ptr(std::fopen(path("dir/inner.json").c_str(), "w")));
  ASSERT_EQ(symlink("/dev/zero", path("zero").c_str()), 0);
  ASSERT_EQ(symlink("missing", path("dangling").c_str()), 0);
  fd_ptr listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = path("socket");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
                 sizeof address),
            0);
  listen(listener.get(), 1);

  for (const char* name :
       {"fifo", "dir", "zero", "dangling", "socket", "no-such-file"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(load_document(path(name).c_str()), nullptr);
  }
}

}  // namespace
