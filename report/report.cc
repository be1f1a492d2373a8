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
#include "util/handles.h"

namespace {

// The error number behind GLib's failure to open a directory, as far as it
// matters here.
int error_number(const GError* error) {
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
  check_printed(std::printf("\n----- %s -----\n", title));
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
  if (dump_from_reserve(owned.get(), print_text, nullptr, JSON_INDENT(2)) !=
      0) {
    drop_staged();  // what a refusal leaves staged never goes out
    return;
  }
  print_text("\n", 1, nullptr);
  flush_staged();
}

void report_entry(int directory, const char* name, const mask_rule* rules,
                  int32_t count) {
  load_failure failure;
  if (json_t* document = load_entry(directory, name, &failure))
    report_document(document, rules, count);
  else
    count_load_failure(failure);
  release_document_arena();
}

void report_directory(const char* title, const char* directory,
                      const mask_rule* rules, int32_t count) {
  report_header(title);
  GError* listing_error = nullptr;
  gdir_ptr dir(g_dir_open(directory, 0, &listing_error));
  if (!dir) {
    gerror_ptr error(listing_error);
    if (int shortage = error_number(error.get()))
      count_own_failure(failure_kind::not_listed, shortage);
    check_printed(std::printf("Unable to open folder %s\n", directory));
    return;
  }
  // Entries are looked up in the directory that is listed, by name, so
  // that each is resolved from there on.
  fd_ptr entries(open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC));
  const load_failure entries_error = {entries || !is_shortage(errno) ? 0
                                                                     : errno};
  while (const gchar* name = g_dir_read_name(dir.get())) {
    report_label(name);
    if (entries)
      report_entry(entries.get(), name, rules, count);
    else
      count_load_failure(entries_error);
  }
}
