// The report's own lines, besides labels and documents: the header of each
// section and the message of a folder not listed. They are printed from
// here, and no label may start as one of them does.
#ifndef ORVANE_REPORT_REPORT_LINES_H_
#define ORVANE_REPORT_REPORT_LINES_H_

// On both sides of a section's title: "\n----- Title -----\n".
inline constexpr char header_rule[] = "-----";

// Followed by the folder's path: "Unable to open folder /run/emitra\n".
inline constexpr char folder_message[] = "Unable to open folder";

#endif  // ORVANE_REPORT_REPORT_LINES_H_
