// Golden device trees: each NAME.report in the folder of cases is the report
// that the device tree NAME/ beside it (its etc/ and run/) must give, byte
// for byte, with nothing on standard error and exit status 0. A report with
// no tree beside it is that of a device with none of the services' files,
// since git holds no empty folder. The sample device is one more case.
//
// The file system decides the order of a folder's entries, so the entries of
// each section are put in name order before the comparison, and a golden
// report holds them in that order. With ORVANE_UPDATE_GOLDEN=1 in the
// environment, each report is written anew from what the program printed.
#include "report/e2e_harness.h"

namespace {

struct golden_case {
  std::string name;      // as a test's name may be spelt
  std::string tree;      // "" for a device with none of the files
  std::string expected;  // the golden report's file
};

// A failing case names its report, not its bytes.
void PrintTo(const golden_case& golden, std::ostream* out) {
  *out << golden.expected;
}

std::vector<golden_case> golden_cases() {
  namespace fs = std::filesystem;
  std::vector<golden_case> cases;
  for (const fs::directory_entry& file : fs::directory_iterator(ORVANE_CASES)) {
    if (file.path().extension() != ".report") continue;
    fs::path tree = fs::path(file.path()).replace_extension();
    std::string name = tree.filename().string();
    std::replace(name.begin(), name.end(), '-', '_');
    cases.push_back({name, fs::is_directory(tree) ? tree.string() : "",
                     file.path().string()});
  }
  std::sort(cases.begin(), cases.end(),
            [](const golden_case& a, const golden_case& b) {
              return a.name < b.name;
            });
  cases.push_back({"example_device", ORVANE_EXAMPLES "/device",
                   ORVANE_EXAMPLES "/device.report"});
  return cases;
}

// `report` with the entries of each section in name order. Its paragraphs
// are the sections' headers, each with the folder's error if there is one,
// and the entries, each one paragraph: no document or label holds an empty
// line.
std::string in_name_order(const std::string& report) {
  // Each paragraph starts with the empty line before it.
  std::vector<std::string> paragraphs;
  for (size_t at = 0; at < report.size();) {
    size_t end = report.find("\n\n", at + 1);
    end = end == std::string::npos ? report.size() : end + 1;
    paragraphs.push_back(report.substr(at, end - at));
    at = end;
  }
  auto is_header = [](const std::string& paragraph) {
    return paragraph.starts_with(std::string("\n") + header_rule + " ");
  };
  for (auto section = paragraphs.begin(); section != paragraphs.end();) {
    auto next = std::find_if(section + 1, paragraphs.end(), is_header);
    std::sort(section + 1, next);
    section = next;
  }
  std::string ordered;
  for (const std::string& paragraph : paragraphs) ordered += paragraph;
  return ordered;
}

class GoldenReport : public DeviceTree,
                     public testing::WithParamInterface<golden_case> {};

TEST_P(GoldenReport, MatchesByteForByte) {
  const golden_case& golden = GetParam();
  run_result result =
      run(report_command(golden.tree.empty() ? root_ : golden.tree, {}));
  const std::string printed = in_name_order(result.out);
  if (env_or_empty("ORVANE_UPDATE_GOLDEN") == "1") {
    std::ofstream(golden.expected, std::ios::binary) << printed;
    GTEST_SKIP() << "wrote " << golden.expected;
  }
  const std::string expected = file_text(golden.expected);
  if (printed != expected) {
    const std::string printed_file = path("printed.report");
    std::ofstream(printed_file, std::ios::binary) << printed;
    run_result diff = run({"diff", "-u", "--label", golden.expected, "--label",
                           "printed", golden.expected, printed_file});
    ADD_FAILURE() << "the report differs from " << golden.expected
                  << " (entries in name order):\n"
                  << diff.out;
  }
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenReport, testing::ValuesIn(golden_cases()),
                         [](const testing::TestParamInfo<golden_case>& param) {
                           return param.param.name;
                         });

}  // namespace
