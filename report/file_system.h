// What the report knows of the file systems it reads: how to wait there for
// a write in progress, and how long to wait for the clock before a read. The
// report and its helpers (helper.h) decide alike from it.
#ifndef ORVANE_REPORT_FILE_SYSTEM_H_
#define ORVANE_REPORT_FILE_SYSTEM_H_

#include <linux/magic.h>

#include <cstdint>
#include <ctime>

#include "report/times.h"

// How a helper waits, before it reads, for a write in progress to end: the
// call that takes the lock a writer holds for the whole of its write, on
// the file systems where one does.
enum class write_wait : uint8_t {
  none,            // no wait: none is needed, or reading waits by itself
  seek_data,       // lseek(SEEK_DATA): tmpfs, ext4, btrfs, f2fs, overlayfs
  fat_attributes,  // FAT_IOCTL_GET_ATTRIBUTES: vfat, msdos
  data_sync,       // fdatasync: UBIFS, JFFS2
};

// A file system of a kind: how to wait there for a write in progress, and
// how coarse its change times are. Where that may differ from one file
// system of a kind to the next (ext4 made with small inodes keeps whole
// seconds), a time without nanoseconds says it. Nothing writes a read-only
// one: no read there waits for the clock either.
struct file_system {
  long magic;
  timespec time_step;
  write_wait wait;
  bool whole_seconds_show = false;  // in times with no nanoseconds
  bool read_only = false;
};

// UBIFS keeps its magic number to itself.
inline constexpr long ubifs_super_magic = 0x24051905;

inline constexpr timespec fine_time_step = {0, 1};

// The file systems where a write in progress can be waited for, by the
// call that takes the lock its writer holds to the end of the write; on XFS
// reading takes it. Nothing writes the read-only ones.
inline constexpr file_system file_systems[] = {
    {TMPFS_MAGIC, fine_time_step, write_wait::seek_data},
    {EXT4_SUPER_MAGIC, fine_time_step, write_wait::seek_data, true},  // ext2, 3
    {BTRFS_SUPER_MAGIC, fine_time_step, write_wait::seek_data},
    {F2FS_SUPER_MAGIC, fine_time_step, write_wait::seek_data},  // opening too
    {OVERLAYFS_SUPER_MAGIC, fine_time_step, write_wait::seek_data, true},
    {XFS_SUPER_MAGIC, fine_time_step, write_wait::none},
    {MSDOS_SUPER_MAGIC, {2, 0}, write_wait::fat_attributes},
    {ubifs_super_magic, {1, 0}, write_wait::data_sync},
    {JFFS2_SUPER_MAGIC, {1, 0}, write_wait::data_sync},
    {SQUASHFS_MAGIC, fine_time_step, write_wait::none, false, true},
    {EROFS_SUPER_MAGIC_V1, fine_time_step, write_wait::none, false, true},
};

// The file system of statfs type `type`, or null where a write in progress
// cannot be waited for there.
inline const file_system* file_system_of(int64_t type) {
  for (const file_system& known : file_systems)
    if (type == known.magic) return &known;
  return nullptr;
}

// The time until which a read of a file changed at `changed`, on the file
// system `kind`, must wait, at `now` on the coarse clock that the kernel
// stamps files with, so that a write that begins after it moves the change
// time on: the time step after the change time. Zero when no wait is
// needed: the time is past, or it is so far ahead of the clock, which was
// set back since, that a write now would stamp an earlier one.
inline timespec settle_time(const timespec& changed, const file_system& kind,
                            const timespec& now) {
  if (kind.read_only) return {};
  timespec step = kind.time_step;
  if (kind.whole_seconds_show && changed.tv_nsec == 0 &&
      before(step, timespec{1, 0}))
    step = {1, 0};
  const timespec settled = plus(changed, step);
  if (!before(now, settled) || before(plus(now, step), changed)) return {};
  return settled;
}

#endif  // ORVANE_REPORT_FILE_SYSTEM_H_
