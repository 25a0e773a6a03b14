// kavrin-sh run as users and scripts run it: each case is given as a -c
// string, as a script file and on standard input, and must give the same
// standard output, standard error and status every way.
#include "eventually.h"
#include "sh_path.h"

#include <testsupport.h>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

// Each way of running is one bit, so a case can take several: by_c | by_file is 3, and 3 &
// by_stdin is 0, which leaves standard input out. A new way needs its own bit, a wider all_modes,
// an entry in the loop of the Shell test and a branch in run_mode, whose last branch takes every
// value that is not by_c or by_file.
enum mode_mask : unsigned {
    by_c = 1,
    by_file = 2,
    by_stdin = 4,
    all_modes = 7,
};

// An aggregate filled by position, so the order of the fields is part of every table below: moving
// one changes the meaning of the rows. The fields after out have defaults; a row of three values
// expects nothing on standard error, status 0 and the same result in all modes.
struct sh_case {
    // Ends up in the test's name through case_name, so it must be unique within its group and made
    // of letters, digits and underscores, which is what GoogleTest accepts. The pointer is not
    // owned; the rows give string literals, which live as long as the program.
    const char *name;
    std::string script;
    std::string out;
    std::string err = "";
    int status = 0;
    // Narrowed where the way of running changes the answer. `$0` is a fixed word only with -c, for
    // example, and a `read` in the script finds the script's next line only when the script itself
    // is standard input.
    unsigned modes = all_modes;
    std::vector<std::string> args = {}; // positional parameters (not on standard input)
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of sh_case. Without it the parameter would be printed as raw bytes.
void PrintTo(const sh_case &c, std::ostream *os) {
    *os << c.name;
}

// Builds the command line for a single mode and runs the shell with dir as working directory. For
// by_stdin, args must be empty: the shell would take the first of them as the name of a script
// file. The Shell test skips that combination before calling.
ts::RunResult run_mode(const sh_case &c, unsigned mode, const ts::TempDir &dir,
                       const ts::TempDir &script_dir) {
    ts::RunOptions opts;
    opts.cwd = dir.path();
    if (mode == by_c) {
        // The operand after the -c string becomes `$0`, so this fixed word keeps the case's own
        // arguments at `$1` and up. With args {"a"}, `echo $0 $1` prints "name a", as the case
        // dollar_zero_of_c expects; without the word, "a" would become `$0`.
        opts.args = {sh_path(), "-c", c.script, "name"};
    } else if (mode == by_file) {
        // Kept out of the working directory, where cases create files.
        std::string file = script_dir.file("script.sh");
        ts::write_file(file, c.script);
        opts.args = {sh_path(), file};
    } else {
        // With no operand the shell takes its commands from standard input. A command in the
        // script that reads standard input therefore shares it with the shell and consumes lines
        // of the script, which does not happen in the other two modes.
        opts.args = {sh_path()};
        opts.stdin_data = c.script;
    }
    // Comes after the -c word or the script's path, so the arguments land at `$1`, `$2` and so on
    // in both modes.
    for (const auto &a : c.args)
        opts.args.push_back(a);
    return ts::run(opts);
}

// Holds no state of its own; the class exists so that each SHELL_CASES group can attach its rows
// to the one test body below.
class Shell : public testing::TestWithParam<sh_case> {};

// One test runs its case in up to three modes in turn. The checks are EXPECT and not ASSERT, so a
// difference in one mode does not hide the results of the next ones.
TEST_P(Shell, Runs) {
    const sh_case &c = GetParam();
    for (unsigned mode : {by_c, by_file, by_stdin}) {
        // Leaves out the modes the case does not ask for, and standard input whenever there are
        // arguments. A case with args and the default mask 7 therefore runs twice, as a -c string
        // and as a file, without having to narrow its mask.
        if (!(c.modes & mode) || (mode == by_stdin && !c.args.empty()))
            continue;
        // Adds the way of running to each failure message below; the expected values are the same
        // in every pass, so the message would otherwise not tell which one differed.
        SCOPED_TRACE(mode == by_c ? "-c" : mode == by_file ? "script file" : "standard input");
        // Declared inside the loop so that every pass starts in new directories. Cases leave files
        // behind: `mkdir d` from the -c pass would make the same command fail in the script file
        // pass, and `echo *` would list what the pass before had created.
        ts::TempDir dir, script_dir;
        ts::RunResult r = run_mode(c, mode, dir, script_dir);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        // A run that was cut off for taking too long is reported as such, not just as missing
        // output. This matters for the recursion and unfinished-input cases, where a mistake in
        // the shell can show as a hang.
        EXPECT_FALSE(r.timed_out);
    }
}

// Gives test names such as Lists/Shell.Runs/sequence in place of a running number, so a filter for
// one case stays valid when rows are added before it.
std::string case_name(const testing::TestParamInfo<sh_case> &info) {
    return info.param.name;
}

// Variadic because the preprocessor does not treat braces as grouping: every comma inside a
// sh_case{...} starts a new macro argument, and __VA_ARGS__ puts them together again. The group
// becomes the prefix of the test names and may be used once for this suite.
#define SHELL_CASES(group, ...)                                                                    \
    INSTANTIATE_TEST_SUITE_P(group, Shell, testing::Values(__VA_ARGS__), case_name)

// `&&` and `||` have equal rank and group from the left: `true && false || true && echo last` goes
// to status 1, then 0, then prints. A pipeline has the status of its last command, so `false |
// true` gives 0. In background_sets_bang the closing `:` makes the exit status 0 whatever `wait`
// returns.
SHELL_CASES(Lists, sh_case{"sequence", "echo a; echo b\necho c", "a\nb\nc\n"},
            sh_case{"and_or",
                    "false && echo no; true && echo yes; false || echo or; true || echo no",
                    "yes\nor\n"},
            sh_case{"long_and_or_chain", "true && false || true && echo last", "last\n"},
            sh_case{"negation", "! true; echo $?; ! ! false; echo $?", "1\n1\n"},
            sh_case{"pipeline_status", "false | true; echo $?; true | false; echo $?", "0\n1\n"},
            sh_case{"pipeline_three", "printf 'b\\na\\nc\\n' | sort | head -n 2", "a\nb\n"},
            sh_case{"subshell_isolation", "x=1; (x=2; echo $x); echo $x", "2\n1\n"},
            sh_case{"group_shares_state", "x=1; { x=2; }; echo $x", "2\n"},
            sh_case{"background_sets_bang",
                    "true & [ -n \"$!\" ] && echo set; wait 2>/dev/null; :", "set\n"},
            sh_case{"background_status_zero", "false & echo $?", "0\n"},
            sh_case{"many_commands_on_one_line",
                    [] {
                        // Builds `x=0; x=1; ... x=9999; echo $x` as a single line of 10000
                        // assignments before the echo. The answer 9999 needs all of them parsed
                        // and run in order, so a limit on the commands in a line would show.
                        std::string s;
                        for (int i = 0; i < 10000; i++)
                            s += "x=" + std::to_string(i) + "; ";
                        return s + "echo $x";
                    }(),
                    "9999\n"},
            sh_case{"comment_and_hash_in_word", "echo a # b\necho a#b", "a\na#b\n"},
            sh_case{"brace_is_word", "echo }; echo {", "}\n{\n"});

// read learns once per input whether it may read ahead; every change of
// descriptor 0 (redirection, pipe, its undoing) is a new input.
SHELL_CASES(ReadSources,
            sh_case{"read_from_file_pipe_and_file",
                    "printf '1\\n2\\n' >f; read a <f; printf 'p\\nq\\n' | { read b; read c; echo "
                    "$b$c; }; read d <f; { read g; read h; } <f; exec 3<f; read e <&3; "
                    "printf 'x\\ny\\n' | while read i; do printf %s $i; done; echo $a$d$g$h$e",
                    "pq\nxy11121\n"},
            sh_case{"read_after_exec_redirection",
                    "printf 'a\\nb\\n' >f; printf 'c\\n' >g; exec 4<&0 0<f; read x; exec 0<g; read "
                    "y; exec 0<f; read z; read w; exec 0<&4; echo $x$y$z$w",
                    "acab\n", "", 0, by_c | by_file});

// The stores list names newest first; replacing a value keeps a name's
// place, removing it and setting it again moves it to the front.
SHELL_CASES(StoreOrder,
            sh_case{"listing_order",
                    "alias b=2 a=1 c=3; alias; unalias a; alias d=4 b=5; alias; v1=1; v2=2; v3=3; "
                    "unset v2; v2=again; export v1; set | grep '^v[0-9]='; export -p | grep ' "
                    "v[0-9]='",
                    "alias c='3'\nalias a='1'\nalias b='2'\nalias d='4'\nalias c='3'\nalias "
                    "b='5'\nv2='again'\nv3='3'\nv1='1'\nexport v1='1'\n"});

// A function called again runs its kept parsed body, which goes whenever
// an alias or that function changes, even while the body is running.
SHELL_CASES(
    KeptBodies,
    sh_case{"alias_change_reaches_body",
            "alias say='echo one'\nf() { say; }\nf\nf\nalias say='echo two'\nf\nf\nunalias "
            "say\nalias say='echo three'\nf",
            "one\none\ntwo\ntwo\nthree\n"},
    sh_case{"redefined_while_running", "f() { echo a; f() { echo b; }; echo c; }; f; f; f",
            "a\nc\nb\nb\n"},
    sh_case{"removed_while_running",
            "f() { echo $1; [ $1 = 3 ] && unset -f f; }; f 1; f 2; f 3; command -v f || echo gone",
            "1\n2\n3\ngone\n"},
    sh_case{"recursion", "f() { if [ $1 -gt 0 ]; then echo $1; f $(($1-1)); fi; }; f 3; f 2",
            "3\n2\n1\n2\n1\n"},
    sh_case{"return_from_loop",
            "f() { for i in 1 2 3; do [ $i = 2 ] && return 5; echo $i; done; }; "
            "f; echo $?; f; echo $?",
            "1\n5\n1\n5\n"},
    sh_case{"heredoc_in_kept_body", "f() { cat <<E\nx$1\nE\n}\nf 1; f 2; f 3", "x1\nx2\nx3\n"},
    // The kept body is a copy of the parsed tree: every kind of command
    // and every part of one must come through it.
    sh_case{"every_construct_kept",
            "f() {\n"
            "    case $1 in a|b) echo ab ;; c) echo c ;; *) echo other ;; esac\n"
            "    if [ $1 = a ]; then echo is-a; elif [ $1 = b ]; then echo is-b; else echo no; fi\n"
            "    for w in x y; do printf %s $w; done; echo\n"
            "    set -- $1 q; for w; do printf %s $w; done; echo\n"
            "    i=0; while [ $i -lt 2 ]; do i=$((i + 1)); done\n"
            "    until [ $i -eq 0 ]; do i=$((i - 1)); done; echo $i\n"
            "    echo one | tr o O | cat\n"
            "    ! false && echo not || echo never\n"
            "    (echo sub; exit 3); echo $?\n"
            "    { echo grp; } >out.$1; cat out.$1 <out.$1\n"
            "    cat <<-E\n\ttab $1\n\tE\n"
            "    g() { echo g$1; }; g $1\n"
            "    true & wait\n"
            "}\n"
            "f a; f b; f c",
            "ab\nis-a\nxy\naq\n0\nOne\nnot\nsub\n3\ngrp\ntab a\nga\n"
            "ab\nis-b\nxy\nbq\n0\nOne\nnot\nsub\n3\ngrp\ntab b\ngb\n"
            "c\nno\nxy\ncq\n0\nOne\nnot\nsub\n3\ngrp\ntab c\ngc\n"},
    // A new text that fits where the first one was is stored there, a
    // longer one apart from it.
    sh_case{"text_replaced_shorter_then_longer",
            "f() { echo long body; }; f; f; f() { echo s; }; f; f\n"
            "f() { echo a longer body again; }; f; f\n"
            "alias a='echo one'\na\nalias a='echo 1'\na\nalias a='echo eleven'\na\nalias",
            "long body\nlong body\ns\ns\na longer body again\na longer body again\n"
            "one\n1\neleven\nalias a='echo eleven'\n"});

// Commands of many lines: on standard input they are checked line by line,
// and a line that cannot change the answer is not parsed again.
SHELL_CASES(ManyLines,
            sh_case{"heredoc_lines_like_delimiter",
                    "cat <<EOF\nEOF x\n EOF\nEOFX\n\tEOF\nEOF\necho after",
                    "EOF x\n EOF\nEOFX\n\tEOF\nafter\n"},
            sh_case{"heredoc_strip_tabs", "cat <<-END\n\ta\n\t\tEND\necho after", "a\nafter\n"},
            sh_case{"heredoc_quoted_delimiter", "cat <<'E O'\n$x\nE O\necho after", "$x\nafter\n"},
            sh_case{"two_heredocs", "cat <<A; cat <<B\n1\nA\n2\nB\necho after", "1\n2\nafter\n"},
            sh_case{"body_of_plain_lines",
                    "f() {\n x=1\n y=2 z=3\n if true\n then echo $x$y$z\n fi\n}\nf", "123\n"},
            sh_case{"reserved_word_after_plain_lines", "f() {\n x=1\n fi\n}\necho never", "",
                    "kavrin-sh: syntax error near `fi'\n", 2},
            sh_case{"plain_line_where_do_is_needed", "for i in a\nx=1\ndo echo $i; done", "",
                    "kavrin-sh: syntax error near `x=1'\n", 2},
            sh_case{"alias_inside_body", "alias e=echo\nf() {\n e hi\n}\nf", "hi\n"},
            sh_case{"case_item_lines", "case a in\na)\n x=1\n echo $x\n;;\nesac", "1\n"},
            sh_case{"pipe_at_line_end_in_body", "f() {\n echo a |\n tr a b\n}\nf", "b\n"},
            sh_case{"quote_across_lines_in_body", "f() {\n echo 'a\n b'\n}\nf", "a\n b\n"},
            sh_case{"heredoc_in_body", "f() {\n cat <<E\n x=1\nE\n y=2\n}\nf", " x=1\n"},
            // The alias ends the group, so read takes the next line of the input.
            sh_case{"long_alias_name_ends_the_group",
                    "alias " + std::string(70, 'a') + "='echo x; }'\n{\n" + std::string(70, 'a') +
                        "\nread v\ndata\necho \"got $v\"",
                    "x\ngot data\n", "", 0, by_stdin});

// A loop's condition counts as inside that loop, so `while break` leaves just the while. In
// continue_in_condition_runs_it_again, i=1 prints body1, i=2 goes back to the condition without
// running the body, i=3 prints body3, and i=4 breaks with status 0. A function call hides the
// caller's loops: `break` in f does not end the for loop that called it.
SHELL_CASES(
    Compound,
    sh_case{"if_elif_else",
            "for v in 1 2 3; do if [ $v = 1 ]; then echo one; elif [ $v = 2 ]; then echo two; "
            "else echo other; fi; done",
            "one\ntwo\nother\n"},
    sh_case{"if_false_without_else", "if false; then echo x; fi; echo $?", "0\n"},
    sh_case{"while_false_status", "while false; do :; done; echo $?", "0\n"},
    sh_case{"until_true_status", "until true; do :; done; echo $?", "0\n"},
    sh_case{"while_counts", "i=0; while [ $i -lt 3 ]; do echo $i; i=$((i+1)); done", "0\n1\n2\n"},
    sh_case{"loop_status_is_body", "for i in 1; do false; done; echo $?", "1\n"},
    sh_case{"for_without_in", "set -- x y; for a; do echo $a; done", "x\ny\n"},
    sh_case{"for_empty_list", "for a in; do echo no; done; echo $?", "0\n"},
    sh_case{"break_levels",
            "for i in 1 2; do for j in a b; do echo $i$j; break 2; done; done; echo end",
            "1a\nend\n"},
    sh_case{"continue_levels",
            "for i in 1 2; do for j in a b; do echo $i$j; continue 2; done; echo no; done",
            "1a\n2a\n"},
    sh_case{"break_in_condition_leaves_one_loop",
            "for i in 1 2; do while break; do :; done; echo after$i; done; echo out",
            "after1\nafter2\nout\n"},
    sh_case{"continue_in_condition_counts_levels",
            "for i in 1 2; do for j in a b; do until continue 2; do :; done; echo no; done; "
            "echo after$i; done; for i in 1 2; do while continue 2; do :; done; echo no; done; "
            "echo out",
            "after1\nafter2\nout\n"},
    sh_case{"continue_in_condition_runs_it_again",
            "i=0; while i=$((i+1)); [ $i -le 3 ] || break; [ $i != 2 ] || continue; do "
            "echo body$i; done; echo $?",
            "body1\nbody3\n0\n"},
    sh_case{"break_too_many", "for i in 1 2; do echo $i; break 5; done", "1\n"},
    sh_case{"break_outside_loop", "break; echo $?; continue; echo after", "0\nafter\n"},
    sh_case{"break_in_function_stays_inside",
            "f() { break; echo inside; }; for i in 1 2; do f; echo $i; done",
            "inside\n1\ninside\n2\n"},
    sh_case{"case_first_match", "case abc in a*) echo first;; *c) echo second;; esac", "first\n"},
    sh_case{"case_quoted_pattern", "x='*'; case abc in \"$x\") echo star;; *) echo any;; esac",
            "any\n"},
    sh_case{"case_alternatives", "case b in a|b) echo ab;; esac; case z in y) ;; esac; echo $?",
            "ab\n0\n"},
    sh_case{"case_empty_body", "case a in a) ;; esac; echo $?", "0\n"},
    sh_case{"redirected_group", "{ echo in; echo err >&2; } 2>&1 | tr a-z A-Z", "IN\nERR\n"});

// Endless recursion through functions, eval or dot has to end in a message and status 1, with the
// shell still running the `echo` after it. depth_counts_calls sets a floor for the limit: 500
// calls nested in each other must work. `! return 3` leaves the function with 3, since the return
// happens before the negation could apply.
SHELL_CASES(Functions,
            sh_case{"call_and_args", "f() { echo \"$#:$1:$2\"; }; f a 'b c'", "2:a:b c\n"},
            sh_case{"return_status", "f() { return 3; echo no; }; f; echo $?", "3\n"},
            sh_case{"return_in_loop_condition",
                    "f() { while return 3; do :; done; echo no; }; f; echo $?; "
                    "g() { for i in 1 2; do until return 4; do :; done; done; echo no; }; g; "
                    "echo $?; echo 'while return 9; do :; done; echo no' > r; . ./r; echo $?",
                    "3\n4\n9\n"},
            sh_case{"negated_return_keeps_status",
                    "f() { ! return 3; }; f; echo $?; g() { ! return; }; false; g; echo $?; "
                    "while :; do ! break; done; echo $?",
                    "3\n1\n0\n"},
            sh_case{"return_default_last", "f() { false; return; }; f; echo $?", "1\n"},
            sh_case{"positional_restored", "set -- out; f() { set -- in; echo $1; }; f; echo $1",
                    "in\nout\n"},
            sh_case{"simple_command_body", "f() echo body; f", "body\n"},
            sh_case{"body_is_reparsed_at_each_call",
                    "f() { g; }\ng() { echo one; }\nf\ng() { echo two; }\nf", "one\ntwo\n"},
            sh_case{"redefinition", "f() { echo 1; }; f() { echo 2; }; f", "2\n"},
            sh_case{"nesting_limit", "f() { f; }; f; echo $?", "1\n",
                    "kavrin-sh: f: function nesting too deep\n"},
            sh_case{"eval_recursion", "x='eval \"$x\"'; eval \"$x\"; echo $?", "1\n",
                    "kavrin-sh: eval: nesting too deep\n"},
            sh_case{"source_recursion", "echo '. ./self' > self; . ./self; echo $?", "1\n",
                    "kavrin-sh: .: nesting too deep\n"},
            sh_case{"eval_in_function_recursion", "f() { eval f; }; f; echo $?", "1\n",
                    "kavrin-sh: f: function nesting too deep\n"},
            sh_case{"depth_counts_calls",
                    "n=0; f() { n=$((n+1)); [ $n -lt 500 ] && f; }; f; echo $n", "500\n"},
            sh_case{
                "local_restores",
                "x=out; f() { local x; echo \"[$x]\"; x=in; local x=again; echo $x; }; f; echo $x",
                "[]\nagain\nout\n"},
            sh_case{"local_unset_after", "f() { local y=1; }; f; echo ${y-unset}", "unset\n"},
            sh_case{"local_outside_function", "local x; echo $?", "1\n",
                    "kavrin-sh: local: can only be used in a function\n"},
            sh_case{"local_bad_name", "f() { local 1x y; }; f; echo $?", "1\n",
                    "kavrin-sh: local: `1x': not a valid identifier\n"},
            sh_case{"prefix_assignment_lasts_for_call",
                    "f() { echo $V; sh -c 'echo $V'; }; V=tmp f; echo \"[$V]\"", "tmp\ntmp\n[]\n"},
            sh_case{"prefix_assignment_to_external", "V=child sh -c 'echo $V'; echo \"[$V]\"",
                    "child\n[]\n"});

// Only the results of unquoted expansions are split: with IFS=: the value a::b gives three fields,
// the middle one empty, while a literal a:b stays whole. Arithmetic expands first, so with a=3 and
// b='a+1', `$b*2` is read as a+1*2 = 5, while plain `b` gives 0. Shift counts wrap at 64 (1<<64 is
// 1) and numbers too large stop at the greatest 64-bit value. The cases printing /root need the
// shell to have HOME=/root.
SHELL_CASES(
    Expansion,
    sh_case{"quoted_and_unquoted_at",
            "for x in \"$@\"; do echo \"[$x]\"; done; for x in \"$*\"; do echo \"<$x>\"; done; "
            "for x in $@; do echo \"{$x}\"; done",
            "[a]\n[b c]\n<a b c>\n{a}\n{b}\n{c}\n",
            "",
            0,
            by_c | by_file,
            {"a", "b c"}},
    sh_case{"empty_at_and_star",
            "set --; for x in \"$@\"; do echo at; done; for x in \"$*\"; do echo \"s[$x]\"; "
            "done; for x in '' \"\"; do echo \"e[$x]\"; done",
            "s[]\ne[]\ne[]\n"},
    sh_case{"quoted_at_keeps_empty_elements",
            "set -- a ''; for x in \"$@\"; do echo \"[$x]\"; done", "[a]\n[]\n"},
    sh_case{"ifs_non_white",
            "IFS=:; v=a::b; for x in $v; do echo \"[$x]\"; done; "
            "for x in a:b; do echo \"<$x>\"; done",
            "[a]\n[]\n[b]\n<a:b>\n"},
    sh_case{"ifs_empty_splits_nothing", "IFS=; v='a b'; for x in $v; do echo \"[$x]\"; done",
            "[a b]\n"},
    sh_case{"default_word_splitting",
            "y='two words'; for x in ${u:-$y}; do echo \"[$x]\"; done; "
            "for x in \"${u:-$y}\"; do echo \"<$x>\"; done",
            "[two]\n[words]\n<two words>\n"},
    sh_case{"assign_default", "echo ${z=hello} $z; set -- p; echo ${1=hello}", "hello hello\np\n"},
    sh_case{"colon_forms", "e=; echo \"${e-dash}|${e:-colon}|${e+plus}|${e:+cplus}|${u+no}\"",
            "|colon|plus||\n"},
    sh_case{"pattern_operators", "x=a.b.c; echo ${x#*.} ${x##*.} ${x%.*} ${x%%.*}",
            "b.c c a.b a\n"},
    sh_case{"pattern_quoted_is_literal", "x='a*b*c'; echo ${x#*\"*\"} ${x%'*'*}", "b*c a*b\n"},
    sh_case{
        "lengths", "x=hello; echo ${#x} ${#} ${#u}", "5 2 0\n", "", 0, by_c | by_file, {"1", "2"}},
    sh_case{"braced_positional",
            "echo ${10} ${1}0 $10",
            "j a0 a0\n",
            "",
            0,
            by_c | by_file,
            {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
    sh_case{"special_parameters", "echo $# $- $?; false; echo $?", "0 0\n1\n"},
    sh_case{"dollar_zero_of_c", "echo $0 $1", "name a\n", "", 0, by_c, {"a"}},
    sh_case{"error_operator", ": ${nope?custom msg}; echo no", "", "kavrin-sh: nope: custom msg\n",
            1},
    sh_case{"error_operator_default_text", "echo ${nope:?}", "",
            "kavrin-sh: nope: parameter not set\n", 1},
    sh_case{"bad_substitution", "echo a${x!y}b; echo $?", "1\n",
            "kavrin-sh: {x!y}: bad substitution\n"},
    sh_case{"bad_substitution_status", "echo ${x:} >/dev/null; echo $?", "1\n",
            "kavrin-sh: {x:}: bad substitution\n"},
    sh_case{"command_substitution_forms", "echo $(echo a) `echo b` \"$(printf 'x\\n\\ny\\n\\n')\"",
            "a b x\n\ny\n"},
    sh_case{"substitution_status", "x=$(exit 3); echo $?; x=$(true) y=$(exit 4); echo $?",
            "3\n4\n"},
    sh_case{"pid_in_substitution", "t=$(echo $$); [ \"$t\" = \"$$\" ] && echo same", "same\n"},
    sh_case{"nested_substitution", "echo $(echo $(echo deep))", "deep\n"},
    sh_case{"backquote_escapes", "echo `echo \\$HOME`", "/root\n"},
    sh_case{"arithmetic", "x=5; echo $((x+1)) $((x*=2)) $x $((x++)) $x $((--x)) $((010+0x10))",
            "6 10 10 10 11 11 24\n"},
    sh_case{"arithmetic_errors", "echo $((7/0)) $((1 2)) $((x%=0))", "",
            "kavrin-sh: division by zero: 7/0\nkavrin-sh: arithmetic syntax error: 1 2\n"
            "kavrin-sh: division by zero: x%=0\n",
            1},
    sh_case{"arithmetic_extremes",
            "echo $(( (-9223372036854775807-1) / -1 )) $((1<<64)) $((1<<-1)) "
            "$((99999999999999999999))",
            "-9223372036854775808 1 -9223372036854775808 9223372036854775807\n"},
    sh_case{"arithmetic_expands_first", "a=3; b='a+1'; echo $(($b*2)) $((b))", "5 0\n"},
    sh_case{"tilde", "HOME=/h; echo ~ ~/x ~nosuchuser/x ~root a~",
            "/h /h/x ~nosuchuser/x /root a~\n"},
    sh_case{"quotes_removed", "echo 'a b' \"c  d\" e\\ f \"\\$x\" '\\n'", "a b c  d e f $x \\n\n"},
    sh_case{"empty_unquoted_vanishes", "set -- $u \"\" $u; echo $#", "1\n"});

SHELL_CASES(Globbing,
            sh_case{"sorted_matches", "touch b a c .hidden; echo *; echo .h*; echo [ab]; echo ?",
                    "a b c\n.hidden\na b\na b c\n"},
            sh_case{"unmatched_stays", "echo *.nothing x[", "*.nothing x[\n"},
            sh_case{"quoted_never_globs", "touch a; echo '*' \"*\" \\*; x='*'; echo \"$x\" $x",
                    "* * *\n* a\n"},
            sh_case{"directories", "mkdir -p d/e d/f; touch d/e/1 d/f/2; echo d/*/? */e",
                    "d/e/1 d/f/2 d/e\n"},
            sh_case{"absolute", "echo /bi? | grep -c bin", "1\n"},
            sh_case{"trailing_slash_only_directories",
                    "mkdir -p dir/sub; touch a ab dir/x; ln -s dir link; echo */; echo a*/; "
                    "echo dir/*/; echo */x/ */x",
                    "dir link\na*/\ndir/sub\n*/x/ dir/x link/x\n"});

// Under `set -e` a failing command ends the shell with its own status, hence 3 after `(exit 3)`.
// Failures that are being tested do not count: the left side of `&&` or `||`, a command after `!`,
// and the condition of an if or a loop. The last command of an and-list does count.
SHELL_CASES(Errexit, sh_case{"plain_false_ends", "set -e; false; echo no", "", "", 1},
            sh_case{"conditions_do_not_end",
                    "set -e; false && true; ! true; if false; then :; fi; while false; do :; done; "
                    "false || true; echo alive",
                    "alive\n"},
            sh_case{"pipeline_ends", "set -e; true | false; echo no", "", "", 1},
            sh_case{"subshell_ends", "set -e; (exit 3); echo no", "", "", 3},
            sh_case{"last_of_and_list_ends", "set -e; true && false; echo no", "", "", 1});

// Trace lines go to standard error. Words of a command are shown after expansion, but an
// assignment is shown as written, hence `+ x=$HOME`. `set +x` is still traced itself, because
// tracing stops only once it has run.
SHELL_CASES(Tracing,
            sh_case{"trace_expanded", "set -x; echo $HOME; x=$HOME", "/root\n",
                    "+ echo /root\n+ x=$HOME\n"},
            sh_case{"trace_off", "set -x; set +x; echo quiet", "quiet\n", "+ set +x\n"});

// Input is run as it is parsed, so the lines before a syntax error take effect and the error gives
// status 2. In `{ echo hi }` the brace is an argument of echo, which leaves the group open at the
// end of input. Deep nesting must be turned down by a count of levels, as 100000 open parentheses
// could otherwise use up the stack.
SHELL_CASES(
    Syntax,
    sh_case{"double_semicolon", "echo a ;; b", "", "kavrin-sh: syntax error near `;;'\n", 2},
    sh_case{"stray_fi", "fi", "", "kavrin-sh: syntax error near `fi'\n", 2},
    sh_case{"redirection_name", "for > x", "", "kavrin-sh: syntax error near `redirection'\n", 2},
    sh_case{"unterminated_quote", "echo \"abc", "",
            "kavrin-sh: syntax error: unexpected end of input\n", 2},
    sh_case{"runs_commands_before_error", "echo first\necho )\necho never", "first\n",
            "kavrin-sh: syntax error near `)'\n", 2},
    sh_case{"brace_argument_incomplete", "{ echo hi }", "",
            "kavrin-sh: syntax error: unexpected end of input\n", 2},
    sh_case{"alias_reserved_word", "alias cond='if true'\ncond; then echo x; fi", "",
            "kavrin-sh: syntax error near `if'\n", 2},
    sh_case{"function_in_alias", "alias fn='g() { :; }'\nfn", "",
            "kavrin-sh: function definition inside an alias is not supported\n", 2},
    sh_case{"nesting_limit", std::string(100000, '('), "",
            "kavrin-sh: syntax error: nesting too deep\n", 2, by_file | by_stdin},
    sh_case{"nested_quotes_limit",
            [] {
                // None of the quotes and braces is ever closed. The expected message is therefore
                // the proof that the depth check came first: a parser that got to the end of this
                // text would report an unexpected end of input.
                std::string s = "echo ";
                for (int i = 0; i < 2000; i++)
                    s += "\"${";
                return s;
            }(),
            "", "kavrin-sh: syntax error: nesting too deep\n", 2},
    sh_case{"here_document", "cat <<EOF\nhello $((1+1))\nEOF\necho after", "hello 2\nafter\n"},
    sh_case{"here_document_quoted_stripped", "cat <<-'EOF'\n\t$HOME\\x\n\tEOF\n", "$HOME\\x\n"},
    sh_case{"here_document_unterminated", "cat <<EOF\nbody", "",
            "kavrin-sh: syntax error: unexpected end of input\n", 2},
    sh_case{"continuation_lines", "if true\nthen\necho x\nfi", "x\n"},
    sh_case{"backslash_newline", "echo a\\\nb", "ab\n"},
    sh_case{"binary_input", "echo ok\n\x01\x02\xff\x7f\necho after", "ok\nafter\n",
            "kavrin-sh: \x01\x02\xff\x7f: command not found\n", 0});

// An alias is not expanded again inside its own value: `echo y` becomes `echo -n x y` and prints
// "x y" without a newline. A new alias counts from the next line on, because the rest of its own
// line is already parsed; in same_line_not_yet the first `x` gives 127 and the second prints.
// Quoting any part of the name turns expansion off.
SHELL_CASES(
    Aliases, sh_case{"expanded_once", "alias echo='echo -n x'\necho y", "x y"},
    sh_case{"two_levels", "alias a1='a2 one'\nalias a2='echo two'\na1 three", "two one three\n"},
    sh_case{"paren_value", "alias sub='(echo in)'\nsub", "in\n"},
    sh_case{"self_only", "alias self=self\nself 2>/dev/null; echo $?", "127\n"},
    sh_case{"same_line_not_yet", "alias x='echo alias'; x 2>/dev/null; echo $?\nx", "127\nalias\n"},
    sh_case{"function_body_sees_later_alias", "f() { ll; }\nalias ll='echo aliased'\nf",
            "aliased\n"},
    sh_case{"quoted_name_not_alias", "alias ll='echo no'\n\\ll 2>/dev/null; echo $?", "127\n"});

// Assignments in one command are made from left to right: `a=1 b=$a c=${b}2 a=3` leaves a=3, b=1,
// c=12, printed together as 3112. With no command word the status is that of the last command
// substitution, so `C=$(exit 5)` gives 5, and 0 if there was none.
SHELL_CASES(Variables,
            sh_case{"assignment_only_status", "A=1 B=2; echo $A$B $?; C=$(exit 5); echo $?",
                    "12 0\n5\n"},
            sh_case{"assignments_see_earlier_ones", "a=1 b=$a c=${b}2 a=3; echo $a$b$c", "3112\n"},
            sh_case{"quoted_name_is_word", "'x'=1 2>/dev/null; echo $?", "127\n"},
            sh_case{"export_to_child", "export E=1; F=2; sh -c 'echo $E-$F'", "1-\n"},
            sh_case{"unset_removes", "x=1; unset x; echo ${x-gone}", "gone\n"},
            sh_case{"ppid_not_exported", "sh -c 'echo ${PPID+x}'; echo ${PPID:+set}", "x\nset\n"},
            sh_case{"ifs_reset", "printf '%s' \"$IFS\" | od -An -c | tr -d ' '", "\\t\\n\n"});

// 127 means nothing was found and 126 that something was found but could not be run. An empty part
// of PATH, as after the colon in `/nonexistent:`, stands for the current directory. `command -v`
// succeeds if one of its names is found, while `type` fails if one is missing. The cases naming
// /usr/bin/sh need a machine where the search finds sh there first.
SHELL_CASES(
    Search,
    sh_case{"not_found", "nosuchcommand; echo $?", "127\n",
            "kavrin-sh: nosuchcommand: command not found\n"},
    sh_case{"empty_path_component",
            "printf '#!/bin/sh\\necho here\\n' > prog; chmod +x prog; PATH=/nonexistent: prog",
            "here\n"},
    sh_case{"not_executable_skipped",
            "mkdir a b; printf 'echo a\\n' > a/p; printf '#!/bin/sh\\necho b\\n' > b/p; "
            "chmod +x b/p; PATH=$PWD/a:$PWD/b p",
            "b\n"},
    sh_case{"not_executable_by_path", "printf 'echo a\\n' > p; ./p; echo $?", "126\n",
            "kavrin-sh: ./p: Permission denied\n"},
    sh_case{"missing_by_path", "./nothing; echo $?", "127\n",
            "kavrin-sh: ./nothing: No such file or directory\n"},
    sh_case{"directory", "mkdir d; ./d; echo $?", "126\n", "kavrin-sh: ./d: Is a directory\n"},
    sh_case{"script_without_interpreter",
            "printf 'echo \"$0:$1\"\\nexit 4\\n' > s; chmod +x s; ./s arg; echo $?",
            "./s:arg\n4\n"},
    sh_case{"command_v",
            "f() { :; }; command -v f cd sh nosuch; echo $?; command -v nosuch; echo $?",
            "f\ncd\n/usr/bin/sh\n0\n1\n"},
    sh_case{"command_skips_function", "ls() { echo func; }; command ls -d /", "/\n"},
    sh_case{"command_runs_builtin", "command echo hi; command; echo $?", "hi\n0\n"},
    sh_case{"type", "type cd nosuch sh; echo $?", "cd is a shell builtin\nsh is /usr/bin/sh\n1\n",
            "kavrin-sh: type: nosuch: not found\n"});

// An exit status keeps eight bits, so 256 becomes 0. A failed `exec` ends the shell, with 127 if
// the command was not found and 126 if it could not be run. With redirections alone `exec` changes
// the shell's own descriptors: in the last case `hi` goes to the file, and cat has to use
// descriptor 2 to show it.
SHELL_CASES(Control, sh_case{"exit_modulo", "exit 256", "", "", 0},
            sh_case{"exit_last_status", "false; exit", "", "", 1},
            sh_case{"exit_number", "exit 7; echo no", "", "", 7},
            sh_case{"logout", "logout 3", "", "", 3},
            sh_case{"exit_in_subshell", "(exit 9); echo $?", "9\n"},
            sh_case{"eval", "eval 'x=1; echo $x'; eval; echo $?; eval 'exit 5'", "1\n0\n", "", 5},
            sh_case{"dot_file", "echo 'echo sourced $1; return 3; echo no' > f; . ./f a; echo $?",
                    "sourced a\n3\n"},
            sh_case{"dot_current_directory_first", "echo 'echo local' > sh; . sh", "local\n"},
            sh_case{"dot_positional_restored", "set -- out; echo 'echo $1' > f; . ./f in; echo $1",
                    "in\nout\n"},
            sh_case{"dot_missing_argument", "source; echo $?", "2\n",
                    "kavrin-sh: source: filename argument required\n"},
            sh_case{"dot_missing_file", ". ./nothing; echo $?", "1\n",
                    "kavrin-sh: ./nothing: No such file or directory\n"},
            sh_case{"return_outside_function", "echo a; return; echo b", "a\n"},
            sh_case{"exec_replaces", "exec echo replaced; echo no", "replaced\n"},
            sh_case{"exec_not_found", "exec nosuch; echo no", "",
                    "kavrin-sh: exec: nosuch: not found\n", 127},
            sh_case{"exec_fails", "mkdir d; exec ./d; echo no", "",
                    "kavrin-sh: exec: ./d: Permission denied\n", 126},
            sh_case{"exec_without_command_keeps_redirection", "exec >out; echo hi; cat out >&2", "",
                    "hi\n"});

// Redirections apply from left to right: in `2>&1 >f` descriptor 2 takes the old standard output
// before descriptor 1 moves to the file, so `e` is printed and f stays empty. too_many has 17 of
// them, for descriptors 3 to 19. The long here-document is 100000 letters and a newline, more than
// a Linux pipe holds by default, so writing it all before a reader starts would block.
SHELL_CASES(
    Redirection, sh_case{"both_streams", "{ echo o; echo e >&2; } >f 2>&1; cat f", "o\ne\n"},
    sh_case{"order_matters", "{ echo e >&2; } 2>&1 >f; cat f", "e\n"},
    sh_case{"all_forms", "echo 1 >&f; echo 2 &>>f; echo 3 >>f; cat f; echo x &>g; cat g",
            "1\n2\n3\nx\n"},
    sh_case{"fd_kept_by_exec", "exec 3>f; echo x >&3; exec 3>&-; echo y >&3; cat f", "x\n",
            "kavrin-sh: 3: bad file descriptor\n"},
    sh_case{"target_not_split", "f='a b'; echo hi > \"$f\"; cat 'a b'; echo x > *; ls",
            "hi\n*\na b\n"},
    sh_case{"builtin_redirection_undone", "echo hi > f; echo visible; cat f", "visible\nhi\n"},
    sh_case{"input", "echo data > f; read x < f; echo $x; cat < f", "data\ndata\n"},
    sh_case{"read_write", "echo abc > f; cat <> f", "abc\n"},
    sh_case{"assignment_only_truncates", "echo old > f; > f; wc -c < f", "0\n"},
    sh_case{"open_failure", "cat < nothing; echo $?; echo x > /nonexistent/f; echo $?", "1\n1\n",
            "kavrin-sh: nothing: No such file or directory\n"
            "kavrin-sh: /nonexistent/f: No such file or directory\n"},
    sh_case{"bad_descriptor", "echo x 9<&8; echo $?; cat <&name", "1\n",
            "kavrin-sh: 8: bad file descriptor\nkavrin-sh: name: bad file descriptor\n", 1},
    sh_case{"too_many",
            "echo x 3>f 4>f 5>f 6>f 7>f 8>f 9>f 10>f 11>f 12>f 13>f 14>f 15>f 16>f "
            "17>f 18>f 19>f; echo $?",
            "1\n", "kavrin-sh: too many redirections\n"},
    sh_case{"dup_failure", "echo x 2147483647>&1; echo $?", "1\n",
            "kavrin-sh: 2147483647: Bad file descriptor\n"},
    sh_case{"compound_redirection", "for i in 1 2; do echo $i; done > f; cat f", "1\n2\n"},
    sh_case{"here_document_long", "cat <<EOF | wc -c\n" + std::string(100000, 'x') + "\nEOF\n",
            "100001\n"},
    sh_case{"here_document_plain_and_mixed",
            "x=1; cat <<EOF\n'a' \"b\"\tc *\nEOF\ncat <<EOF\nab$x`echo c`d\\\\e\\$f g\nEOF",
            "'a' \"b\"\tc *\nab1cd\\e$f g\n"},
    sh_case{"here_document_expansion", "x=1; cat <<EOF\n$x \\$x \\a \"q\" '$x'\nEOF",
            "1 $x \\a \"q\" '1'\n"});

// pwd_longer_than_path_max goes down 50 directories of 100 letters; each adds a slash, so the path
// grows by 50 * 101 = 5050 bytes, past the 4096 of PATH_MAX on Linux. In shift, asking for 5 of 3
// parameters fails and moves none, a word that is no number counts as 0, and 2 then leaves c as
// `$1`.
SHELL_CASES(
    Builtins,
    sh_case{"cd_and_pwd",
            "mkdir -p d/e; ln -s d/e l; cd l; a=$(pwd); [ \"$a\" = \"$PWD\" ] && echo ${PWD##*/}; "
            "cd - >/dev/null && echo ${OLDPWD##*/}; p=$PWD; cd /nonexistent; echo $?; "
            "[ \"$p\" = \"$PWD\" ] && echo kept",
            "e\ne\n1\nkept\n", "kavrin-sh: cd: /nonexistent: No such file or directory\n"},
    sh_case{"cd_empty_home", "HOME=; cd; echo $?", "1\n",
            "kavrin-sh: cd: : No such file or directory\n"},
    sh_case{"type_kinds", "alias ll='ls -l'; f() { :; }; type ll f /bin/sh /nonexistent/x",
            "ll is aliased to `ls -l'\nf is a function\n/bin/sh is /bin/sh\n",
            "kavrin-sh: type: /nonexistent/x: not found\n", 1},
    sh_case{"listings", "export -p | grep -c \"^export PATH='\"; X='a b'; set | grep \"^X=\"",
            "1\nX='a b'\n"},
    sh_case{"pwd_failure", "mkdir d; cd d; rmdir ../d; pwd; echo $?", "1\n",
            "kavrin-sh: pwd: No such file or directory\n"},
    sh_case{"pwd_longer_than_path_max",
            "n=" + std::string(100, 'd') +
                "; s=$(pwd); i=0; while [ $i -lt 50 ]; do mkdir $n && cd $n || exit; "
                "i=$((i + 1)); done; p=$(pwd); echo $? $((${#p} - ${#s})); "
                "[ \"$p\" = \"$PWD\" ] && echo same; cd \"$s\" && rm -rf $n",
            "0 5050\nsame\n"},
    sh_case{"cd_errors", "HOME=; unset HOME; cd; unset OLDPWD; cd -; echo $?", "1\n",
            "kavrin-sh: cd: HOME not set\nkavrin-sh: cd: OLDPWD not set\n"},
    sh_case{"export_errors", "export 1x=2 B=3; echo $?; sh -c 'echo $B'", "1\n3\n",
            "kavrin-sh: export: `1x=2': not a valid identifier\n"},
    sh_case{"export_p_only_lists", "FOO=1; export -p FOO >/dev/null; sh -c 'echo ${FOO-no}'",
            "no\n"},
    sh_case{"unset_function",
            "f=1; f() { echo fn; }; unset -f f; echo $f; f() { :; }; unset -v f; "
            "f 2>/dev/null; echo $? ${f-none}",
            "1\n127 none\n"},
    sh_case{"set_options", "set -o vi; echo $#; set -ex a b; echo $1$2 $-; set +ex", "0\nab ex\n",
            "+ echo ab ex\n+ set +ex\n"},
    sh_case{"set_unsupported", "set -k; echo $?; set +k", "2\n",
            "kavrin-sh: set: -k: unsupported option\nkavrin-sh: set: -k: unsupported option\n", 2},
    sh_case{"set_clears", "set -- a b; set --; echo $#", "0\n"},
    sh_case{"shift", "set -- a b c; shift 5; echo $? $#; shift abc; echo $? $#; shift 2; echo $1",
            "1 3\n0 3\nc\n"},
    sh_case{"alias_listing",
            "alias ll='ls -l'; alias ll; alias =x; echo $?; unalias ll; unalias ll",
            "alias ll='ls -l'\n1\n",
            "kavrin-sh: alias: =x: not found\nkavrin-sh: unalias: ll: not found\n", 1},
    sh_case{"umask", "umask 022; umask; umask 0999; umask u=rwx; echo $?", "0022\n1\n",
            "kavrin-sh: umask: 0999: invalid mode (octal only)\n"
            "kavrin-sh: umask: u=rwx: invalid mode (octal only)\n"},
    sh_case{"true_false_colon", "true; echo $?; false; echo $?; : ignored; echo $?", "0\n1\n0\n"},
    sh_case{"io_builtins",
            "echo -n a; printf '%s\\n' b; read x <<EOF\nline\nEOF\necho $x; "
            "[ 1 -lt 2 ] && test -n x && echo tests",
            "ab\nline\ntests\n"});

// Options and operands of the command line itself.
struct cli_case {
    const char *name;
    // What follows the program's own path; the test puts sh_path() in front. The words reach the
    // shell as they are, without any quoting by another shell.
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const cli_case &c, std::ostream *os) {
    *os << c.name;
}

// Kept apart from Shell because here the command line is the thing under test, while run_mode
// builds its own. Each case runs once and without a directory of its own, so the rows should not
// create files.
class CommandLine : public testing::TestWithParam<cli_case> {};

TEST_P(CommandLine, Runs) {
    const cli_case &c = GetParam();
    std::vector<std::string> args = {sh_path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ts::RunResult r = ts::run(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
}

// The letter c ends a cluster of options: in `-ce` the e is not applied, so the shell survives
// `false`, whereas `-ec` has set it before reaching c and ends with 1. Without a name after the -c
// string `$0` is the path the shell was started by. The version row holds the number as text and
// has to change along with the shell's.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    testing::Values(
        cli_case{"c_with_name", {"-c", "echo $0 $1", "a", "b"}, "a b\n", "", 0},
        cli_case{"c_without_name", {"-c", "echo $0"}, sh_path() + "\n", "", 0},
        cli_case{"c_ends_cluster", {"-ce", "false; echo survived"}, "survived\n", "", 0},
        cli_case{"e_then_c", {"-ec", "false; echo no"}, "", "", 1},
        cli_case{"invalid_letter", {"-q"}, "", "kavrin-sh: -q: invalid option\n", 2},
        cli_case{"invalid_long", {"--foo"}, "", "kavrin-sh: --: invalid option\n", 2},
        cli_case{"c_needs_argument", {"-c"}, "", "kavrin-sh: -c: option requires an argument\n", 2},
        cli_case{"version", {"--version"}, "kavrin-sh 0.42\n", "", 0},
        cli_case{"help",
                 {"--help"},
                 "usage: kavrin-sh [-l] [-i] [-e] [-x] [-c command [name args...]] [script "
                 "args...]\n",
                 "",
                 0},
        cli_case{"x_and_s", {"-sx", "-c", "echo t"}, "t\n", "+ echo t\n", 0},
        cli_case{"double_dash",
                 {"--", "/nonexistent/script"},
                 "",
                 "kavrin-sh: /nonexistent/script: No such file or directory\n",
                 127},
        cli_case{"missing_script",
                 {"/nonexistent/script"},
                 "",
                 "kavrin-sh: /nonexistent/script: No such file or directory\n",
                 127}),
    [](const testing::TestParamInfo<cli_case> &info) { return std::string(info.param.name); });

// IFS comes into the shell as "x" but must have length 3 inside it: space, tab and newline. It
// must not go out to commands either, hence the count 0 from `env | grep -c`. The exit status is
// left unchecked because grep returns 1 when it counts nothing.
TEST(StartUp, EnvironmentImportAndDefaults) {
    ts::RunOptions opts;
    opts.args = {sh_path(), "-c",
                 "[ ${#IFS} = 3 ] && echo \"$SHLVL|$FROMENV|$HOME|$USER\"; "
                 "env | grep -c ^IFS="};
    // SHLVL goes up by one for this shell, from 3 to 4. BAD-NAME is not a valid variable name; it
    // is here to show that such an entry does not disturb the import of the others.
    opts.env = {"SHLVL=3", "FROMENV=yes", "IFS=x", "BAD-NAME=1", "HOME=/somewhere", "USER=me"};
    ts::RunResult r = ts::run(opts);
    EXPECT_EQ(r.out, "4|yes|/somewhere|me\n0\n");
}

TEST(StartUp, EmptyEnvironmentGetsDefaults) {
    ts::RunOptions opts;
    opts.args = {sh_path(), "-c", "echo \"$PATH|$SHLVL|$HOME|$USER|${PWD:+pwd}\""};
    // Nothing is handed down, so what the script prints has to come from the shell's own defaults.
    // SHLVL starts from unset and becomes 1.
    opts.clear_env = true;
    opts.cwd = "/";
    ts::RunResult r = ts::run(opts);
    std::string user = getuid() == 0 ? "root" : "";
    EXPECT_EQ(r.out, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin|1|" +
                         std::string(getuid() == 0 ? "/root|root" : r.out.substr(0, 0)) + "|pwd\n");
}

// A login shell reads the profile files even when it is not interactive.
TEST(StartUp, LoginReadsProfile) {
    TS_REQUIRE_TOOL("bash");
    ts::TempDir home;
    ts::write_file(home.file(".profile"), "FROMPROFILE=yes\n");
    ts::RunOptions opts;
    // `exec -a` starts the shell with a zeroth argument that begins with a dash, the usual sign of
    // a login shell. The path reaches bash as its `$0`, and the single quotes keep bash from
    // expanding `$FROMPROFILE` itself, so the value printed is the one the login shell read.
    opts.args = {"bash", "-c", "exec -a -kavrin-sh \"$0\" -c 'echo $FROMPROFILE' 2>/dev/null",
                 sh_path()};
    opts.env = {"HOME=" + home.path()};
    ts::RunResult r = ts::run(opts);
    EXPECT_EQ(r.out, "yes\n");
    opts.args = {sh_path(), "--login", "-c", "echo $FROMPROFILE"};
    r = ts::run(opts);
    // Looks for the line anywhere in the output, so text printed by other profile files on the
    // machine does not matter here.
    EXPECT_NE(r.out.find("yes\n"), std::string::npos);
    // The counterpart: the same HOME without a sign of a login shell. The `-no` default tells
    // "never set" apart from set and empty.
    opts.args = {sh_path(), "-c", "echo ${FROMPROFILE-no}"};
    EXPECT_EQ(ts::run(opts).out, "no\n");
}

// The shell reading its commands from INPUT on standard input.
ts::RunResult run_on_stdin(const std::string &input) {
    ts::RunOptions opts;
    opts.args = {sh_path()};
    opts.stdin_data = input;
    return ts::run(opts);
}

// Standard input is read a line at a time, so a command that reads standard
// input itself gets the lines after it.
TEST(StandardInput, CommandsShareTheInput) {
    // `read x` must receive "the line", which is then not run as a command. A shell that had read
    // further ahead would leave nothing for `read` and would try to run a command called `the`.
    ts::RunResult r = run_on_stdin("read x\nthe line\necho \"got $x\"\nread y\nnext\necho $y\n");
    EXPECT_EQ(r.out, "got the line\nnext\n");
    EXPECT_EQ(r.status, 0);
}

TEST(StandardInput, NulBytesAreSpaces) {
    // The s suffix makes a std::string of the full length, 9 bytes with the NUL. As a plain
    // literal the text would end at the NUL and the shell would only see `echo a`.
    EXPECT_EQ(run_on_stdin("echo a\0b\n"s).out, "a b\n");
}

TEST(StandardInput, MegabyteLine) {
    ts::RunResult r = run_on_stdin("x=" + std::string(1 << 20, 'a') + "; echo ${#x}\n");
    EXPECT_EQ(r.out, "1048576\n");
}

// An interactive shell without a terminal: prompts go to standard error and
// syntax errors do not end it.
TEST(Interactive, PromptsAndGoesOnAfterErrors) {
    ts::RunOptions opts;
    opts.args = {sh_path(), "-i"};
    opts.env = {"PS1=\\u@\\h \\W\\$ ", "TERM=dumb", "USER=tester"};
    opts.cwd = "/";
    // Five lines for four situations: a syntax error, a failing command, a compound command over
    // three lines and then the end of input. The successful `if` at the end makes the final status
    // 0.
    opts.stdin_data = "echo )\nfalse\nif true\nthen echo x\nfi\n";
    ts::RunResult r = ts::run(opts);
    EXPECT_EQ(r.out, "x\n");
    // The machine's name is not known to the test, so it is taken from the first prompt: the text
    // between the @ and the next space.
    std::string host = r.err.substr(r.err.find('@') + 1);
    host = host.substr(0, host.find(' '));
    std::string p = "tester@" + host + " /" + (getuid() == 0 ? "# " : "$ ");
    // In order: a prompt and the error for `echo )`, a prompt for `false`, a prompt for `if true`,
    // two continuation prompts for the `then` and `fi` lines, and a last prompt at which the end
    // of input makes the shell print "exit".
    EXPECT_EQ(r.err, p + "kavrin-sh: syntax error near `)'\n" + p + p + "> > " + p + "exit\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Interactive, DefaultPromptShowsFailure) {
    ts::RunOptions opts;
    opts.args = {sh_path(), "-i"};
    opts.env = {"TERM=dumb", "USER=u"};
    opts.cwd = "/";
    opts.stdin_data = "false\n";
    ts::RunResult r = ts::run(opts);
    // Cuts off everything up to the end of the first prompt, so the text starts with the second
    // one, printed after `false`. That prompt begins with the failed status in brackets. The first
    // prompt ends in # for root and in $ for others, hence the second try below.
    std::string second = r.err.substr(r.err.find("$ ") + 2);
    if (getuid() == 0)
        second = r.err.substr(r.err.find("# ") + 2);
    EXPECT_EQ(second.substr(0, 4), "[1] ");
    // The end of input leaves with the status of the last command, here the 1 from `false`.
    EXPECT_EQ(r.status, 1);
}

TEST(Interactive, BackgroundJobIsAnnounced) {
    ts::RunOptions opts;
    // With -c there are no prompts even though the shell is interactive, so the job's announcement
    // is the first thing on standard error. The closing `:` ends the list with a success.
    opts.args = {sh_path(), "-i", "-c", "true & wait 2>/dev/null; :"};
    opts.env = {"TERM=dumb"};
    ts::RunResult r = ts::run(opts);
    EXPECT_EQ(r.err.substr(0, 4), "[1] ");
}

} // namespace

namespace {

// An interactive shell on a terminal of its own, at its first prompt, or
// nothing with ERROR telling why.
std::optional<ts::Pty> start_terminal_shell(std::string &error) {
    ts::PtyOptions opts;
    opts.args = {sh_path(), "-i"};
    // A fixed PS1 gives the tests one short text to wait for, the same for every user and machine.
    opts.env = {"TERM=dumb", "PS1=P> "};
    auto pty = ts::Pty::spawn(opts, &error);
    // Waiting here means the shell has finished starting before a test types anything. A control
    // character sent earlier could arrive before the shell is ready to handle it.
    if (pty && !pty->expect("P> ")) {
        // Taken before the reset, since the output belongs to the object that the reset destroys.
        error = "no prompt in: " + pty->output();
        pty.reset();
    }
    return pty;
}

// Whether "$?" on the terminal shell at PTY gives STATUS.
bool status_is(ts::Pty &pty, int status) {
    // The terminal echoes the typed line, but that echo shows `status=$?` and not a number, so the
    // text waited for can only come from the command. The prompt after the answer is left unread;
    // a caller that needs the shell ready again waits for it.
    pty.send("echo status=$?\n");
    return pty.expect("status=" + std::to_string(status));
}

// Waits until a command started by the shell on PTY owns the terminal, so
// that a control character typed now reaches the command, not the shell.
bool wait_for_foreground_command(const ts::Pty &pty) {
    return eventually([&] {
        // The shell leads a process group whose number is its own process id, and with job control
        // each foreground command gets another group. A different number therefore means the
        // terminal has been handed over. On failure tcgetpgrp returns -1, which the test for fg >
        // 0 treats as not yet.
        pid_t fg = tcgetpgrp(pty.master());
        return fg > 0 && fg != pty.pid();
    });
}

// On a terminal the shell takes job control: a foreground command gets the
// terminal and Ctrl-C ends it, not the shell.
TEST(Terminal, JobControlAndInterrupt) {
    std::string error;
    auto pty = start_terminal_shell(error);
    ASSERT_TRUE(pty) << error;
    // The background job is started first to show that an interrupt meant for the foreground
    // command leaves the shell in order, and to give `$!` a value for the `kill` at the end.
    pty->send("sleep 30 &\n");
    ASSERT_TRUE(pty->expect("[1] "));
    // Each prompt has to be waited for before the next step, so that a later wait for "P> " is not
    // met by this older one.
    ASSERT_TRUE(pty->expect("P> "));
    pty->send("sleep 30\n");
    ASSERT_TRUE(wait_for_foreground_command(*pty));
    // The character of Ctrl-C. The terminal turns it into SIGINT for the foreground group, so it
    // must not be sent before that group is the command's.
    pty->send("\x03");
    ASSERT_TRUE(pty->expect("P> "));
    // A command ended by a signal gives 128 plus the signal's number: 128 + 2 for SIGINT.
    ASSERT_TRUE(status_is(*pty, 130));
    // Ends the background sleep, which could otherwise outlive the test. The number 4 then shows
    // that the shell left through this `exit` and was not ended by the interrupt.
    pty->send("kill $!; exit 4\n");
    EXPECT_EQ(pty->wait(), 4);
}

} // namespace

namespace {

// True once PID is blocked in a read of descriptor 0, as its current system
// call shows.
bool wait_for_read_of_stdin(pid_t pid) {
    // The kernel writes the number of the system call and then its arguments in hexadecimal, so a
    // blocked read of descriptor 0 begins with "0 0x0 ". Number 0 is read on x86-64; other
    // architectures number it differently, and there this test of the text would not fit.
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    return eventually([&] {
        std::optional<std::string> call = ts::read_file(path);
        // rfind with position 0 compares just the start of the text. A process that is not blocked
        // has the word "running" in this file, and a file that could not be read gives no value;
        // both mean trying again.
        return call && call->rfind("0 0x0 ", 0) == 0;
    });
}

// Ctrl-C while a line is being typed drops the line; the status becomes 130.
TEST(Terminal, InterruptedLineIsDropped) {
    std::string error;
    auto pty = start_terminal_shell(error);
    ASSERT_TRUE(pty) << error;
    // No newline, so the line stays unfinished and the shell has nothing to run yet.
    pty->send("echo partial");
    // The interrupt must come while the shell waits for the rest of the line.
    ASSERT_TRUE(wait_for_read_of_stdin(pty->pid()));
    pty->send("\x03");
    ASSERT_TRUE(pty->expect("P> "));
    ASSERT_TRUE(status_is(*pty, 130));
    // The terminal echoes what was typed, so the word alone proves nothing. Followed directly by a
    // line end, which the terminal writes as \r\n, it would be the output of the command having
    // been run.
    EXPECT_EQ(pty->output().find("partial\r\n"), std::string::npos);
    // Without a number `exit` uses the last status, which is 0 from the `echo` inside status_is
    // and no longer the 130.
    pty->send("exit\n");
    EXPECT_EQ(pty->wait(), 0);
}

// A stopped job is announced; the first end of input only warns about it.
TEST(Terminal, StoppedJobAndEndOfInput) {
    std::string error;
    auto pty = start_terminal_shell(error);
    ASSERT_TRUE(pty) << error;
    pty->send("sleep 30\n");
    ASSERT_TRUE(wait_for_foreground_command(*pty));
    // The character of Ctrl-Z. The terminal sends SIGTSTP to the foreground group, which is why
    // the test first waits for the sleep to own the terminal.
    pty->send("\x1a");
    ASSERT_TRUE(pty->expect("[1]+  Stopped                 sleep 30"));
    ASSERT_TRUE(pty->expect("P> "));
    // 128 plus 20, the number of SIGTSTP on Linux: a stopped command reports its signal as an
    // ended one does.
    ASSERT_TRUE(status_is(*pty, 148));
    ASSERT_TRUE(pty->expect("P> "));
    // The character of Ctrl-D, which means end of input only on an empty line. That is why the
    // prompt is waited for first. The second one below must follow with no command in between, as
    // it is the repetition that lets the shell leave with a job still stopped.
    pty->send("\x04");
    ASSERT_TRUE(pty->expect("There are stopped jobs."));
    ASSERT_TRUE(pty->expect("P> "));
    pty->send("\x04");
    ASSERT_TRUE(pty->expect("exit"));
    EXPECT_EQ(pty->wait(), 0);
}

} // namespace

namespace {

// Failures to create processes and pipes are reported and the shell goes on.
TEST(Limits, ForkFailure) {
    TS_REQUIRE_ROOT();
    ts::RunOptions opts;
    opts.args = {sh_path(), "-c",
                 "/bin/true; echo $?; (true); echo $?; true | true; echo $?; command /bin/true; "
                 "echo $?; x=$(echo x); echo \"[$x]\""};
    // The leak checker needs a thread of its own, which the limit forbids.
    opts.env = {"ASAN_OPTIONS=detect_leaks=0"};
    // A directory that exists for any user; the child gives up root before the shell starts.
    opts.cwd = "/";
    opts.in_child = [] {
        struct rlimit none = {0, 0};
        // The order counts. The group goes first, because after setuid the process may no longer
        // change it. The limit comes last, because on Linux a change of user while over the
        // process limit makes the following exec fail. Giving up root is needed at all because
        // root is not held to RLIMIT_NPROC. If a step fails, status 99 tells it apart from any
        // result of the shell.
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(99);
    };
    ts::RunResult r = ts::run(opts);
    EXPECT_EQ(r.out, "126\n126\n126\n126\n[]\n");
    std::string msg = "kavrin-sh: fork: Resource temporarily unavailable\n";
    // Five messages for five attempts: a command, a subshell, a pipeline, `command` and a
    // substitution. The pipeline reports once although it has two parts, so it stops at the first
    // fork that fails. The substitution yields empty text, and the final `echo` makes the exit
    // status 0.
    EXPECT_EQ(r.err, msg + msg + msg + msg + msg);
    EXPECT_EQ(r.status, 0);
}

TEST(Limits, PipeFailure) {
    ts::RunOptions opts;
    opts.args = {sh_path(), "-c",
                 "true | true; echo $?; cat <<EOF\nbody\nEOF\necho $?; echo \"[$(echo x)]\""};
    opts.in_child = [] {
        // Standard input, output and error and one more: no room for a pipe.
        // Descriptors inherited from the test runner would take that room.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        // The limit bounds descriptor numbers, so 0 to 3 can be open. With the three standard ones
        // in use a single number is free, and a pipe needs two. The limit is set in the child and
        // carries over into the shell through exec.
        struct rlimit four = {4, 4};
        setrlimit(RLIMIT_NOFILE, &four);
    };
    ts::RunResult r = ts::run(opts);
    // A pipeline that cannot be set up gives 126, a here-document fails as a redirection does and
    // gives 1 without running cat, and the substitution is empty. The text after each failure
    // shows that the shell went on.
    EXPECT_EQ(r.out, "126\n1\n[]\n");
    EXPECT_EQ(r.err, "kavrin-sh: pipe: Too many open files\n"
                     "kavrin-sh: here-document: Too many open files\n"
                     "kavrin-sh: pipe: Too many open files\n");
}

// Runs script with every signal at its default action except those in
// ignored, and returns its standard output.
std::string run_with_ignored(const std::string &script, std::vector<int> ignored) {
    ts::RunOptions opts;
    opts.args = {sh_path(), "-c", script};
    // Runs in the child before the shell replaces it. An ignored signal stays ignored across exec,
    // so what is set here is what the shell finds at its start. The list is captured by value, so
    // the function object does not depend on the parameter's lifetime.
    opts.in_child = [ignored] {
        // First everything goes back to default, because the test runner may itself have been
        // started with signals ignored and the tests compare the whole mask. The calls for SIGKILL
        // and SIGSTOP fail, which changes nothing. The ignored ones must be set after this loop,
        // or it would undo them.
        for (int sig = 1; sig < NSIG; sig++)
            signal(sig, SIG_DFL);
        for (int sig : ignored)
            signal(sig, SIG_IGN);
    };
    ts::RunResult r = ts::run(opts);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    return r.out;
}

// /proc/self is the grep process, so `q` shows what a command started at that point inherits, not
// the state of the shell itself. The text ends in a separator so that a test can append its own
// commands directly.
const std::string ignored_signals_script = "q() { grep SigIgn /proc/self/status; }; ";
const std::string none_ignored = "SigIgn:\t0000000000000000\n";
// The mask has bit n-1 for signal n: SIGINT is 2 and gives 0x2, SIGQUIT is 3 and gives 0x4,
// together 6.
const std::string interrupts_ignored = "SigIgn:\t0000000000000006\n";

// Without job control every command of a background job, however deep in
// it, is out of reach of the terminal's interrupt. Each job writes into a
// command substitution, which ends when the job has ended.
TEST(Signals, BackgroundJobIgnoresInterrupts) {
    std::string out = run_with_ignored(
        ignored_signals_script + "echo \"$({ q; } &)\"; echo \"$(q | cat &)\"; "
                                 "echo \"$({ echo \"$(q)\"; } &)\"; echo \"$( (q; q) & )\"; q",
        {});
    // Six lines: a group, a pipeline, a substitution inside a group, and two from the nested
    // subshell that calls `q` twice. The last comes from `q` in the foreground and shows that the
    // shell ignores the signals for its background jobs without doing so for later commands.
    EXPECT_EQ(out, interrupts_ignored + interrupts_ignored + interrupts_ignored +
                       interrupts_ignored + interrupts_ignored + none_ignored);
}

// Interrupts that a non-interactive shell found ignored stay ignored in its
// commands, each signal on its own.
TEST(Signals, InterruptsIgnoredAtStartStayIgnored) {
    // One line each for a plain command, a subshell, a substitution and a pipeline, since each
    // starts its processes in its own way and could reset the signals on that path.
    std::string out = run_with_ignored(ignored_signals_script + "q; (q); echo \"$(q)\"; q | cat",
                                       {SIGINT, SIGQUIT});
    EXPECT_EQ(out,
              interrupts_ignored + interrupts_ignored + interrupts_ignored + interrupts_ignored);
    // With SIGINT alone ignored the mask is 2. A shell that handled the two signals as a pair
    // would give 6 or 0.
    EXPECT_EQ(run_with_ignored(ignored_signals_script + "q", {SIGINT}),
              "SigIgn:\t0000000000000002\n");
}

// A line longer than the memory left to the shell ends it with the shell's
// own message. The address sanitizer reserves more address space than the
// limit allows and ends the process itself when an allocation fails, so this
// test exists only in builds without it (cmake -DKAVRIN_SANITIZE=OFF).
#ifndef __SANITIZE_ADDRESS__
TEST(Limits, OutOfMemoryInRead) {
    ts::TempDir dir;
    std::string line = dir.file("line");
    // One line of 30,000,000 bytes without a newline. Together with a copy of the same size, as
    // growing a buffer can need, it comes to the whole of the limit below before the shell's own
    // memory is counted. The test stops if the file cannot be written, since the shell would then
    // report something else.
    ASSERT_TRUE(ts::write_file(line, std::string(30000000, 'a')));
    ts::RunOptions opts;
    // The path is passed as `$1` and quoted, so no character in it can be taken as shell syntax.
    opts.args = {sh_path(), "-c", "read -r x < \"$1\"; echo ${#x}", "name", line};
    opts.in_child = [] {
        struct rlimit sixty_mb = {60000000, 60000000};
        setrlimit(RLIMIT_AS, &sixty_mb);
    };
    ts::RunResult r = ts::run(opts);
    // Nothing printed means that the `echo` after the failed `read` was not reached: running out
    // of memory ends the whole shell with status 2, not just the builtin.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavrin-sh: out of memory\n");
    EXPECT_EQ(r.status, 2);
}
#endif

} // namespace

namespace {

// A script in a regular file on standard input is read ahead in blocks, but
// every command that reads standard input (the read builtin, a child, a
// redirection of descriptor 0) finds it just after the command's own line.
TEST(StandardInput, RegularFileKeepsItsOffset) {
    ts::TempDir dir;
    std::string script = dir.file("script");
    // Each reading command is followed by text that only it should consume. `head -c 5` takes
    // exactly 12345, so the shell has to go on in the middle of that line with `echo after head`.
    // The three assignments can be run from one block read ahead, and z is printed later to show
    // that they took effect. The `exec` line keeps the script on descriptor 3 and continues with
    // commands from the other file.
    ts::write_file(script, "echo a\n"
                           "read x\n"
                           "line two\n"
                           "echo \"x=$x\"\n"
                           "sh -c 'read y; echo \"y=$y\"'\n"
                           "line four\n"
                           "head -c 5; echo\n"
                           "12345echo after head\n"
                           "x=1; y=2; z=3\n"
                           "exec 3<&0 0<" +
                               dir.file("other") +
                               "\n"
                               "echo back in the script\n");
    // These lines run as commands once descriptor 0 is this file. `exec 0<&3` then returns to the
    // script, which must continue just after the `exec` line that left it; any block read ahead
    // before the switch may not be lost or run twice.
    ts::write_file(dir.file("other"), "echo other $z\nexec 0<&3\n");
    ts::RunOptions opts;
    opts.args = {sh_path()};
    // Descriptor 0 is replaced here because the test needs a regular file, which has an offset
    // that can be set back. The offset belongs to the open file and is shared with every child
    // that inherits it, which is how `sh` and `head` can take up where the shell stopped.
    opts.in_child = [script] {
        int fd = open(script.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0)
            _exit(99);
        // The copy on descriptor 0 is enough; closing the first one leaves the shell with no extra
        // descriptor on its script.
        close(fd);
    };
    ts::RunResult r = ts::run(opts);
    EXPECT_EQ(r.out,
              "a\nx=line two\ny=line four\n12345\nafter head\nother 3\nback in the script\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

} // namespace
