// The file systems that the tests of reading lay their files on, since what
// a reader can wait for, and how coarse the change times are, differ from
// one to the next. Each is a case of its own, skipped with its reason where
// the machine cannot give it, or failed with ORVANE_REQUIRE_FILE_SYSTEMS=1,
// as CI and tools/test-vm set it.
//
// ORVANE_TEST_FILE_SYSTEMS names them, as NAME=DIRECTORY words, where a
// machine mounts them itself (tools/test-vm). Otherwise they are tmpfs at
// /dev/shm, the file system of $TMPDIR (or /tmp), and, for root, loop
// images of XFS, btrfs and ext4 with whole-second times, an overlay over
// tmpfs, and ramfs. Whatever a test mounts, it mounts at /mnt in a mount
// namespace of the test process's own, which ends with it: nothing is
// mounted on the machine.
#ifndef ORVANE_UTIL_FILE_SYSTEMS_H_
#define ORVANE_UTIL_FILE_SYSTEMS_H_

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct scratch_file_system {
  std::string name;
  std::string directory;  // where its files go, or ""
  std::string problem;    // why there is none here
};

// The name of the file system that `directory` is on.
inline std::string file_system_name(const std::string& directory) {
  struct statfs facts;
  if (statfs(directory.c_str(), &facts) != 0) return "unknown";
  switch (facts.f_type) {
    case TMPFS_MAGIC: return "tmpfs";
    case EXT4_SUPER_MAGIC: return "ext4";
    case XFS_SUPER_MAGIC: return "xfs";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case F2FS_SUPER_MAGIC: return "f2fs";
    case OVERLAYFS_SUPER_MAGIC: return "overlay";
    case RAMFS_MAGIC: return "ramfs";
    case MSDOS_SUPER_MAGIC: return "vfat";
    case JFFS2_SUPER_MAGIC: return "jffs2";
    case 0x24051905: return "ubifs";
    default: {
      std::ostringstream hex;
      hex << "0x" << std::hex << facts.f_type;
      return hex.str();
    }
  }
}

// Whether a file system that cannot be given here fails its cases rather
// than skips them.
inline bool file_systems_required() {
  const char* required = std::getenv("ORVANE_REQUIRE_FILE_SYSTEMS");
  return required && std::strcmp(required, "1") == 0;
}

// Runs `argv`, with its output kept, and returns "" or what went wrong.
inline std::string run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return std::strerror(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return argv[0] + " failed" +
         (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (not found)" : "");
}

// The folder that the test process mounts under, in a mount namespace of
// its own with a tmpfs over /mnt, made at the first call, which must come
// while the process has one thread; or "" with `*problem` set.
inline std::string private_mount_base(std::string* problem) {
  static const std::pair<std::string, std::string> base = [] {
    if (geteuid() != 0)
      return std::pair<std::string, std::string>{"", "only root mounts file systems"};
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::pair<std::string, std::string>{
          "", std::string("a mount namespace: ") + std::strerror(errno)};
    // The tmpfs holds the images and the mounts, and goes with them when
    // the process ends.
    if (mount("orvane-scratch", "/mnt", "tmpfs", 0, nullptr) != 0)
      return std::pair<std::string, std::string>{
          "", std::string("a tmpfs at /mnt: ") + std::strerror(errno)};
    return std::pair<std::string, std::string>{"/mnt", ""};
  }();
  *problem = base.second;
  return base.first;
}

// Mounts a loop image made by `mkfs`, whose "" word stands for the image's
// path, at a new directory under `base`, with the mount options `options`.
// The image is made `size` bytes long first, unless `size` is 0 and `mkfs`
// makes it. The image is removed at once: the loop device keeps it.
inline scratch_file_system loop_image(const std::string& name,
                                      const std::string& base, off_t size,
                                      std::vector<std::string> mkfs,
                                      const std::string& options = "loop") {
  const std::string image = base + "/" + name + ".img";
  const std::string directory = base + "/" + name;
  if (mkdir(directory.c_str(), 0755) != 0) return {name, "", std::strerror(errno)};
  if (size > 0) {
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool made = fd >= 0 && ftruncate(fd, size) == 0;
    const std::string problem = made ? "" : std::strerror(errno);
    if (fd >= 0) close(fd);
    if (!made) return {name, "", problem};
  }
  for (std::string& word : mkfs)
    if (word.empty()) word = image;
  std::string problem = run_quietly(mkfs);
  if (problem.empty())
    problem = run_quietly({"mount", "-o", options, image, directory});
  unlink(image.c_str());
  if (!problem.empty()) return {name, "", problem};
  return {name, directory, ""};
}

// Writes `text` to the new file `path`. Returns "" or what went wrong.
inline std::string write_new_file(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  const bool written =
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const std::string problem = written ? "" : std::strerror(errno);
  close(fd);
  return problem;
}

// Mounts the file system `name` in the namespace of private_mount_base.
inline scratch_file_system mount_file_system(const std::string& name) {
  std::string problem;
  const std::string base = private_mount_base(&problem);
  if (base.empty()) return {name, "", problem};
  if (name == "xfs")
    return loop_image(name, base, 320 << 20, {"mkfs.xfs", "-q", ""});
  if (name == "btrfs")
    return loop_image(name, base, 256 << 20, {"mkfs.btrfs", "-q", ""});
  if (name == "ext4-seconds")
    return loop_image(name, base, 64 << 20, {"mkfs.ext4", "-q", "-I", "128", ""});
  if (name == "overlay") {
    const std::string overlay = base + "/overlay";
    for (const char* part : {"", "/lower", "/upper", "/work", "/merged"})
      if (mkdir((overlay + part).c_str(), 0755) != 0)
        return {name, "", std::strerror(errno)};
    const std::string layers = "lowerdir=" + overlay + "/lower,upperdir=" +
                               overlay + "/upper,workdir=" + overlay + "/work";
    if (mount("orvane-overlay", (overlay + "/merged").c_str(), "overlay", 0,
              layers.c_str()) != 0)
      return {name, "", std::strerror(errno)};
    return {name, overlay + "/merged", ""};
  }
  if (name == "ramfs") {
    const std::string ramfs = base + "/ramfs";
    if (mkdir(ramfs.c_str(), 0755) != 0 ||
        mount("orvane-ramfs", ramfs.c_str(), "ramfs", 0, nullptr) != 0)
      return {name, "", std::strerror(errno)};
    return {name, ramfs, ""};
  }
  // The read-only ones, each holding the one file document.json.
  const std::string source = base + "/" + name + "-source";
  if (mkdir(source.c_str(), 0755) != 0) return {name, "", std::strerror(errno)};
  if (std::string wrong = write_new_file(source + "/document.json", R"({"Read": "only"})");
      !wrong.empty())
    return {name, "", wrong};
  if (name == "squashfs")
    return loop_image(name, base, 0, {"mksquashfs", source, "", "-quiet", "-noappend"},
                      "loop,ro");
  if (name == "erofs")
    return loop_image(name, base, 0, {"mkfs.erofs", "--quiet", "", source}, "loop,ro");
  return {name, "", "no such file system among the tests'"};
}

// The file systems that ORVANE_TEST_FILE_SYSTEMS names, with their
// directories, or none where it is not set.
inline std::vector<scratch_file_system> named_file_systems() {
  std::vector<scratch_file_system> named;
  if (const char* words = std::getenv("ORVANE_TEST_FILE_SYSTEMS")) {
    std::istringstream in(words);
    for (std::string word; in >> word;) {
      const size_t equals = word.find('=');
      named.push_back({word.substr(0, equals),
                       equals == std::string::npos ? "" : word.substr(equals + 1),
                       equals == std::string::npos ? "no directory named" : ""});
    }
  }
  return named;
}

// The file systems that a test machine lays out itself, which
// ORVANE_TEST_FILE_SYSTEMS names (tools/test-vm's).
inline const std::vector<std::string>& laid_out_file_systems() {
  static const std::vector<std::string> names = {"ext4", "f2fs", "vfat",
                                                 "ubifs", "jffs2"};
  return names;
}

// The names of the file systems that the tests of reading run on: the
// cases, the same on every machine, since CTest lists them once for all
// runs. Each finds at its start whether it has its file system here.
inline std::vector<std::string> file_system_names() {
  std::vector<std::string> names = {"tmpfs", "temporary-folder", "xfs",
                                    "btrfs", "ext4-seconds", "overlay",
                                    "ramfs"};
  names.insert(names.end(), laid_out_file_systems().begin(),
               laid_out_file_systems().end());
  return names;
}

// The read-only file systems that the tests of reading run on.
inline std::vector<std::string> read_only_file_system_names() {
  return {"squashfs", "erofs"};
}

// The file system `name`, laid out at its first use in the process; its
// directory is "" where it has none here, with the reason, and `expected`
// says whether this machine should have given it: a case that it does not
// expect is skipped whatever ORVANE_REQUIRE_FILE_SYSTEMS says.
struct file_system_case {
  scratch_file_system file_system;
  bool expected;
};

inline const file_system_case& file_system_named(const std::string& name) {
  static std::map<std::string, file_system_case> made;
  auto found = made.find(name);
  if (found != made.end()) return found->second;
  file_system_case result = {{name, "", ""}, true};
  const std::vector<scratch_file_system> named = named_file_systems();
  const bool read_only = name == "squashfs" || name == "erofs";
  const bool laid_out =
      std::find(laid_out_file_systems().begin(), laid_out_file_systems().end(),
                name) != laid_out_file_systems().end();
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string temporary = tmpdir && *tmpdir ? tmpdir : "/tmp";
  if (!named.empty() && !read_only) {
    result = {{name, "", "not among the file systems that this machine lays out"},
              false};
    for (const scratch_file_system& given : named)
      if (given.name == name) result = {given, true};
  } else if (laid_out) {
    result = {{name, "", "laid out only where a machine names it in "
                         "ORVANE_TEST_FILE_SYSTEMS, as tools/test-vm does"},
              false};
  } else if (name == "tmpfs") {
    result.file_system = file_system_name("/dev/shm") == "tmpfs"
                             ? scratch_file_system{name, "/dev/shm", ""}
                             : scratch_file_system{name, "", "/dev/shm is not tmpfs"};
  } else if (name == "temporary-folder") {
    result = file_system_name(temporary) == "tmpfs"
                 ? file_system_case{{name, "", temporary + " is tmpfs, as the "
                                                           "tmpfs case is"},
                                    false}
                 : file_system_case{{name, temporary, ""}, true};
  } else {
    result.file_system = mount_file_system(name);
  }
  return made.emplace(name, result).first->second;
}

// The file system for tests whose files any one will do: tmpfs at
// /dev/shm, or else that of $TMPDIR.
inline scratch_file_system everyday_file_system() {
  if (file_system_name("/dev/shm") == "tmpfs") return {"tmpfs", "/dev/shm", ""};
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string temporary = tmpdir && *tmpdir ? tmpdir : "/tmp";
  return {file_system_name(temporary), temporary, ""};
}

#endif  // ORVANE_UTIL_FILE_SYSTEMS_H_
