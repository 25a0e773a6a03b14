// The line editor driven through pipes (keys in, screen bytes out), the
// screen arithmetic, Tab completion candidates and the history list and
// file.
#include "editor.h"
#include "history.h"
#include "shell.h"
#include "vars.h"

#include <testsupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

// What one run of the editor gave. eof tells the end of input from an accepted empty line, since
// line is empty in both cases, and cancelled tells a Ctrl-C from either.
struct edited {
    bool eof = false;
    std::string line;
    std::string screen;
    bool cancelled = false;
};

// Types KEYS (then end of input) into the editor and collects what it
// wrote; the screen is 80 columns, as for any output that is no terminal.
edited edit(const std::string &keys, const char *prompt = "P> ") {
    // All the keys go into the pipe before the editor starts, and closing the write end makes the
    // end of input follow the last key. Nothing reads until edit_line_io runs, so the keys must
    // fit in the pipe's buffer or the write would block for ever.
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(write(in[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    close(in[1]);
    // A temporary file rather than a second pipe: it takes any amount of output with nobody
    // reading at the other end.
    FILE *screen = tmpfile();
    char *line = edit_line_io(prompt, in[0], fileno(screen));
    close(in[0]);
    edited r;
    r.eof = line == nullptr;
    // A null result means end of input and must not reach std::string, so it becomes an empty
    // line.
    r.line = line ? line : "";
    // Read before anything else is edited: the flag lives in the shell's global state and the next
    // edit sets it anew.
    r.cancelled = sh.line_cancelled;
    free(line);
    // The editor wrote through the descriptor, which shares its file offset with this stream.
    // Without going back to the start, fread would find nothing.
    rewind(screen);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, screen)) > 0)
        r.screen.append(chunk, n);
    fclose(screen);
    return r;
}

// The history list holds ENTRIES, oldest first, while this lives; it is
// empty after.
class scoped_history {
  public:
    // Clears first, so entries left by an earlier test cannot mix in. The entries go in by
    // history_push, not by history_add, whose rules on blanks and repeats would apply to them.
    explicit scoped_history(std::initializer_list<const char *> entries = {}) {
        history_clear();
        for (const char *e : entries)
            history_push(e);
    }
    ~scoped_history() { history_clear(); }
    // The list is global, so the destructor of a copy would empty it while the first object still
    // counts on its entries.
    scoped_history(const scoped_history &) = delete;
    scoped_history &operator=(const scoped_history &) = delete;
};

// One row of the key table. The keys are a std::string so that a case can hold a NUL byte.
struct key_case {
    const char *name;
    std::string keys;
    std::string line;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of a dump of the object's bytes.
void PrintTo(const key_case &c, std::ostream *os) {
    *os << c.name;
}

// GoogleTest builds a new fixture for each case, so each starts with these four entries, "echo"
// being the newest. Going back, "ls /tmp" comes before "ls -l", which is what the recall and
// search cases rest on.
class Keys : public testing::TestWithParam<key_case> {
  protected:
    scoped_history history{"ls -l", "pwd", "ls /tmp", "echo"};
};

// No case may report end of input, not even those whose keys lack a final Enter: text already
// typed is accepted when the input ends.
TEST_P(Keys, GiveTheLine) {
    const key_case &c = GetParam();
    edited r = edit(c.keys);
    EXPECT_FALSE(r.eof);
    EXPECT_EQ(r.line, c.line);
}

// A literal is split where a letter that is also a hex digit follows an escape: "\x1bb" would be
// read as a single number, not as ESC and b. The s suffix keeps the NUL in IgnoredControls. In
// EditBetweenChinese, Ctrl-B steps back over one whole character, Y goes between the two,
// backspace takes it away, Ctrl-F steps forward and Z lands at the end. In SearchArrowEdits the
// match puts the cursor at column 3 of "ls /tmp"; Left moves it to 2, and X gives "lsX /tmp".
INSTANTIATE_TEST_SUITE_P(
    Editor, Keys,
    testing::Values(
        key_case{"Enter", "abc\r", "abc"}, key_case{"Newline", "abc\ndef", "abc"},
        key_case{"EndOfInputAcceptsText", "abc", "abc"},
        key_case{"TwoByteCharLeft", "\xc3\xa9\x02X\r", "X\xc3\xa9"},
        key_case{"BackspaceTwoBytes", "a\xc3\xa9\x7f\r", "a"},
        key_case{"CtrlHLikeBackspace", "ab\x08\r", "a"},
        key_case{"EditBetweenChinese", "\xe4\xb8\xad\xe6\x96\x87\x02Y\x7f\x06Z\r",
                 "\xe4\xb8\xad\xe6\x96\x87Z"},
        key_case{"InsertBeforeAccented", "caf\xc3\xa9\x01\x06\x06\x06\x06X\r", "caf\xc3\xa9X"},
        key_case{"HomeForwardKill", "hello world\x01\x06\x06\x0b\r", "he"},
        key_case{"KillWord", "one two three\x17\r", "one two "},
        key_case{"KillToStart",
                 "one two\x1b"
                 "b\x15\r",
                 "two"},
        key_case{"CtrlDDeletesUnderCursor", "abc\x01\x04\r", "bc"},
        key_case{"CtrlDAtEndDoesNothing", "abc\x04\r", "abc"},
        key_case{"AltF",
                 "one two\x01\x1b"
                 "f\x0b\r",
                 "one"},
        key_case{"AltD",
                 "one two\x01\x1b"
                 "d\r",
                 " two"},
        key_case{"AltBackspace", "one two\x1b\x7f\r", "one "},
        key_case{"CtrlLeft", "one two\x1b[1;5D\x0b\r", "one "},
        key_case{"AltLeft", "one two\x1b[1;3D\x0b\r", "one "},
        key_case{"CtrlRight", "one two\x01\x1b[1;5C\x0b\r", "one"},
        key_case{"ArrowsByCharacter", "ab\x1b[D\x1b[DX\x1b[CY\r", "XaYb"},
        key_case{"HomeH", "bc\x1b[HA\r", "Abc"}, key_case{"HomeOH", "bc\x1bOHA\r", "Abc"},
        key_case{"Home1", "bc\x1b[1~A\r", "Abc"}, key_case{"Home7", "bc\x1b[7~A\r", "Abc"},
        key_case{"EndF", "bc\x01\x1b[FA\r", "bcA"}, key_case{"End4", "bc\x01\x1b[4~A\r", "bcA"},
        key_case{"End8", "bc\x01\x1b[8~A\r", "bcA"},
        key_case{"DeleteKey", "abc\x01\x1b[3~\r", "bc"},
        key_case{"UnknownSequencesIgnored", "ab\x1b[E\x1b[G\x1b[99~\x1b[200~x\x1bq\r", "abx"},
        key_case{"TerminalReportsIgnored",
                 "ab\x1b[<0;12;5M\x1b[<0;12;5m\x1b[?1;2c\x1b[>41;351;0c\x1b[2 q\x1b[?1;2A!\r",
                 "ab!"},
        key_case{"HugeSequenceNumber", "a\x1b[99999999999999999999;99999999999999C\r", "a"},
        key_case{"LoneEscapeAtEnd", "ab\x1b", "ab"},
        key_case{"IgnoredControls",
                 "a\x07\x0f\x11\x13\x14\x16\x18\x19\x1a\x1c\x1d\x1e\x1f"s
                 "\0b\r"s,
                 "ab"},
        key_case{"StrayContinuationByte",
                 "a\x80"
                 "b\r",
                 "a\x80"
                 "b"},
        key_case{"CutSequenceAtEnd", "a\xe4", "a\xe4"},
        key_case{"UpRecallsNewest", "\x1b[A\r", "echo"},
        key_case{"UpTwice", "\x1b[A\x1b[A\r", "ls /tmp"},
        key_case{"UpStopsAtOldest", "\x10\x10\x10\x10\x10\x10\r", "ls -l"},
        key_case{"UpDownGivesTypedText", "typed\x1b[A\x1b[A\x1b[B\x1b[B\r", "typed"},
        key_case{"ChangesToRecalledDropped", "\x1b[AX\x1b[A\x0e\r", "echo"},
        key_case{"DownAtNewLineDoesNothing", "x\x0e\r", "x"},
        key_case{"SearchNewest", "\x12ls\r", "ls /tmp"},
        key_case{"SearchOlder", "\x12ls\x12\r", "ls -l"},
        key_case{"SearchFailKeepsLast", "\x12ls\x12\x12\r", "ls -l"},
        key_case{"SearchBackspace", "\x12lsx\x7f\r", "ls /tmp"},
        key_case{"SearchCtrlGRestores", "typed\x12ls\x07\r", "typed"},
        key_case{"SearchCtrlCRestores", "typed\x12ls\x03\r", "typed"},
        key_case{"SearchCtrlEEdits", "\x12pw\x05X\r", "pwdX"},
        key_case{"SearchArrowEdits", "\x12/tm\x1b[DX\r", "lsX /tmp"},
        key_case{"SearchCursorAtMatch", "\x12pw\x0b\r", ""},
        key_case{"SearchEndOfInput", "typed\x12ls", "typed"}));

TEST(Editor, EmptyHistoryUpDoesNothing) {
    scoped_history empty;
    EXPECT_EQ(edit("x\x1b[A\r").line, "x");
}

TEST(Editor, EndOfInput) {
    // Ctrl-D ends the input only on an empty line. After "a" it stands at the end of the text,
    // deletes nothing, and Enter still gives the line.
    EXPECT_TRUE(edit("").eof);
    EXPECT_TRUE(edit("\x04").eof);
    EXPECT_FALSE(edit("a\x04\r").eof);
}

TEST(Editor, CtrlCCancels) {
    edited r = edit("partial\x03");
    // A cancelled line comes back as an empty string, not as null; otherwise the caller would take
    // Ctrl-C for the end of input.
    EXPECT_FALSE(r.eof);
    EXPECT_EQ(r.line, "");
    EXPECT_TRUE(r.cancelled);
    EXPECT_NE(r.screen.find("partial"), std::string::npos);
    EXPECT_EQ(r.screen.substr(r.screen.size() - 4), "^C\r\n");
    // The flag does not stick: the next edit starts with it cleared.
    EXPECT_FALSE(edit("next\r").cancelled);
}

// The last redraw before the line is accepted leaves the cursor behind
// the text: its column shows how the prompt and the text were measured.
TEST(Editor, FinalCursorColumn) {
    // A redraw goes to column 0, erases to the end of the screen, writes prompt and text, then
    // returns to column 0 and moves right by the measured width: 3 for the prompt and 2 for "ab"
    // make 5. The last \r\n comes from accepting the line.
    EXPECT_EQ(edit("ab\r").screen, "\r\033[JP> ab\r\033[5C\r\n");
    // The colour sequences are sent as they are but count for no columns, so the move is still 5.
    EXPECT_EQ(edit("ab\r", "\033[1;32mP\033[0m> ").screen,
              "\r\033[J\033[1;32mP\033[0m> ab\r\033[5C\r\n");
    // 3 + 38 * 2 + 1 = 80 columns: the cursor goes to the next row.
    std::string line = "a";
    for (int i = 0; i < 38; i++)
        line += "\xe4\xb8\xad";
    // After the text, the first \r\n takes the cursor to the new row and the \r to column 0. No
    // move right follows, as the column is 0; the final \r\n accepts the line.
    EXPECT_EQ(edit(line + "\r").screen, "\r\033[JP> " + line + "\r\n\r\r\n");
}

// Ctrl-L clears the screen; the next redraw starts at its top.
TEST(Editor, CtrlLClears) {
    EXPECT_EQ(edit("ab\x0c\r").screen, "\033[H\033[2J\r\033[JP> ab\r\033[5C\r\n");
}

// Bytes a terminal would act on are not sent to it as part of the line.
TEST(Editor, ControlBytesInRecalledLineNotShown) {
    // In the output the ESC and the bell of the title sequence are dropped but its text stays,
    // while \033[2J goes as a whole, and so does \x01. That leaves "a]0;titlebc", 11 columns,
    // which with the prompt's 3 gives the 14 of the cursor move.
    scoped_history history{"a\033]0;title\007b\033[2Jc\x01"};
    edited r = edit("\x1b[A\r");
    // Only the display is filtered; the line handed back keeps every byte.
    EXPECT_EQ(r.line, "a\033]0;title\007b\033[2Jc\x01");
    EXPECT_EQ(r.screen, "\r\033[JP> a]0;titlebc\r\033[14C\r\n");
}

TEST(Editor, SearchPrompts) {
    scoped_history history{"ls -l"};
    // "ls" finds the only entry, the second Ctrl-R has nothing older to go to, and "z" makes the
    // search fail. The failed prompt goes on showing the last entry found.
    std::string s = edit("\x12ls\x12z\x07\r").screen;
    EXPECT_NE(s.find("(search)`': "), std::string::npos);
    EXPECT_NE(s.find("(search)`ls': ls -l"), std::string::npos);
    EXPECT_NE(s.find("(failed search)`lsz': ls -l"), std::string::npos);
}

// A completion function that offers a fixed list for the word before the
// cursor.
std::vector<std::string> offered;

// Keeps the contract of the completion hook: start receives the index where the word begins, and
// the result is the candidate list, still null if nothing is offered. For "x a" with the cursor at
// 3, the walk back stops at 2.
char **fixed_candidates(const char *line, int cursor, int *start) {
    int s = cursor;
    while (s > 0 && line[s - 1] != ' ')
        s--;
    *start = s;
    char **list = nullptr;
    int n = 0;
    for (const auto &c : offered)
        add_candidate(&list, &n, c.c_str());
    return list;
}

// Both the hook and the offered words are global, so TearDown resets them; otherwise a Tab in a
// later test would still be answered from here.
class Completion : public testing::Test {
  protected:
    void SetUp() override { sh.complete_hook = fixed_candidates; }
    void TearDown() override {
        sh.complete_hook = nullptr;
        offered.clear();
    }
};

TEST_F(Completion, SingleCandidateGetsSpace) {
    offered = {"echo"};
    EXPECT_EQ(edit("ec\t\r").line, "echo ");
}

// The slash ends the candidate without a space, so the x typed next carries on the same path.
TEST_F(Completion, DirectoryGetsNoSpace) {
    offered = {"bin/"};
    EXPECT_EQ(edit("ls b\tx\r").line, "ls bin/x");
}

TEST_F(Completion, CommonPrefixThenBellThenList) {
    offered = {"abc1", "abc2"};
    // The first Tab can lengthen "a" to the common "abc", so it does not ring. In the second edit
    // the word is already the whole common prefix: one Tab rings, and the next one lists.
    edited r = edit("x a\t\r");
    EXPECT_EQ(r.line, "x abc");
    EXPECT_EQ(r.screen.find('\a'), std::string::npos);
    r = edit("x abc\t\t\r");
    EXPECT_EQ(r.line, "x abc");
    size_t bell = r.screen.find('\a');
    size_t list = r.screen.find("\r\nabc1  abc2\r\n");
    EXPECT_NE(bell, std::string::npos);
    EXPECT_NE(list, std::string::npos);
    EXPECT_LT(bell, list);
}

TEST_F(Completion, ListShowsLastComponentInColumns) {
    // "dir/three" has 9 characters and a gap of 2 follows, so columns are 11 wide: "one" gets 8
    // blanks and "two/" gets 7, though only the last components are shown. The last name in the
    // row is not padded.
    offered = {"dir/one", "dir/two/", "dir/three"};
    edited r = edit("ls dir/\t\t\r");
    // The widest full text, "dir/three", sets the column width.
    std::string row = "one" + std::string(8, ' ') + "two/" + std::string(7, ' ') + "three\r\n";
    EXPECT_NE(r.screen.find("\r\n" + row), std::string::npos) << r.screen;
}

TEST_F(Completion, AtMostTwoHundredListed) {
    // The names run from c1000 to c1249, so the 200th is c1199. Their common prefix is the typed
    // "c1", hence the first Tab adds nothing and the second lists.
    for (int i = 0; i < 250; i++)
        offered.push_back("c" + std::to_string(1000 + i));
    std::string s = edit("c1\t\t\r").screen;
    EXPECT_NE(s.find("c1199"), std::string::npos);
    EXPECT_EQ(s.find("c1200"), std::string::npos);
    // Eleven columns of 7 on 80: the 200th name is padded before the mark.
    EXPECT_NE(s.find("c1199  ...\r\n"), std::string::npos);
}

TEST_F(Completion, PrefixStopsAtCharacterBoundary) {
    // The two names share "a" and the lead byte 0xc3. Stopping after that byte would leave half a
    // character in the line, so the prefix is cut back to "a".
    offered = {"a\xc3\xa9", "a\xc3\xa8"};
    EXPECT_EQ(edit("\t\r").line, "a");
}

TEST_F(Completion, NothingToCompleteRings) {
    edited r = edit("zz\t\r");
    EXPECT_EQ(r.line, "zz");
    EXPECT_NE(r.screen.find('\a'), std::string::npos);
    // Having no completion function at all rings just as an empty list does.
    sh.complete_hook = nullptr;
    r = edit("zz\t\r");
    EXPECT_NE(r.screen.find('\a'), std::string::npos);
}

struct extent_case {
    const char *name;
    std::string text;
    int width;
    int row, col;
};

void PrintTo(const extent_case &c, std::ostream *os) {
    *os << c.name;
}

class Extent : public testing::TestWithParam<extent_case> {};

TEST_P(Extent, Measures) {
    const extent_case &c = GetParam();
    // The measuring starts from a given position, here the origin. The result is where the cursor
    // ends up, with rows counted from 0.
    screen_pos p = text_extent(c.text.data(), c.text.size(), {0, 0}, c.width);
    EXPECT_EQ(p.row, c.row);
    EXPECT_EQ(p.col, c.col);
}

std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

// A row filled to the last column leaves the column equal to the width instead of moving on: 2000
// characters at 40 columns end at row 49, column 40. In WideWraps one column is left after 79
// letters, so the two-column character moves to row 1 and ends at column 2. A title with no end
// takes no room up to the end of the text, and a cut lead byte counts as one column.
INSTANTIATE_TEST_SUITE_P(
    Editor, Extent,
    testing::Values(extent_case{"Plain", "P> ", 80, 0, 3},
                    extent_case{"ColourSequences", "\033[1;32mP\033[0m> ", 80, 0, 3},
                    extent_case{"TitleEndedByBell", "\033]0;user@host: ~\aP> ", 80, 0, 3},
                    extent_case{"TitleEndedByST", "\033]2;a title\033\\P> ", 80, 0, 3},
                    extent_case{"TitleCutShort", "P> \033]0;no end", 80, 0, 3},
                    extent_case{"ExactlyFull", repeat("\xe4\xb8\xad", 40), 80, 0, 80},
                    extent_case{"WideWraps", repeat("a", 79) + "\xe4\xb8\xad", 80, 1, 2},
                    extent_case{"LongLine", repeat("x", 2000), 40, 49, 40},
                    extent_case{"Combining", "e\xcc\x81", 80, 0, 1},
                    extent_case{"CutSequence",
                                "\xe4"
                                "a",
                                80, 0, 2},
                    extent_case{"Emoji", "\xf0\x9f\x98\x80", 80, 0, 2},
                    extent_case{"Hangul", "\xea\xb0\x80", 80, 0, 2},
                    extent_case{"IdeographicHalfSpace", "\xe3\x80\xbf", 80, 0, 1}));

// The argument is a code point, not a byte: 0xe9 is one column wide although it takes two bytes in
// UTF-8. Control characters count as 0 because they are not shown.
TEST(Editor, CharWidth) {
    EXPECT_EQ(char_width('a'), 1);
    EXPECT_EQ(char_width(0x1b), 0);
    EXPECT_EQ(char_width(0x9b), 0);
    EXPECT_EQ(char_width(0x200b), 0);
    EXPECT_EQ(char_width(0xe31), 0);
    EXPECT_EQ(char_width(0x1100), 2);
    EXPECT_EQ(char_width(0xff01), 2);
    EXPECT_EQ(char_width(0x20000), 2);
    EXPECT_EQ(char_width(0xe9), 1);
}

// --- completion candidates ---

std::vector<std::string> candidates(const std::string &line, int *start = nullptr) {
    int s = -1;
    // The cursor is put at the end of the line, so the last word is the one completed.
    char **list = complete_word(line.c_str(), static_cast<int>(line.size()), &s);
    if (start)
        *start = s;
    std::vector<std::string> r;
    // The list ends with a null pointer, and the list itself may be null when nothing matches.
    for (char **p = list; p && *p; p++)
        r.emplace_back(*p);
    free_candidates(list);
    return r;
}

using names = std::vector<std::string>;

class CompleteWord : public testing::Test {
  protected:
    void SetUp() override {
        // The returned string is allocated, and TearDown frees it after changing back.
        old_cwd = get_current_dir_name();
        // Relative words are looked up in the current directory, so the tests must run inside
        // their own one to know exactly which names exist.
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        ts::write_file(dir.file("a b"), "");
        ts::write_file(dir.file("alpha"), "");
        ts::write_file(dir.file(".hidden"), "");
        mkdir(dir.file("bin").c_str(), 0755);
        mkdir(dir.file("cdir").c_str(), 0755);
        ts::write_file(dir.file("bin/tool"), "");
        symlink("cdir", dir.file("link").c_str());
        mkdir(dir.file("home").c_str(), 0755);
        mkdir(dir.file("home/Documents").c_str(), 0755);
        mkdir(dir.file("path").c_str(), 0755);
        ts::write_file(dir.file("path/zzprog"), "", 0755);
        ts::write_file(dir.file("path/.zzhidden"), "", 0755);
        // Tilde words look in this home, and with PATH holding a single directory the programs
        // offered do not depend on the machine.
        set_var("HOME", dir.file("home").c_str(), 1);
        set_var("PATH", dir.file("path").c_str(), 1);
    }
    void TearDown() override {
        // The directory is left here because the dir member is destroyed only after TearDown.
        EXPECT_EQ(chdir(old_cwd), 0);
        free(old_cwd);
        // CommandNames fills these global lists; left alone, its names would turn up in later
        // completions.
        nv_clear(&alias_list);
        nv_clear(&func_list);
    }
    ts::TempDir dir;
    char *old_cwd = nullptr;
};

TEST_F(CompleteWord, FileNames) {
    int start = 0;
    // Candidates come in the form to be typed, with the blank escaped, and replace the line from
    // start on, here from index 3.
    EXPECT_EQ(candidates("ls a", &start), (names{"a\\ b", "alpha"}));
    EXPECT_EQ(start, 3);
    EXPECT_EQ(candidates("ls al"), (names{"alpha"}));
    EXPECT_EQ(candidates("ls "),
              (names{"a\\ b", "alpha", "bin/", "cdir/", "home/", "link/", "path/"}));
    EXPECT_EQ(candidates("ls .h"), (names{".hidden"}));
    // Hidden names are offered only once the word begins with a dot, and "." and ".." not even
    // then.
    EXPECT_EQ(candidates("ls ."), (names{".hidden"}));
    // The escaped blank belongs to the word, so start is still 3 and not the end of the line.
    EXPECT_EQ(candidates("ls a\\ ", &start), (names{"a\\ b"}));
    EXPECT_EQ(start, 3);
    EXPECT_EQ(candidates("ls bin/"), (names{"bin/tool"}));
    EXPECT_EQ(candidates("cat <a"), (names{"a\\ b", "alpha"}));
    // The lookup uses HOME, but the candidate keeps the tilde as typed.
    EXPECT_EQ(candidates("ls ~/Do"), (names{"~/Documents/"}));
    EXPECT_EQ(candidates("ls zz"), (names{}));
    EXPECT_EQ(candidates("ls nodir/x"), (names{}));
}

// A name with a newline in it stays one word of the command: the newline
// is quoted, and a program of such a name is not offered.
TEST_F(CompleteWord, NewlineInNameIsQuoted) {
    ts::write_file(dir.file("nl\nreboot"), "");
    ts::write_file(dir.file("path/zznl\nreboot"), "", 0755);
    // Quotes are needed here because a shell removes a backslash followed by a newline, which
    // would join the two halves of the name.
    EXPECT_EQ(candidates("ls nl"), (names{"nl'\n'reboot"}));
    EXPECT_EQ(candidates("zz"), (names{"zzprog"}));
}

TEST_F(CompleteWord, CdOffersDirectoriesOnly) {
    // "link/" is among them because the link points to a directory.
    EXPECT_EQ(candidates("cd "), (names{"bin/", "cdir/", "home/", "link/", "path/"}));
    // What counts is the command the cursor is in, after the semicolon, not the first word of the
    // line.
    EXPECT_EQ(candidates("echo x; cd c"), (names{"cdir/"}));
    // An absolute path looks at the machine's real root, where /usr is expected to be the only
    // directory beginning with u.
    EXPECT_EQ(candidates("cd /u"), (names{"/usr/"}));
}

TEST_F(CompleteWord, CommandNames) {
    int start = 0;
    EXPECT_EQ(candidates("ec"), (names{"echo"}));
    EXPECT_EQ(candidates("zz"), (names{"zzprog"}));
    EXPECT_EQ(candidates("echo x | zz", &start), (names{"zzprog"}));
    EXPECT_EQ(start, 9);
    EXPECT_EQ(candidates("(zz"), (names{"zzprog"}));
    // A command word with a slash is completed as a path, without searching PATH.
    EXPECT_EQ(candidates("./a"), (names{"./a\\ b", "./alpha"}));
    // This alias has the name of a builtin, and "echo" must still be offered once only.
    nv_set(&alias_list, "echo", "printf");
    nv_set(&alias_list, "ecalias", "x");
    nv_set(&func_list, "ecfunc", "{ :; }");
    EXPECT_EQ(candidates("ec"), (names{"ecalias", "ecfunc", "echo"}));
    // An empty word offers the shell's own names only.
    names all = candidates("");
    EXPECT_EQ(std::count(all.begin(), all.end(), "echo"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "ecfunc"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "zzprog"), 0);
}

// --- history ---

class History : public testing::Test {
  protected:
    scoped_history empty;
    std::vector<std::string> entries() {
        std::vector<std::string> r;
        for (int i = 0; i < history_count(); i++)
            r.emplace_back(history_entry(i));
        return r;
    }
    ts::TempDir dir;
};

TEST_F(History, RecordingRules) {
    // " ls" is skipped for its leading blank, the second "ls" in a row as a repeat, and the empty
    // text altogether. The "ls" after "pwd" is kept, since only the entry just before counts as a
    // repeat. The command of several lines stays in the list but is not written to the file.
    std::string file = dir.file("hist");
    history_load(file.c_str());
    for (const char *t : {" ls", "ls", "ls", "pwd", "ls", "", "if true\nthen :\nfi"})
        history_add(t);
    EXPECT_EQ(entries(), (names{"ls", "pwd", "ls", "if true\nthen :\nfi"}));
    EXPECT_EQ(ts::read_file(file), "ls\npwd\nls\n");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(history_entry(-1), nullptr);
    // The list has four entries, so 4 is the first index past the end.
    EXPECT_EQ(history_entry(4), nullptr);
}

TEST_F(History, KeepsTheNewestThousand) {
    // The bound is inclusive, so one entry more than the limit is pushed and the oldest, "cmd 0",
    // drops out.
    for (int i = 0; i <= history_max; i++)
        history_push(("cmd " + std::to_string(i)).c_str());
    ASSERT_EQ(history_count(), history_max);
    EXPECT_STREQ(history_entry(0), "cmd 1");
    EXPECT_STREQ(history_entry(history_max - 1), "cmd 1000");
}

TEST_F(History, LongFileShrinksOnLoad) {
    std::string file = dir.file("hist");
    std::string text;
    // The blank lines between the commands give no entries. Of c0 to c2000 the newest thousand
    // begin at c1001, and the file is rewritten to hold just these.
    for (int i = 0; i < 2001; i++)
        text += "c" + std::to_string(i) + "\n\n";
    ts::write_file(file, text);
    history_load(file.c_str());
    EXPECT_EQ(history_count(), history_max);
    EXPECT_STREQ(history_entry(0), "c1001");
    std::string kept;
    for (int i = 1001; i < 2001; i++)
        kept += "c" + std::to_string(i) + "\n";
    EXPECT_EQ(ts::read_file(file), kept);

    // 2000 lines are left as they are.
    history_clear();
    text.clear();
    for (int i = 0; i < 2000; i++)
        text += "d" + std::to_string(i) + "\n";
    ts::write_file(file, text);
    history_load(file.c_str());
    EXPECT_EQ(ts::read_file(file), text);
}

TEST_F(History, DamagedFile) {
    std::string file = dir.file("hist");
    std::string huge(1 << 20, 'x');
    // The s suffix keeps the NUL inside the literal; without it the text would end after "a".
    ts::write_file(file, "a\0b\n\xff\xfe\x1b[2J\n"s + huge + "\nlast without newline");
    history_load(file.c_str());
    // The NUL is read as a blank, other odd bytes stay as they are, a line of a megabyte is not
    // cut, and the last line counts without its newline.
    EXPECT_EQ(entries(), (names{"a b", "\xff\xfe\x1b[2J", huge, "last without newline"}));
}

TEST_F(History, MissingFileIsCreatedByFirstCommand) {
    std::string file = dir.file("new");
    // Loading a missing file leaves the list empty but still sets where history_add will write.
    history_load(file.c_str());
    EXPECT_EQ(history_count(), 0);
    history_add("echo hi");
    EXPECT_EQ(ts::read_file(file), "echo hi\n");
}

} // namespace
