// The processes that open, wait on and read the device's files for the
// report. A writer that stalls inside write() holds the file's lock, and the
// kernel gives up no wait for that lock, even for SIGKILL. So whatever may
// wait for a writer happens in a helper, which holds nothing but its socket
// and the file it reads, and the report walks away from it at a deadline.
//
// Helpers come from a spawner that the report starts before it loads
// anything, so none holds a copy of a document. A helper that is walked away
// from ends by itself once its wait is over.
#ifndef ORVANE_REPORT_HELPER_H_
#define ORVANE_REPORT_HELPER_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// The most that one request reads.
constexpr size_t helper_piece_size = size_t{64} * 1024;

// How a helper waits, before it reads, for a write in progress to end: the
// call that takes the lock a writer holds for the whole of its write, on
// the file systems where one does.
enum class write_wait : uint8_t {
  none,            // no wait: none is needed, or reading waits by itself
  seek_data,       // lseek(SEEK_DATA): tmpfs, ext4, btrfs, f2fs, overlayfs
  fat_attributes,  // FAT_IOCTL_GET_ATTRIBUTES: vfat, msdos
  data_sync,       // fdatasync: UBIFS, JFFS2
};

// What a helper does, in this order: opens for reading the file sent with
// the request, if one was, in place of the one it had; sleeps until the
// coarse real-time clock reaches `settle_until`, unless that is zero; waits
// as `wait` says; and reads `length` bytes from `offset` into the piece
// `slot`. It answers its requests in the order they came.
struct helper_request {
  timespec settle_until = {};
  off_t offset = 0;
  uint32_t length = 0;
  uint16_t slot = 0;
  write_wait wait = write_wait::none;
};

// The report's end of a helper: its socket, the pieces it reads into, and
// its process.
struct file_helper {
  int socket = -1;
  int slots = 0;
  const unsigned char* pieces = nullptr;  // slots * helper_piece_size bytes
  pid_t pid = 0;
};

// The piece `slot` of `helper`.
inline const unsigned char* piece_of(const file_helper& helper, int slot) {
  return helper.pieces + static_cast<size_t>(slot) * helper_piece_size;
}

// Starts a helper with `slots` pieces in `helper`, starting the spawner
// first if it is not running. Returns 0, or the error number of what
// failed: the program is then short of file descriptors, memory or
// processes.
int start_helper(int slots, file_helper* helper);

// Sends `request` to a started helper, with the file open at `fd` to read
// from now on, or -1 to go on with the file it has. Returns 0, or an error
// number. Borrows `fd`.
int send_request(const file_helper& helper, const helper_request& request,
                 int fd);

// What came of a request.
struct helper_answer {
  bool answered = false;  // false: the time allowed ran out first
  ssize_t result = 0;     // when answered: bytes read, or -errno
};

// Waits for the answer to the oldest request not yet answered, until the
// helper has slept in the kernel for `*allowed`, which is lessened by that
// time: time that the helper spends running, or ready to run on a busy
// machine, does not count. Runs before_blocking first when the answer is
// not there yet. A helper that has not answered must be stopped.
helper_answer receive_answer(const file_helper& helper, timespec* allowed);

// Called, when set, before the report blocks waiting for a helper: what it
// has printed so far should reach its reader then, so that a kill during
// the wait loses none of it.
extern void (*before_blocking)();

// Lets go of a helper, answered or not. It ends by itself once it is done
// with what it was doing.
void stop_helper(file_helper* helper);

#endif  // ORVANE_REPORT_HELPER_H_
