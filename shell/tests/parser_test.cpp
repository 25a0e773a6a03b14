// Lexer and parser: the trees built for representative inputs, the
// completeness results and the syntax errors.
#include "parser.h"
#include "vars.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The table is indexed by the redirection constants, so its order must follow their values, with
// REDIR_ALL_APPEND as the last entry. Any other value gives "?", which no expected tree contains.
const char *op_text(int op) {
    static const char *const ops[] = {"<", ">", ">>", "<>", "<&", ">&", "<<", "&>", "&>>"};
    return op >= 0 && op <= REDIR_ALL_APPEND ? ops[op] : "?";
}

std::string dump(const node *n);

// The descriptor is printed even when the input left it out, so defaults show: `>x` gives {1>x}
// and `<y` gives {0<y}. For a here-document the word is its body, not the delimiter. Each entry
// brings its own leading space, so an empty list adds nothing.
std::string dump_redirs(const redir *r) {
    std::string s;
    for (; r; r = r->next) {
        s += " {" + std::to_string(r->fd) + op_text(r->op) + r->word;
        if (r->quoted)
            s += " quoted";
        if (r->strip_tabs)
            s += " strip";
        s += "}";
    }
    return s;
}

// Words keep the quotes they were written with, which is how `1 "2 3"` still reads as two words
// after joining with spaces.
std::string dump_words(const word_list &w) {
    std::string s;
    for (int i = 0; i < w.count; i++)
        s += (i ? " " : "") + std::string(w.items[i]);
    return s;
}

// A null node prints as "-": empty input, a missing else part or a case branch without commands.
// Redirections are shown only for simple and compound commands.
std::string dump(const node *n) {
    if (!n)
        return "-";
    std::string r = dump_redirs(n->redirs);
    switch (n->kind) {
    case N_SIMPLE:
        return "[" + dump_words(n->words) + r + "]";
    case N_PIPELINE: {
        std::string s = "(pipe";
        for (int i = 0; i < n->cmds.count; i++)
            s += " " + dump(n->cmds.items[i]);
        return s + ")";
    }
    case N_AND:
        return "(and " + dump(n->left) + " " + dump(n->right) + ")";
    case N_OR:
        return "(or " + dump(n->left) + " " + dump(n->right) + ")";
    case N_SEQ:
        return "(seq " + dump(n->left) + " " + dump(n->right) + ")";
    case N_BACKGROUND:
        return "(bg " + dump(n->left) + ")";
    case N_NOT:
        return "(not " + dump(n->left) + ")";
    case N_SUBSHELL:
        return "(sub " + dump(n->left) + r + ")";
    case N_GROUP:
        return "(group " + dump(n->left) + r + ")";
    case N_IF:
        // An elif appears as another if in the else position, so `if a; then b; elif c; then d;
        // else e; fi` gives (if [a] [b] (if [c] [d] [e])).
        return "(if " + dump(n->left) + " " + dump(n->right) + " " + dump(n->else_part) + r + ")";
    case N_WHILE:
        return "(while " + dump(n->left) + " " + dump(n->right) + r + ")";
    case N_UNTIL:
        return "(until " + dump(n->left) + " " + dump(n->right) + r + ")";
    case N_FOR:
        // The in[...] part depends on has_in, not on the word count, which keeps `for i` apart
        // from a loop over an empty list.
        return std::string("(for ") + n->name +
               (n->has_in ? " in[" + dump_words(n->words) + "]" : "") + " " + dump(n->left) + r +
               ")";
    case N_CASE: {
        std::string s = std::string("(case ") + n->name;
        for (const case_item *it = n->items; it; it = it->next)
            s += " (" + dump_words(it->patterns) + ": " + dump(it->body) + ")";
        return s + r + ")";
    }
    case N_FUNCDEF:
        // A function holds the source text of its body, so the text is compared here and not a
        // tree.
        return std::string("(func ") + n->name + " '" + n->body_text + "')";
    }
    return "?";
}

// The result is 0 for a complete command, 1 when more input is needed and 2 for a syntax error.
struct parsed {
    int result;
    std::string tree;
    size_t pos;
};

parsed parse(const char *text) {
    temp_pos mark = temp_mark();
    size_t pos = 0;
    node *tree = nullptr;
    int r = parse_complete_command(text, &pos, &tree);
    // The tree must be turned into a string before temp_release gives back the storage taken since
    // the mark.
    parsed p{r, dump(tree), pos};
    temp_release(mark);
    return p;
}

struct tree_case {
    const char *text;
    const char *tree;
};

// Shown in test names: the input with line breaks and tabs made visible.
std::string visible(const char *text) {
    std::string s;
    for (const char *p = text; *p; p++)
        s += *p == '\n' ? std::string("\\n") : *p == '\t' ? std::string("\\t") : std::string(1, *p);
    return s;
}

// GoogleTest finds this overload by argument type and uses it to show the parameter; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const tree_case &c, std::ostream *os) {
    *os << visible(c.text);
}

class ParserTree : public testing::TestWithParam<tree_case> {};

TEST_P(ParserTree, Builds) {
    const tree_case &c = GetParam();
    parsed p = parse(c.text);
    EXPECT_EQ(p.result, 0) << c.text;
    EXPECT_EQ(p.tree, c.tree) << c.text;
}

// Some rows fix rules that are easy to break. Digits directly before an operator are the
// descriptor, but `x2>err` has the word x2. `&&` and `||` bind equally and group from the left,
// and `&` applies only to b in `a; b & c`. Two negations cancel out. Here-document bodies are read
// in the order of their operators.
INSTANTIATE_TEST_SUITE_P(
    Trees, ParserTree,
    testing::Values(
        tree_case{"echo a # b", "[echo a]"}, tree_case{"echo a#b", "[echo a#b]"},
        tree_case{"2>err cmd", "[cmd {2>err}]"}, tree_case{"x2>err", "[x2 {1>err}]"},
        tree_case{"a; b & c", "(seq (seq [a] (bg [b])) [c])"},
        tree_case{"a && b || c", "(or (and [a] [b]) [c])"}, tree_case{"! ! false", "[false]"},
        tree_case{"! a | b", "(not (pipe [a] [b]))"}, tree_case{"a |\n b", "(pipe [a] [b])"},
        tree_case{"echo }", "[echo }]"}, tree_case{"{ echo hi; }", "(group [echo hi])"},
        tree_case{"(a; b) >out", "(sub (seq [a] [b]) {1>out})"},
        tree_case{"if a; then b; elif c; then d; else e; fi", "(if [a] [b] (if [c] [d] [e]))"},
        tree_case{"while a; do b; done", "(while [a] [b])"},
        tree_case{"until a\ndo b\ndone", "(until [a] [b])"},
        tree_case{"for i in 1 \"2 3\"; do echo $i; done", "(for i in[1 \"2 3\"] [echo $i])"},
        tree_case{"for i; do b; done", "(for i [b])"},
        tree_case{"case $x in a|b) one;; (c) two;; *) ;; esac",
                  "(case $x (a b: [one]) (c: [two]) (*: -))"},
        tree_case{"f() { echo x; }", "(func f '{ echo x; }')"},
        tree_case{"f() echo x", "(func f 'echo x')"},
        tree_case{"echo \"a b\" 'c d' $(x y) ${v:-w z} `q r`",
                  "[echo \"a b\" 'c d' $(x y) ${v:-w z} `q r`]"},
        tree_case{"echo a\\\nb", "[echo ab]"},
        tree_case{"a >x <y >>z <>w 3<&0 4>&- &>all &>>both >|clob",
                  "[a {1>x} {0<y} {1>>z} {0<>w} {3<&0} {4>&-} {1&>all} {1&>>both} {1>clob}]"},
        tree_case{"cat <<-'EOF'\n\tbody\n\tEOF\n", "[cat {0<<body\n quoted strip}]"},
        tree_case{"cat <<E\"O\"F\n$x\nEOF", "[cat {0<<$x\n quoted}]"},
        tree_case{"cat <<A <<B\n1\nA\n2\nB\n", "[cat {0<<1\n} {0<<2\n}]"}, tree_case{"", "-"},
        tree_case{"# only a comment", "-"}));

struct status_case {
    const char *text;
    int result;
};

void PrintTo(const status_case &c, std::ostream *os) {
    *os << visible(c.text);
}

class ParserStatus : public testing::TestWithParam<status_case> {};

TEST_P(ParserStatus, Result) {
    const status_case &c = GetParam();
    EXPECT_EQ(parse(c.text).result, c.result) << c.text;
}

// Result 1 means that further text could still complete the command: in `{ echo hi }` the brace is
// only an argument of echo, so the group stays open. An error wins over an open construct, as in
// `f(x) {`.
INSTANTIATE_TEST_SUITE_P(
    Completeness, ParserStatus,
    testing::Values(status_case{"echo \"abc", 1}, status_case{"echo 'abc", 1},
                    status_case{"echo $(a", 1}, status_case{"echo ${a", 1},
                    status_case{"echo a\\", 1}, status_case{"a |", 1}, status_case{"a &&", 1},
                    status_case{"a ||", 1}, status_case{"if true; then", 1},
                    status_case{"{ echo hi }", 1}, status_case{"cat <<EOF", 1},
                    status_case{"cat <<EOF\nbody", 1}, status_case{"cat <<EOF\nbody\nEOF", 0},
                    status_case{"echo `a", 1}, status_case{"while a; do", 1},
                    status_case{"case x in", 1}, status_case{"echo a ;; b", 2},
                    status_case{"fi", 2}, status_case{"for > x", 2}, status_case{")", 2},
                    status_case{"echo a (", 2}, status_case{"if then", 1},
                    status_case{"case x in a) b; c) d;; esac", 2}, status_case{"f() {", 1},
                    status_case{"f(x) {", 2}, status_case{"for 1x in a; do :; done", 2}));

TEST(Parser, PositionStopsAfterTheFirstCompleteCommand) {
    parsed p = parse("echo a\necho b\n");
    EXPECT_EQ(p.tree, "[echo a]");
    // Six characters and the newline are consumed, so the next call would start at `echo b`.
    EXPECT_EQ(p.pos, 7u);
}

TEST(Parser, HereDocumentBodyIsConsumedWithItsCommand) {
    parsed p = parse("cat <<EOF\nx\nEOF\necho next\n");
    EXPECT_EQ(p.tree, "[cat {0<<x\n}]");
    // The 16 characters are 10 for the first line, 2 for the body and 4 for the delimiter line,
    // each with its newline.
    EXPECT_EQ(p.pos, 16u);
}

// Deep nesting is refused with an error, not followed down the stack.
TEST(Parser, NestingLimit) {
    std::string deep(100000, '(');
    // Unclosed parentheses alone would give 1, so 2 shows that the limit was reached before the
    // input ended.
    EXPECT_EQ(parse(deep.c_str()).result, 2);
    std::string quotes;
    for (int i = 0; i < 100000; i++)
        quotes += "\"$(";
    EXPECT_EQ(parse(("echo " + quotes).c_str()).result, 2);
    // This chain is valid and looks flat, but each elif nests one level deeper in the tree, so it
    // must count towards the limit too.
    std::string elifs = "if a; then b";
    for (int i = 0; i < 100000; i++)
        elifs += "; elif a; then b";
    EXPECT_EQ(parse((elifs + "; fi").c_str()).result, 2);
}

TEST(Parser, AliasLevels) {
    nv_set(&alias_list, "ll", "ls -l");
    nv_set(&alias_list, "ls", "ls -F");
    nv_set(&alias_list, "self", "self");
    nv_set(&alias_list, "sub", "(echo in)");
    nv_set(&alias_list, "cond", "if true");
    nv_set(&alias_list, "a1", "a2 x");
    nv_set(&alias_list, "a2", "a1 y");
    // The first word is expanded again after each replacement: ll becomes `ls -l`, then ls becomes
    // `ls -F`.
    EXPECT_EQ(parse("ll /").tree, "[ls -F -l /]");
    EXPECT_EQ(parse("self z").tree, "[self z]");
    EXPECT_EQ(parse("sub").tree, "(sub [echo in])");
    // An alias that leaves a construct open is an error here, not a request for more input.
    EXPECT_EQ(parse("cond").result, 2);
    // a1 becomes `a2 x`, then `a1 y x`; a1 is already being expanded, so it stays as it is.
    EXPECT_EQ(parse("a1").tree, "[a1 y x]");
    EXPECT_EQ(parse("echo ll").tree, "[echo ll]");
    nv_set(&alias_list, "fn", "f() { :; }");
    EXPECT_EQ(parse("fn").result, 2);
    // The alias store is global, so it is emptied to keep these names out of other tests.
    nv_clear(&alias_list);
}

TEST(Parser, RenderCommand) {
    temp_pos mark = temp_mark();
    size_t pos = 0;
    node *tree = nullptr;
    // Rendering needs a complete tree, so a failed parse ends the test here.
    ASSERT_EQ(parse_complete_command("sleep 1 | cat && (a; b) || if x; then y; fi &", &pos, &tree),
              0);
    strbuf sb{};
    render_command(tree, &sb);
    // The if command is shortened to its first word and dots, and the final `&` is left out.
    EXPECT_STREQ(sb.data, "sleep 1 | cat && ( a; b ) || if ...");
    strbuf_free(&sb);
    temp_release(mark);
}

} // namespace
