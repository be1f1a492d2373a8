// How an entry's name is shown in the report. Names come from the device's
// directories, which the services write, so a name must not be able to
// break the report's lines, forge a section or drive the reader's terminal.
#ifndef ORVANE_REPORT_LABEL_H_
#define ORVANE_REPORT_LABEL_H_

#include <glib.h>

// Whether `name` is shown as it is: valid UTF-8 that holds no character
// that is_unseen() names, and no '"' or '\'; and that does not start as a
// line of the report's own does (report_lines.h): with as many dashes as a
// header's rule has, of any of Unicode's dashes or the minus sign, or with
// the folder message. Letters of any script are plain.
bool name_is_plain(const char* name);

// The label of `name`: the name itself when it is plain, or else the name
// between double quotes, with \n, \t, \r, \\ and \" for those characters,
// \xHH for any other C0 control, for DEL and for each byte that is not part
// of valid UTF-8, and \uXXXX (\UXXXXXXXX above U+FFFF) for any other
// character that is_unseen() names. A label is one line, and no two names
// share one. Returns a new text, freed with g_free.
gchar* entry_label(const char* name);

#endif  // ORVANE_REPORT_LABEL_H_
