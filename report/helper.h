// The process that lists, resolves, waits on and reads the device's files
// for the report. A writer that stalls inside write() holds the file's
// lock, and one that stalls listing a folder holds the folder's; the kernel
// gives up no wait for either, even for SIGKILL. So whatever may wait on a
// service's files happens in a helper, which holds nothing but its two
// sockets and the files it lists and reads, and the report walks away from
// it at a deadline.
//
// One helper works at a time. The report starts it at its first listing
// and another only when it walks away from one. Where the kernel lets it, a
// helper is a process of its own that shares the report's memory
// (CLONE_VM), which spares a run the copy of its address space, on its own
// stack and in memory of its own, with its own descriptors; it makes system
// calls directly (kernel.h), so that it touches no state of the C
// library's, errno included. Elsewhere (under valgrind, qemu's user mode,
// a seccomp filter that refuses such a process, or AddressSanitizer) it is
// forked, and one forked after documents were read drops, before anything
// else, every page of the report's that may hold a document's text: the
// document arena, the answers received and the unused stack. A helper left
// waiting may outlive the report, so the report lets go of that memory
// before it ends (finish_helpers). A helper ends once its wait does when the
// report has walked away from it or has ended.
//
// The protocol, in order:
//
// 1. The report sends requests on the socket between them (SOCK_SEQPACKET):
//    several fixed-size records a message, each `read` with the O_PATH
//    descriptor of its file and each `list` with that of its folder among
//    the message's descriptors, in the same order. A `list` travels
//    alone, with a list_request after its record, the descriptors of its
//    folders, to be listed in turn, and, where it starts with one named
//    file, the name. Before any of them, an `open` asks for the folders of
//    the sections by their paths, those that the kernel's lookup cache
//    does not hold whole: looking such a path up may wait on a folder above
//    it whose lock a writer holds, or on a file system's server, so the
//    report looks up none of them itself. Every read, list and open has an
//    id of its own.
// 2. The helper takes the requests one after another, in the order sent.
//    For an open it opens each path's folder with O_PATH, in turn, and
//    answers each with an `opened` frame, its descriptor sent first.
//    For a list it lists its first folder from `position`, or goes on with
//    the listing it has open, and then its other folders from their start,
//    and resolves each entry (resolve.h), until it has `count` of them or
//    the folders end; for a named file, in place of its first folder, it
//    resolves the name. A list that reads ahead then reads its entries, in
//    their order, as if they were asked one by one, up to the first that
//    the report must decide on itself: one whose name a socket holds
//    (held_name), one whose section could not read it all, or wait for the
//    clock, as the report would check. For a read it opens the file through its
//    own /proc/self/fd, sleeps until the coarse clock reaches the read's
//    `settle_until`, waits for a write in progress as `wait` says, reads up to
//    the size of the read's version, and compares that version with the file's
//    status after the read.
// 3. It answers with frames, each a helper_frame and `length` bytes, in the
//    order asked, in a ring of memory that the two share. Every frame names
//    the request it answers. A list's frames are one `listed` frame for
//    each entry (a listed_entry and its name), and a `list_end` (a
//    listing_end) after each folder's; the descriptors of the entries
//    resolved go, in their order, in one message on a second socket, which
//    the report does not wait on, sent before the frames are shown. The
//    frames of the reads it reads ahead follow. A read's
//    frames carry the file's bytes; the last frame of an attempt says how
//    it ended: whole (the bytes are that one version), changed (the status
//    moved on: `after` holds it), failed (`error`), or no_proc. Where the
//    report sleeps waiting for a frame, the helper wakes it with a message
//    of one byte on the socket, which also ends when the helper does; where
//    the ring is full, the helper waits for the report's `room`.
// 4. After `changed`, the helper waits for the report's `again`, with the
//    version to read now and its settle time, or `stop`. After the first
//    piece of an attempt of a read that asked to pause, it waits for
//    `go_on`. Requests sent meanwhile wait their turn.
// 5. Once the helper has slept on one request for a while, the report sends
//    `hold_name` with a datagram socket bound to the abstract name of the
//    file or folder it waits on (held_name), which the helper takes only
//    once its wait is over, before it starts on its next read or folder:
//    the report counts each name sent in the ring (names_sent), and the
//    helper each name it has closed (names_taken). So the name stays bound
//    for as long as that wait lasts, even if the report is killed
//    meanwhile, and no longer; later runs show that file's name alone at
//    once, or that folder's entries listed by then, instead of leaving one
//    more helper waiting on it. When the report
//    walks away from a helper, it marks it left and closes its end of the
//    socket; the helper ends as soon as its wait does, or when it sleeps
//    for the clock, and every request asked of it and not answered is
//    asked again of the next helper.
#ifndef ORVANE_REPORT_HELPER_H_
#define ORVANE_REPORT_HELPER_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "report/file_system.h"

// The most bytes of a file that one frame carries.
constexpr size_t helper_piece_size = size_t{64} * 1024;

// The most reads that the report has asked of a helper and not yet had
// answered; each request message carries at most this many records.
constexpr int helper_reads_ahead = 128;

// The most entries that one list asks for, and the most folders it lists.
constexpr int helper_list_most = 64;
constexpr int helper_list_folders = 16;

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
  hold_name,  // with the socket that names a file or folder waited on
  room,       // the ring that the helper waits on has room again
  list,       // entries of a folder, or one named file, with the folder's
              // descriptor
  open,       // folders to open (O_PATH) by their paths, which follow it
};

// A request of the report's. Reads, lists and hold_name carry a
// descriptor each; a list may carry more, and travels alone in its message,
// with its list_request after it. An open travels alone too, with its
// paths after it, each ended by a NUL, and carries the descriptor of the
// folder they are relative to: the helper's own working folder and root
// are fixed when it starts, and may be another's by the time it opens.
struct helper_request {
  uint64_t id = 0;  // of the read or list that it starts or goes on with
  request_kind kind = request_kind::read;
  write_wait wait = write_wait::none;  // read
  bool compare = true;  // read: compare the version with the status after
  bool pause = false;   // read: wait for go_on after each first piece
  bool last = false;    // read: the helper ends once it has answered it
  timespec settle_until = {};  // read, again: zero for no wait
  file_version version;        // read, again: what is read and compared
};

// What a list asks, after its helper_request in its message; and after
// this, for a named one, the name.
struct list_request {
  bool named = false;      // its first folder's is the one file whose name
                           // follows
  bool continues = false;  // goes on with the listing the helper has open,
                           // from where its last list ended
  uint8_t folders = 0;     // how many folders, listed in turn, whose
                           // descriptors the message carries in order
  uint32_t count = 0;      // the most entries to answer, in all
  int64_t position = 0;    // where in the first folder to begin, as
                           // getdents' d_off gives it; 0 for its start
  long lookups = 0;        // the most path components to look up for the
                           // first folder's entries
  long fresh_lookups = 0;  // for each later folder's
  // Read each entry resolved as a read request would, with the checks that
  // `settle`, `waits`, `compare` and `pause` say, until one that the report
  // must decide on itself; within what each folder's section may still
  // read and wait, the first folder's and the others'. Where `last`, the
  // helper ends after, if that left nothing to the report.
  bool read_ahead = false;
  bool settle = true;
  bool waits = true;
  bool compare = true;
  bool pause = false;
  bool last = false;
  int64_t read_left = 0;
  int64_t fresh_read_left = 0;
  timespec wait_left = {};
  timespec fresh_wait_left = {};
};

// How the frames of an attempt end.
enum class frame_end : uint8_t {
  more,      // more frames of this attempt follow
  whole,     // the attempt read one version: its bytes are the document
  changed,   // the file changed during the attempt; `after` is its status
  failed,    // opening, waiting or reading failed, with `error`
  no_proc,   // the helper has no /proc/self/fd to open what was checked
  wrap,      // no frame: the next starts at the ring's start
  listed,    // a list's: one entry, as a listed_entry and its name
  list_end,  // a list's last: a listing_end
  opened,    // an open's: one folder's, as an opened_folder
};

// An entry of a listing, as a `listed` frame carries it before its name.
struct listed_entry {
  uint32_t folder = 0;      // of the list's folders, from 0
  struct stat status = {};  // of the file it resolves to, where it does
  int64_t file_system = 0;  // that file's statfs f_type; 0 where unknown
  int64_t folder_file_system = 0;  // the folder's, likewise
  int32_t error = 0;  // resolving: 0, or the error (ENOSPC: no lookups
                      // left), with no descriptor sent
  uint32_t name_length = 0;  // of the name that follows; 0 for a named file
  // Of a list that reads ahead: the id of the read of this entry that
  // follows the list's frames, as if asked, with its wait for the clock; 0
  // where none follows.
  uint64_t read_id = 0;
  timespec settle_until = {};
};

// How the listing of one of a list's folders ended, as a `list_end` frame
// carries it: one for each folder listed, the last one last. The folders
// after one that is not done are not listed.
struct listing_end {
  uint32_t folder = 0;   // of the list's folders, from 0
  int64_t position = 0;  // after the last entry listed, for the next list
  long lookups = 0;      // the path components looked up
  int32_t error = 0;     // opening or reading the folder: 0, or an error
  bool done = false;     // the folder has no more entries
  bool last = false;     // the list's answer ends here
};

// One folder of an open, as an `opened` frame carries it, in the order of
// the open's paths. Where it opened, its descriptor (O_PATH) went on the
// second socket before the frame, as a listed entry's does.
struct opened_folder {
  uint32_t path = 0;        // of the open's paths, from 0
  int32_t error = 0;        // 0, or why it is not open
  struct stat status = {};  // where it opened
};

struct helper_frame {
  uint64_t id = 0;      // of the read or list that it answers
  uint32_t length = 0;  // the bytes that follow, at most a piece
  frame_end end = frame_end::more;
  int32_t error = 0;   // failed: an error number
  file_version after;  // changed
};

struct helper_memory;

// The report's end of a helper.
struct file_helper {
  int socket = -1;  // SOCK_SEQPACKET: requests out, a byte on a frame in
  int descriptors = -1;  // SOCK_SEQPACKET: the files of lists in
  pid_t pid = 0;
  helper_memory* memory = nullptr;  // its ring and stack, shared with it
  uint32_t taken = 0;   // of its ring's bytes
  uint32_t handed = 0;  // the bytes of the frame handed out last
  int status_file = -1;  // its /proc/PID/stat, once looked at
  bool named = false;    // what it waits on now has its name bound
  dev_t named_device = 0;  // of what was named
  ino_t named_inode = 0;
  // Descriptors that it sent with a listing and the report has not taken.
  int sent[helper_list_most] = {};
  int sent_count = 0;
  int sent_taken = 0;
};

// Whether the report runs under valgrind, which has preloaded its own
// libraries into the program: it runs no process that shares another's
// memory but a thread, and ends the program that starts one, and it knows
// not every system call that the report may make. Looked at once.
bool under_valgrind();

// Starts a helper into `helper`. Returns 0, or the error number of what
// failed: the program is then short of file descriptors, memory or
// processes.
int start_helper(file_helper* helper);

// Sends `count` requests in one message, with the descriptors `fds` of its
// reads, `fd_count` of them, in order. Returns 0, or an error number: the
// helper is then to be left. Borrows everything.
int send_requests(const file_helper& helper, const helper_request* requests,
                  int count, const int* fds, int fd_count);

// Sends the list `request`, which `list` says, alone in its message, with
// the descriptors `fds` of its folders, and for a named one its `name`.
// Returns as send_requests does. Borrows everything.
int send_list(const file_helper& helper, const helper_request& request,
              const list_request& list, const int* fds, const char* name);

// Sends the open `request`, alone in its message, with its paths, `size`
// bytes of them, each ended by a NUL, and the descriptor `fd` they are
// relative to. Returns as send_requests does.
// Borrows everything.
int send_open(const file_helper& helper, const helper_request& request,
              const char* paths, size_t size, int fd);

// What came of waiting for a frame.
enum class frame_wait : uint8_t {
  arrived,
  late,  // the time allowed ran out first: the helper is to be left
  gone,  // the helper ended, or broke the protocol: it is to be left
};

// Waits for the next frame of `helper`'s answers, until the helper has
// slept in the kernel for `*allowed`, which is lessened by that time: time
// that the helper spends running, or ready to run on a busy machine, does
// not count. Once it has slept for the first look (not for the clock), the
// file or folder that `waits_on` describes, if not null, is named as held
// by it (held_name), until its wait ends. Runs before_blocking first when
// the frame is not there yet. On arrival, fills `frame` and points `bytes`
// at its `length` bytes, which stay valid until the next call; the frame
// before is then cleared from the ring.
frame_wait next_frame(file_helper* helper, timespec* allowed,
                      helper_frame* frame, const unsigned char** bytes,
                      const struct stat* waits_on);

// The next descriptor that `helper` sent with its listings, in the order
// sent: a new one, owned by the caller, or -1 where none came.
int take_sent_descriptor(file_helper* helper);

// Closes every descriptor that `helper` sent and the report did not take:
// once a list is answered, those it sent are all taken or of no entry.
void drop_sent_descriptors(file_helper* helper);

// Called, when set, before the report blocks waiting for a helper: what it
// has printed so far should reach its reader then, so that a kill during
// the wait loses none of it.
extern void (*before_blocking)();

// Walks away from `helper`, which waits on the file or folder that
// `status` describes: names it for as long as the helper lives
// (held_name), unless the wait already did, marks the helper left, closes
// the socket and keeps the helper's process to be reaped by finish_helpers.
// With a null `status`, names nothing. Anything it is given to do that
// fails is left undone. Returns whether the helper was left still waiting
// on what `status` describes: no answer had come and it had begun nothing
// since, whether or not the name could be bound.
bool leave_helper(file_helper* helper, const struct stat* status);

// Whether a helper, of this run or an earlier one, still waits on the file
// or folder that `status` describes: its name is bound, by a socket of this
// user's. One whose name another user took is not held: it is waited for
// as any, and named apart. The sockets of this user's are looked up once a
// run, at the first name found bound.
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
// `status` describes, and its length: "orvane-report/held/DEV/INO" in
// hexadecimal.
struct abstract_name {
  char bytes[64];
  size_t length;
};
abstract_name held_name(const struct stat& status);

#endif  // ORVANE_REPORT_HELPER_H_
