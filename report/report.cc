#include "report/report.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "report/arena.h"
#include "report/failures.h"
#include "report/label.h"
#include "report/output.h"
#include "report/read.h"
#include "report/report_lines.h"
#include "util/handles.h"

namespace {

// The shortage behind GLib's failure to open a directory: EMFILE, ENFILE or
// ENOMEM, or 0 where the directory itself is at fault.
int shortage_of(const GError* error) {
  if (!error || error->domain != G_FILE_ERROR) return 0;
  switch (error->code) {
    case G_FILE_ERROR_MFILE:
      return EMFILE;
    case G_FILE_ERROR_NFILE:
      return ENFILE;
    case G_FILE_ERROR_NOMEM:
      return ENOMEM;
    default:
      return 0;
  }
}

}  // namespace

void report_header(const char* title) {
  check_printed(std::printf("\n%s %s %s\n", header_rule, title, header_rule));
}

void report_label(const char* name) {
  if (name_is_plain(name)) {
    check_printed(std::printf("\n%s\n", name));
    return;
  }
  gtext_ptr label(entry_label(name));
  check_printed(std::printf("\n%s\n", label.get()));
}

void report_document(json_t* document, const mask_rule* rules, int32_t count) {
  json_ptr owned(document);
  if (apply_mask_rules(owned.get(), rules, count) > 0)
    count_own_failure(failure_kind::member_left_out, ENOMEM);
  // Once Jansson's serialiser starts on a document of valid UTF-8, as every
  // loaded one is, it cannot fail part way, so the text can go out as it is
  // made: the document prints whole or not at all.
  if (dump_from_reserve(owned.get(), stage_text, nullptr, JSON_INDENT(2)) !=
      0) {
    drop_staged();  // what a refusal leaves staged never goes out
    return;
  }
  stage_text("\n", 1, nullptr);
  flush_staged();
}

namespace {

// Prints the document of the entry at the front of `queue`, as report_entry
// does, and takes it off.
void print_front(entry_queue* queue, const mask_rule* rules, int32_t count) {
  own_load_failure failure;
  if (json_t* document = read_front(queue, &failure))
    report_document(document, rules, count);
  else
    count_own_load_failure(failure);
  release_document_arena();
}

}  // namespace

void report_entry(int directory, const char* name, const mask_rule* rules,
                  int32_t count) {
  entry_queue queue;
  enqueue_entry(&queue, directory, name);
  print_front(&queue, rules, count);
}

void report_directory(const char* title, const char* directory,
                      const mask_rule* rules, int32_t count) {
  report_header(title);
  GError* listing_error = nullptr;
  gdir_ptr dir(g_dir_open(directory, 0, &listing_error));
  if (!dir) {
    gerror_ptr error(listing_error);
    if (int shortage = shortage_of(error.get()))
      count_own_failure(failure_kind::not_listed, shortage);
    check_printed(std::printf("%s %s\n", folder_message, directory));
    return;
  }
  // The directory is opened again, by its name, for the entries to be
  // resolved from.
  const int opened = open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int error = errno;  // before any other call can change it
  fd_ptr entries(opened);
  if (!entries) {
    const own_load_failure failure = {is_shortage(error) ? error : 0};
    while (const gchar* name = g_dir_read_name(dir.get())) {
      report_label(name);
      count_own_load_failure(failure);
    }
    return;
  }
  entry_queue queue;
  bool all_listed = false;
  for (;;) {
    // Filled by halves, so that the helper reading ahead reads a run of
    // entries each time it is woken.
    if (queue.count <= entries_ahead / 2) {
      while (!all_listed && queue.count < entries_ahead) {
        const gchar* name = g_dir_read_name(dir.get());
        if (name)
          enqueue_entry(&queue, entries.get(), name);
        else
          all_listed = true;
      }
    }
    if (queue.count == 0) break;
    report_label(front_name(queue));
    print_front(&queue, rules, count);
  }
}
