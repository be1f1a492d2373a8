// The process that opens, waits on and reads the device's files for the
// report. A writer that stalls inside write() holds the file's lock, and the
// kernel gives up no wait for that lock, even for SIGKILL. So whatever may
// wait for a writer happens in a helper, which holds nothing but its two
// sockets and the files it reads, and the report walks away from it at a
// deadline.
//
// One helper works at a time. The report starts it at its first read and
// another only when it walks away from one. Where the kernel lets it, a
// helper is a process of its own that shares the report's memory
// (CLONE_VM), which spares a run the copy of its address space, on its own
// stack and in memory of its own, with its own descriptors; it makes system
// calls directly, so that it touches no state of the C library's, errno
// included. Elsewhere (under valgrind, qemu's user mode or AddressSanitizer)
// it is forked, and one forked after documents were read drops, before
// anything else, every page of the report's that may hold a document's
// text: the document arena, the answers received and the unused stack. A
// helper left waiting may outlive the report, so the report lets go of
// that memory before it ends (finish_helpers).
//
// The protocol, in order:
//
// 1. The report sends requests on the socket between them (SOCK_SEQPACKET):
//    several fixed-size records a message, each `read` with the O_PATH
//    descriptor of its file among the message's descriptors, in the same
//    order. Each read has an id of its own.
// 2. The helper takes the reads one after another, in the order sent. For
//    each it opens the file through its own /proc/self/fd, sleeps until the
//    coarse clock reaches the read's `settle_until`, waits for a write in
//    progress as `wait` says, reads up to the size of the read's version,
//    and compares that version with the file's status after the read.
// 3. It answers with frames, each a helper_frame and `length` bytes of the
//    file, in the order read, in a ring of memory that the two share. Every
//    frame names the read it belongs to. The last frame of an attempt says
//    how it ended: whole (the bytes are that one version), changed (the
//    status moved on: `after` holds it), failed (`error`), or no_proc. Where
//    the report sleeps waiting for a frame, the helper wakes it with a
//    message of one byte on the socket, which also ends when the helper
//    does; where the ring is full, the helper waits for the report's
//    `room`.
// 4. After `changed`, the helper waits for the report's `again`, with the
//    version to read now and its settle time, or `stop`. After the first
//    piece of an attempt of a read that asked to pause, it waits for
//    `go_on`. Reads sent meanwhile wait their turn.
// 5. When the report walks away from a helper, it sends `hold_name` with a
//    datagram socket bound to the abstract name of the file that the helper
//    waits on (held_name), which nothing takes from the helper's queue
//    until its wait ends, and closes its end of the socket. Every read asked of it
//    and not answered is asked again of the next helper; the helper ends
//    as soon as its wait does, or when it sleeps for the clock. While the
//    name is bound, later runs show that file's name alone at once instead
//    of leaving one more helper waiting on it.
#ifndef ORVANE_REPORT_HELPER_H_
#define ORVANE_REPORT_HELPER_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// The most bytes of a file that one frame carries.
constexpr size_t helper_piece_size = size_t{64} * 1024;

// The most reads that the report has asked of a helper and not yet had
// answered; each request message carries at most this many.
constexpr int helper_reads_ahead = 128;

// How a helper waits, before it reads, for a write in progress to end: the
// call that takes the lock a writer holds for the whole of its write, on
// the file systems where one does.
enum class write_wait : uint8_t {
  none,            // no wait: none is needed, or reading waits by itself
  seek_data,       // lseek(SEEK_DATA): tmpfs, ext4, btrfs, f2fs, overlayfs
  fat_attributes,  // FAT_IOCTL_GET_ATTRIBUTES: vfat, msdos
  data_sync,       // fdatasync: UBIFS, JFFS2
};

// One version of a file, as its status shows it: what a read compares with
// the status after it, as GNU tar compares before it warns that a file
// changed as it was read.
struct file_version {
  off_t size = 0;
  timespec modified = {};
  timespec changed = {};
};

// The version that `status` shows.
file_version version_of(const struct stat& status);

bool same_version(const file_version& a, const file_version& b);

enum class request_kind : uint8_t {
  read,       // a new read, with its file's descriptor
  go_on,      // after a pause: read the rest
  again,      // after `changed`: read `version` as a new attempt
  stop,       // after `changed`: no more attempts
  hold_name,  // with the socket that names a file waited on
  room,       // the ring that the helper waits on has room again
};

// A request of the report's. Only a read carries a descriptor.
struct helper_request {
  uint64_t id = 0;  // of the read that it starts or goes on with
  request_kind kind = request_kind::read;
  write_wait wait = write_wait::none;  // read
  bool compare = true;  // read: compare the version with the status after
  bool pause = false;   // read: wait for go_on after each first piece
  bool last = false;    // read: the helper ends once it has answered it
  timespec settle_until = {};  // read, again: zero for no wait
  file_version version;        // read, again: what is read and compared
};

// How the frames of an attempt end.
enum class frame_end : uint8_t {
  more,     // more frames of this attempt follow
  whole,    // the attempt read one version: its bytes are the document
  changed,  // the file changed during the attempt; `after` is its status
  failed,   // opening, waiting or reading failed, with `error`
  no_proc,  // the helper has no /proc/self/fd to open what was checked
  wrap,     // no frame: the next starts at the ring's start
};

struct helper_frame {
  uint64_t id = 0;      // of the read that it answers
  uint32_t length = 0;  // the bytes of the file that follow, at most a piece
  frame_end end = frame_end::more;
  int32_t error = 0;   // failed: an error number
  file_version after;  // changed
};

struct helper_memory;

// The report's end of a helper.
struct file_helper {
  int socket = -1;  // SOCK_SEQPACKET: requests out, a byte on a frame in
  pid_t pid = 0;
  helper_memory* memory = nullptr;  // its ring and stack, shared with it
  uint32_t taken = 0;   // of its ring's bytes
  uint32_t handed = 0;  // the bytes of the frame handed out last
};

// Forks a helper into `helper`. Returns 0, or the error number of what
// failed: the program is then short of file descriptors, memory or
// processes.
int start_helper(file_helper* helper);

// Sends `count` requests in one message, with the descriptors `fds` of its
// reads, `fd_count` of them, in order. Returns 0, or an error number: the
// helper is then to be left. Borrows everything.
int send_requests(const file_helper& helper, const helper_request* requests,
                  int count, const int* fds, int fd_count);

// What came of waiting for a frame.
enum class frame_wait : uint8_t {
  arrived,
  late,  // the time allowed ran out first: the helper is to be left
  gone,  // the helper ended, or broke the protocol: it is to be left
};

// Waits for the next frame of `helper`'s answers, until the helper has
// slept in the kernel for `*allowed`, which is lessened by that time: time
// that the helper spends running, or ready to run on a busy machine, does
// not count. Runs before_blocking first when the frame is not there yet.
// On arrival, fills `frame` and points `bytes` at its `length` bytes,
// which stay valid until the next call; the frame before is then cleared
// from the ring.
frame_wait next_frame(file_helper* helper, timespec* allowed,
                      helper_frame* frame, const unsigned char** bytes);

// Called, when set, before the report blocks waiting for a helper: what it
// has printed so far should reach its reader then, so that a kill during
// the wait loses none of it.
extern void (*before_blocking)();

// Walks away from `helper`, which waits on the file that `status` describes:
// names that file for as long as the helper lives (held_name), closes the
// sockets and keeps the helper's process to be reaped by finish_helpers.
// With a null `status`, only closes and keeps. Anything it is given to do
// that fails is left undone.
void leave_helper(file_helper* helper, const struct stat* status);

// Whether a helper, of this run or an earlier one, still waits on the file
// that `status` describes: its name is bound, by a socket of this user's.
// One whose name another user took is not held: it is waited for as any.
bool held_by_a_helper(const struct stat& status);

// Lets `helper` go, if it runs: it ends as soon as it sees its requests
// end, and is waited for up to helper_exit_limit. Then reaps every helper
// left that has ended. Those still held are left to whoever inherits them,
// and the memory that documents passed through goes first, as they may
// share it.
// REQUIRES: no Jansson value from the document arena is alive, and none is
// made after.
constexpr timespec helper_exit_limit = {1, 0};
void finish_helpers(file_helper* helper);

// The abstract socket name (a leading NUL, then text) of the file that
// `status` describes, and its length.
struct abstract_name {
  char bytes[64];
  size_t length;
};
abstract_name held_name(const struct stat& status);

#endif  // ORVANE_REPORT_HELPER_H_
