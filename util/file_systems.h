// The file systems that the tests of reading lay their files on, since what
// a reader can wait for, and how coarse the change times are, differ from
// one to the next.
//
// ORVANE_TEST_FILE_SYSTEMS names them, as NAME=DIRECTORY words, where a
// machine mounts them itself (tools/test-vm). Otherwise they are tmpfs at
// /dev/shm, the file system of $TMPDIR (or /tmp), and, for root, loop
// images of XFS, btrfs and ext4 with whole-second times, an overlay over
// tmpfs, and ramfs, mounted at /mnt in a mount namespace of the test
// process's own, which ends with it.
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

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, size) != 0) return {name, "", std::strerror(errno)};
    close(fd);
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

inline std::vector<scratch_file_system> mounted_file_systems() {
  const std::string names[] = {"xfs", "btrfs", "ext4-seconds", "overlay",
                               "ramfs"};
  std::vector<scratch_file_system> made;
  auto none = [&](const std::string& problem) {
    for (const std::string& name : names) made.push_back({name, "", problem});
    return made;
  };
  if (geteuid() != 0) return none("only root mounts file systems");
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return none(std::string("a mount namespace: ") + std::strerror(errno));
  // A tmpfs over /mnt, in the namespace alone, holds the images and the
  // mounts, and goes with them when the process ends.
  const std::string base = "/mnt";
  if (mount("orvane-scratch", base.c_str(), "tmpfs", 0, nullptr) != 0)
    return none(std::string("a tmpfs at /mnt: ") + std::strerror(errno));
  made.push_back(loop_image(names[0], base, 320 << 20, {"mkfs.xfs", "-q", ""}));
  made.push_back(
      loop_image(names[1], base, 256 << 20, {"mkfs.btrfs", "-q", ""}));
  made.push_back(loop_image(names[2], base, 64 << 20,
                            {"mkfs.ext4", "-q", "-I", "128", ""}));
  const std::string overlay = base + "/overlay";
  std::string problem;
  for (const char* part : {"", "/lower", "/upper", "/work", "/merged"})
    if (mkdir((overlay + part).c_str(), 0755) != 0) problem = std::strerror(errno);
  const std::string layers = "lowerdir=" + overlay + "/lower,upperdir=" + overlay +
                             "/upper,workdir=" + overlay + "/work";
  if (problem.empty() && mount("orvane-overlay", (overlay + "/merged").c_str(),
                               "overlay", 0, layers.c_str()) != 0)
    problem = std::strerror(errno);
  made.push_back({names[3], problem.empty() ? overlay + "/merged" : "", problem});
  const std::string ramfs = base + "/ramfs";
  if (mkdir(ramfs.c_str(), 0755) != 0 ||
      mount("orvane-ramfs", ramfs.c_str(), "ramfs", 0, nullptr) != 0)
    made.push_back({names[4], "", std::strerror(errno)});
  else
    made.push_back({names[4], ramfs, ""});
  return made;
}

// The file systems to lay files on, each with its directory or the reason
// it has none. Mounts what it mounts on the first call, which must come
// while the process has one thread.
inline const std::vector<scratch_file_system>& scratch_file_systems() {
  static const std::vector<scratch_file_system> file_systems = [] {
    std::vector<scratch_file_system> found;
    if (const char* named = std::getenv("ORVANE_TEST_FILE_SYSTEMS")) {
      std::istringstream words(named);
      for (std::string word; words >> word;) {
        const size_t equals = word.find('=');
        found.push_back({word.substr(0, equals), word.substr(equals + 1), ""});
      }
      return found;
    }
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string temporary = tmpdir && *tmpdir ? tmpdir : "/tmp";
    found.push_back({"tmpfs", "/dev/shm", ""});
    if (file_system_name("/dev/shm") != "tmpfs")
      found.back() = {"tmpfs", "", "/dev/shm is not tmpfs"};
    if (file_system_name(temporary) != "tmpfs")
      found.push_back({file_system_name(temporary), temporary, ""});
    for (scratch_file_system& mounted : mounted_file_systems())
      found.push_back(mounted);
    return found;
  }();
  return file_systems;
}

// The text of the one file, `document.json`, on read_only_file_systems().
constexpr const char* read_only_text = R"({"Read": "only"})";

// Read-only file systems, squashfs and EROFS, each holding the one file
// `document.json` and mounted under /mnt in the namespace that
// scratch_file_systems() made, or the reason it has none. Made once a run.
inline const std::vector<scratch_file_system>& read_only_file_systems() {
  static const std::vector<scratch_file_system> file_systems = [] {
    std::vector<scratch_file_system> made;
    const std::string source = "/mnt/read-only-source";
    const bool namespace_made = !scratch_file_systems().empty() &&
                                geteuid() == 0 &&
                                mkdir(source.c_str(), 0755) == 0;
    if (namespace_made) {
      const std::string path = source + "/document.json";
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, read_only_text, std::strlen(read_only_text));
        close(fd);
      }
    }
    const std::pair<std::string, std::vector<std::string>> makers[] = {
        {"squashfs", {"mksquashfs", source, "", "-quiet", "-noappend"}},
        {"erofs", {"mkfs.erofs", "--quiet", "", source}},
    };
    for (const auto& [name, make] : makers)
      made.push_back(namespace_made
                         ? loop_image(name, "/mnt", 0, make, "loop,ro")
                         : scratch_file_system{name, "",
                                               "only root mounts file systems"});
    return made;
  }();
  return file_systems;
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
