// orvane-report: prints the configuration and runtime documents of the
// clock, sender and receiver services as one plain-text report, with their
// SRTP keys masked.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "report/arena.h"
#include "report/failures.h"
#include "report/helper.h"
#include "report/output.h"
#include "report/read.h"
#include "report/report.h"
#include "report/sections.h"

namespace {

// Keeps the program's own descriptors off 0, 1 and 2: one that it opened
// there would take the place of a closed standard stream, and the report
// would be written into it. A closed one gets a descriptor that can be
// neither read nor written, so that the stream fails as a closed one does.
void hold_standard_descriptors() {
  // One look at all three: poll marks a closed one invalid.
  pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0},
                        {STDERR_FILENO, 0, 0}};
  if (poll(standard, 3, 0) <= 0) return;
  for (const pollfd& stream : standard) {
    if (!(stream.revents & POLLNVAL)) continue;
    // The lowest descriptor free is this one.
    if (open("/", O_PATH | O_CLOEXEC) != stream.fd) return;
  }
}

void report_file(const report_section& section) {
  report_header(section.title);
  report_label(section.label);
  report_entry(AT_FDCWD, section.source, section.rules, section.count,
               section.title);
}

}  // namespace

int main() {
  hold_standard_descriptors();
  // A file size limit that the report passes fails its write, as a full
  // disk does, instead of ending it by a signal with nothing said.
  (void)signal(SIGXFSZ, SIG_IGN);
  // Jansson seeds its hash tables from /dev/urandom when it makes its first
  // object, three system calls where the kernel's generator needs one.
  size_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == sizeof seed && seed)
    json_object_seed(seed);
  use_document_arena();
  // Reports are mostly collected into files and pipes: write them in large
  // pieces. A terminal keeps its line buffering. (glibc takes no size
  // without a buffer.) Should the buffer be refused, stdio's own serves.
  static char output_buffer[64 * 1024];
  if (!isatty(STDOUT_FILENO))
    (void)std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  // What is printed before the report waits for a writer is not lost if it
  // is killed meanwhile.
  before_blocking = flush_printed;
  // Each section's entries are read while the sections before it print.
  read_source sources[most_planned_sources];
  const int planned =
      std::min<int>(report_section_count, static_cast<int>(std::size(sources)));
  for (int index = 0; index < planned; ++index)
    sources[index] = {report_sections[index].source,
                      report_sections[index].label == nullptr};
  plan_reading(sources, planned);
  for (int32_t index = 0; index < report_section_count; ++index) {
    const report_section& section = report_sections[index];
    if (section.label)
      report_file(section);
    else
      report_directory(section.title, section.source, section.rules,
                       section.count);
  }
  finish_reading();
  // A report that did not reach its reader, or that left out what the
  // program could not read for want of its own resources, must not look
  // like success. The exit status tells, should standard error fail too.
  int status = 0;
  if (int error = finish_report()) {
    (void)std::fprintf(stderr, "orvane-report: cannot write the report: %s\n",
                       std::strerror(error));
    status = 1;
  }
  if (report_own_failures(stderr) > 0) status = 1;
  // What the services' files did leaves the status as it is.
  (void)report_left_out(stderr);
  return status;
}
