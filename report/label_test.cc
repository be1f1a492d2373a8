// How names are shown as labels: plain names as they are, every other one
// quoted with escapes, each a line of its own that no other name shares.
#include "report/label.h"

#include <gtest/gtest.h>

#include "util/handles.h"

namespace {

// Runs one table through both functions of label.h: entry_label() must give the row's exact label,
// and name_is_plain() must agree with it. A new case needs only a new row, as the answer expected
// of name_is_plain() is worked out from the row's two texts.
TEST(EntryLabel, Cases) {
  struct label_case {
    // Describes the case in a failure's message; it is not the name under test.
    const char* name;
    // The bytes handed to both functions. They end at the first NUL, so a row cannot test one
    // inside a name.
    const char* entry;
    // The whole label expected, with its enclosing quotes when the name is not plain.
    const char* label;
  };
  // In an ordinary literal the compiler turns \x1b into one byte; in a raw one, R"(...)", it stays
  // four characters, as a label shows it. A label that mixes escapes with real letters is an
  // ordinary literal with its backslashes doubled. A hex escape takes in every hex digit after it,
  // so a byte followed by a letter from a to f or a digit needs the literal split there. In the
  // last row e6 9d lacks its third byte, so each of the two is escaped alone, x follows as it is,
  // and the complete e6 9d b1 is kept.
  const label_case cases[] = {
      {"ASCII", "stage-mics.json", "stage-mics.json"},
      {"spaces and punctuation", " a b.json ~!#$%&'()*+,-./:;<=>?@[]^_`{|}",
       " a b.json ~!#$%&'()*+,-./:;<=>?@[]^_`{|}"},
      {"letters of any script", "bühne – 東京 🎤.json", "bühne – 東京 🎤.json"},
      {"a look-alike of '/' is a letter", "\u2044run\u2044intaka",
       "\u2044run\u2044intaka"},
      {"the last code point, unassigned", "\xf4\x8f\xbf\xbf",
       R"("\U0010ffff")"},
      {"the last of four digits, unassigned", "\xef\xbf\xbf", R"("\uffff")"},
      {"the first of eight digits, unassigned", "\xf0\x90\x80\x8c",
       R"("\U0001000c")"},
      {"a letter above U+FFFF", "\xf0\xa0\x80\x80", "\xf0\xa0\x80\x80"},
      {"line breaks", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"quote and backslash", "say \"hi\" \\", R"("say \"hi\" \\")"},
      {"a quote alone", "say \"hi\"", R"("say \"hi\"")"},
      {"DEL alone among letters", "a\x7f.json", R"("a\x7f.json")"},
      {"a backslash alone", "C:\\x41", R"("C:\\x41")"},
      {"escape sequences", "\x1b]0;title\x07\x1b[2J",
       R"("\x1b]0;title\x07\x1b[2J")"},
      {"other C0 controls and DEL", "\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"C1 controls", "\u0080\u0085\u009f", R"("\u0080\u0085\u009f")"},
      {"the line and paragraph separators", "a\u2028b\u2029",
       R"("a\u2028b\u2029")"},
      {"bidirectional controls", "\u202a\u202e\u2066\u2069",
       R"("\u202a\u202e\u2066\u2069")"},
      {"punctuation beside the escaped", "\u2027\u2010\u00b7 e\u0301",
       "\u2027\u2010\u00b7 e\u0301"},
      {"zero-width and other format characters",
       "secret\u200b\u200d\u2060\u2064\ufeff\u00ad\ufff9.json",
       R"("secret\u200b\u200d\u2060\u2064\ufeff\u00ad\ufff9.json")"},
      {"the bidirectional marks", "\u061c\u200e\u200f",
       R"("\u061c\u200e\u200f")"},
      {"tag characters", "a\U000e0041\U000e007f", R"("a\U000e0041\U000e007f")"},
      {"spaces other than U+0020", "a\u00a0b\u2007c\u3000d",
       R"("a\u00a0b\u2007c\u3000d")"},
      {"private use", "\ue000\U000f0000", R"("\ue000\U000f0000")"},
      {"what may show as nothing after a name",
       "stage-mics.json\u034f\ufe0f\U000e0100\u17b4\u180b\u1160\uffa0",
       R"("stage-mics.json\u034f\ufe0f\U000e0100\u17b4\u180b\u1160\uffa0")"},
      {"what may show as a blank alone", "\u3164\u115f\u2800",
       R"("\u3164\u115f\u2800")"},
      {"unassigned", "\u0378\U0010fffe", R"("\u0378\U0010fffe")"},
      {"five dashes forge a header", "----- Emitra -----",
       R"("----- Emitra -----")"},
      {"and so do dashes that look alike", "\u2010\u2010\u2010\u2010\u2010 I",
       "\"\u2010\u2010\u2010\u2010\u2010 I\""},
      {"minus signs and mixed dashes", "\u2212-\u2013\u2014\u2212",
       "\"\u2212-\u2013\u2014\u2212\""},
      {"four dashes are plain", "---- x", "---- x"},
      {"the folder message", "Unable to open folder \u2044run",
       "\"Unable to open folder \u2044run\""},
      {"the folder message within a name is plain", "x Unable to open folder",
       "x Unable to open folder"},
      {"the folder message cut short is plain", "Unable to open folde",
       "Unable to open folde"},
      {"bytes that are no UTF-8", "\xff\xfe-\xe9.json",
       R"("\xff\xfe-\xe9.json")"},
      {"an overlong '/'", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong three bytes, lowest and highest", "\xe0\x80\x80\xe0\x9f\xbf",
       R"("\xe0\x80\x80\xe0\x9f\xbf")"},
      {"overlong four bytes, lowest and highest",
       "\xf0\x80\x80\x80\xf0\x8f\xbf\xbf",
       R"("\xf0\x80\x80\x80\xf0\x8f\xbf\xbf")"},
      {"the first three and four bytes take", "\xe0\xa0\x80\xf0\x90\x80\x80",
       "\xe0\xa0\x80\xf0\x90\x80\x80"},
      {"a surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"the last surrogate", "\xed\xbf\xbf", R"("\xed\xbf\xbf")"},
      {"the last before the surrogates, unassigned", "\xed\x9f\xbf",
       R"("\ud7ff")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"far beyond U+10FFFF", "\xf4\xbf\xbf\xbf", R"("\xf4\xbf\xbf\xbf")"},
      {"a sequence cut short at the end", "a\xe6\x9d", R"("a\xe6\x9d")"},
      {"a sequence cut short by ASCII", "\xe6\x9dx\xe6\x9d\xb1",
       "\"\\xe6\\x9dx\xe6\x9d\xb1\""},
  };
  for (const label_case& row : cases) {
    // All rows fail at the same two lines below, so the trace tells which row it was.
    SCOPED_TRACE(row.name);
    // entry_label() returns a new text even for a plain name, so each pass has one to free.
    gtext_ptr label(entry_label(row.entry));
    // Compares characters, not addresses: a plain name's label is a copy. A mismatch does not stop
    // the rows after it.
    EXPECT_STREQ(label.get(), row.label);
    // A quoted label is at least two characters longer than its name, so the two texts are equal
    // just when the name is plain: "---- x" expects true, "a\x7f.json" false. The std::string
    // makes == compare characters instead of pointers.
    EXPECT_EQ(name_is_plain(row.entry), std::string(row.entry) == row.label);
  }
}

}  // namespace
