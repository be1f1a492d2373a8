// The table of sections against what is written and kept about it
// elsewhere: the README's and the manual page's tables, and the golden
// trees and fuzz corpus, which must exercise every mask rule.
#include "report/sections.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/handles.h"

namespace {

const std::string source_dir = ORVANE_SOURCE_DIR;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How the documents name a section's source: a file as it is, the entries
// of a directory as "directory/*".
std::string source_shown(const report_section& section) {
  return section.label ? section.source : std::string(section.source) + "/*";
}

// The rule paths of `section`, in order.
std::vector<std::string> rule_paths(const report_section& section) {
  std::vector<std::string> paths;
  for (int32_t index = 0; index < section.count; ++index)
    paths.push_back(section.rules[index].path);
  return paths;
}

std::string count_word(int32_t count) {
  const char* words[] = {"zero", "one", "two",   "three", "four", "five",
                         "six",  "seven", "eight", "nine",  "ten"};
  return count < 11 ? words[count] : std::to_string(count);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trimmed(const std::string& text, const char* drop = " `") {
  const size_t start = text.find_first_not_of(drop);
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(drop) + 1 - start);
}

// The README's table under "## What the report holds": one row a section,
// in order, giving its title, its source and what it masks.
TEST(Sections, TheReadmeTableIsTheProgramsTable) {
  const std::string readme = read_text(source_dir + "/README.md");
  const size_t start = readme.find("\n## What the report holds\n");
  ASSERT_NE(start, std::string::npos);
  std::istringstream lines(readme.substr(start));
  std::string line, count_line;
  std::vector<std::vector<std::string>> rows;
  while (std::getline(lines, line)) {
    if (line.find("sections, always in this order") != std::string::npos)
      count_line = line;
    if (!line.starts_with("| `")) {
      if (!rows.empty()) break;
      continue;
    }
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    std::string cell;
    while (std::getline(row, cell, '|')) cells.push_back(trimmed(cell));
    rows.push_back(cells);
  }
  EXPECT_EQ(lower(count_line), count_word(report_section_count) +
                                   " sections, always in this order:");
  ASSERT_EQ(rows.size(), static_cast<size_t>(report_section_count));
  for (int32_t index = 0; index < report_section_count; ++index) {
    const report_section& section = report_sections[index];
    SCOPED_TRACE(section.title);
    ASSERT_EQ(rows[index].size(), 3u);
    EXPECT_EQ(rows[index][0], section.title);
    EXPECT_EQ(rows[index][1], source_shown(section));
    std::string masked;
    for (const std::string& path : rule_paths(section))
      masked += (masked.empty() ? "" : "`, `") + path;
    EXPECT_EQ(rows[index][2], masked.empty() ? "nothing" : masked);
  }
}

// The manual page's list of sections, in DESCRIPTION: an item a section, in
// order, that names its source and its rules, or says that it is masked as
// a section with the same rules, or says nothing of masking.
TEST(Sections, TheManualPageListsTheProgramsSections) {
  const std::string page = read_text(source_dir + "/doc/orvane-report.1.in");
  const std::string intro = "The report has " + count_word(report_section_count) +
                            " sections, always in this order:\n";
  const size_t start = page.find(intro);
  ASSERT_NE(start, std::string::npos) << "no line \"" << intro << "\"";
  const size_t end = page.find("\n.PP\n", start);
  std::vector<std::string> items;
  for (size_t at = page.find("\n.TP\n", start); at < end;) {
    const size_t next = page.find("\n.TP\n", at + 1);
    items.push_back(page.substr(at + 5, std::min(next, end) - at - 5));
    at = next;
  }
  ASSERT_EQ(items.size(), static_cast<size_t>(report_section_count));
  for (int32_t index = 0; index < report_section_count; ++index) {
    const report_section& section = report_sections[index];
    const std::string& item = items[index];
    SCOPED_TRACE(section.title);
    EXPECT_TRUE(item.starts_with(std::string(".B ") + section.title + "\n"))
        << item;
    EXPECT_NE(item.find(section.source), std::string::npos) << item;
    if (section.label) {
      EXPECT_NE(item.find(section.label), std::string::npos) << item;
    }
    // "masked as the\n.B TITLE\nsection": the title of the section whose
    // rules it has.
    const std::string masked_prefix = "masked as the\n.B ";
    const size_t title_at = item.find(masked_prefix);
    const size_t title_end = title_at == std::string::npos
                                 ? std::string::npos
                                 : item.find('\n', title_at + masked_prefix.size());
    const bool masked_as =
        title_end != std::string::npos &&
        item.compare(title_end, 8, "\nsection") == 0;
    const std::string same =
        masked_as ? item.substr(title_at + masked_prefix.size(),
                                title_end - title_at - masked_prefix.size())
                  : "";
    if (section.count == 0) {
      EXPECT_EQ(item.find("masked"), std::string::npos) << item;
    } else if (masked_as) {
      const report_section* other = nullptr;
      for (int32_t at = 0; at < report_section_count; ++at)
        if (same == report_sections[at].title) other = &report_sections[at];
      ASSERT_NE(other, nullptr) << item;
      EXPECT_EQ(rule_paths(*other), rule_paths(section));
    } else {
      for (const std::string& path : rule_paths(section))
        EXPECT_NE(item.find(".B " + path + "\n"), std::string::npos) << item;
    }
  }
}

// Whether the document in the file at `path` holds a member that `rule`
// masks. A rule stores its replacement even where the member is missing, so
// the member is removed instead, to see whether there was one.
bool changes(const mask_rule& rule, const std::string& path) {
  json_ptr document(json_load_file(path.c_str(), 0, nullptr));
  if (!document) return false;
  json_ptr masked(json_deep_copy(document.get()));
  const mask_rule removal = {rule.path, nullptr};
  apply_mask_rules(masked.get(), &removal, 1);
  return !json_equal(document.get(), masked.get());
}

// The regular files in `directory`, without following links: the golden
// trees hold links to devices that never end.
std::vector<std::string> regular_files(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(directory, error)) {
    struct stat status;
    if (lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
      files.push_back(entry.path());
  }
  return files;
}

// A rule that nothing masks in the golden trees or the fuzz corpus can go
// wrong, or be removed, with no test to notice. Each rule of each section
// must change at least one document of a golden tree in that section's
// source, and one input of the corpus that the report's fuzz target starts
// from.
TEST(Sections, EveryMaskRuleIsExercised) {
  std::vector<std::string> trees = {source_dir + "/examples/device"};
  for (const auto& entry :
       std::filesystem::directory_iterator(source_dir + "/report/cases"))
    if (entry.is_directory()) trees.push_back(entry.path());
  const std::vector<std::string> corpus =
      regular_files(source_dir + "/fuzz/report_fuzz_corpus");
  ASSERT_FALSE(corpus.empty());
  for (int32_t index = 0; index < report_section_count; ++index) {
    const report_section& section = report_sections[index];
    for (int32_t at = 0; at < section.count; ++at) {
      const mask_rule& rule = section.rules[at];
      SCOPED_TRACE(std::string(section.title) + ": " + rule.path);
      std::vector<std::string> documents;
      for (const std::string& tree : trees) {
        const std::string source = tree + section.source;
        std::vector<std::string> files = section.label
                                             ? std::vector<std::string>{source}
                                             : regular_files(source);
        documents.insert(documents.end(), files.begin(), files.end());
      }
      EXPECT_TRUE(std::any_of(
          documents.begin(), documents.end(),
          [&](const std::string& path) { return changes(rule, path); }))
          << "no golden tree has a document in " << section.source
          << " that the rule masks";
      EXPECT_TRUE(std::any_of(
          corpus.begin(), corpus.end(),
          [&](const std::string& path) { return changes(rule, path); }))
          << "no input of fuzz/report_fuzz_corpus is masked by the rule";
    }
  }
}

}  // namespace
