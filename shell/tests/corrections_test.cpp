// Behaviours that scripts written for other shells rely on, each with the
// neighbouring cases that must keep working.
#include "script_case.h"

#include <string>

namespace {

// Prints the number of fields and each one in brackets.
const std::string show =
    "show() { printf '%s' \"$#:\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; }; ";

// White space in IFS merges with a separator beside it, so "key : value" has two fields. Other
// separators each end a field: ":a" starts with an empty one, but "a:" adds none after it. With
// IFS=' _', the leading " _ " of " _ a b _ " ends an empty field and the last one only ends b,
// which makes three. In read, the last name takes the rest of the line: "x:" loses its separator,
// but "x:y:" stays whole.
SCRIPT_CASES(
    FieldSplitting,
    script_case{"white_space_joins_the_separator", show + "IFS=': '; x='key : value'; show $x",
                "2:[key][value]\n"},
    script_case{"separator_at_the_end_ends_the_field",
                show + "IFS=' _'; x=' _ a b _ '; show $x; x='a _'; show $x", "3:[][a][b]\n1:[a]\n"},
    script_case{"other_separators",
                show + "IFS=:; for x in a::b: :a a: '' : :: a:b; do show $x; done",
                "3:[a][][b]\n2:[][a]\n1:[a]\n0:\n1:[]\n2:[][]\n2:[a][b]\n"},
    script_case{"mixed",
                show + "IFS=' :'; x=' :a'; show $x; x='a: :b'; show $x; x=' a  b '; show $x",
                "2:[][a]\n3:[a][][b]\n2:[a][b]\n"},
    script_case{"ifs_unset_and_empty",
                show + "x=' a  b '; unset IFS; show $x; IFS=; show $x; IFS=' '; show \"$x\"",
                "2:[a][b]\n1:[ a  b ]\n1:[ a  b ]\n"},
    script_case{"read_uses_the_same_rule",
                "printf 'key : value\\n' | { IFS=': ' read a b; echo \"[$a][$b]\"; }; "
                "printf ' _ a b _ \\n' | { IFS=' _' read a b c d; echo \"[$a][$b][$c][$d]\"; }; "
                "printf 'a : b : c\\n' | { IFS=': ' read a b; echo \"[$a][$b]\"; }; "
                "printf 'x:\\n' | { IFS=: read a; echo \"[$a]\"; }; "
                "printf 'x:y:\\n' | { IFS=: read a; echo \"[$a]\"; }",
                "[key][value]\n[][a][b][]\n[a][b : c]\n[x]\n[x:y:]\n"});

// A word that replaces an unquoted expansion is split like any other, except for its quoted parts.
// The colon decides whether empty counts as unset: with e empty, ${e:-c d} gives two fields but
// ${e-a b} gives none. The first case needs PAGER unset or empty when the script starts.
SCRIPT_CASES(AlternativeWords,
             script_case{"default_word_is_split",
                         show +
                             "show ${PAGER:-less -R} \"${PAGER:-less -R}\" ${PAGER:-\"less -R\"}",
                         "4:[less][-R][less -R][less -R]\n"},
             script_case{"every_form", show + "v=x; e=; show ${u-a b} ${e:-c d} ${v+e f} ${v:+g h}",
                         "8:[a][b][c][d][e][f][g][h]\n"},
             script_case{"quoted_parts_stay_whole", show + "show ${u:-'a b' c} ${u-a\\ b}",
                         "3:[a b][c][a b]\n"},
             script_case{"set_values_are_not_replaced",
                         show + "v='1 2'; e=; show ${v-a b} ${e-a b} ${u+a b}", "2:[1][2]\n"},
             script_case{"other_ifs",
                         show + "IFS=:; show ${u:-a:b} ${u:-a b}; unset IFS; show ${u:-a  b}",
                         "3:[a][b][a b]\n2:[a][b]\n"},
             script_case{"assignment_is_not_split", "x=${u:-a  b}; echo \"[$x]\"", "[a  b]\n"});

// Quoted, each parameter stays one field, even an empty one, and with no parameters there is no
// field at all, unless text such as the x keeps one alive. Adjoining text sticks to the first and
// last parameter. Unquoted, 'b c' is split again, hence three fields from two parameters.
SCRIPT_CASES(BracedAt,
             script_case{"quoted", show + "set -- a 'b c' ''; show \"${@}\"; show \"$@\"",
                         "3:[a][b c][]\n3:[a][b c][]\n"},
             script_case{"no_parameters", show + "show \"${@}\"; show \"x${@}\"", "0:\n1:[x]\n"},
             script_case{"unquoted", show + "set -- a 'b c'; show ${@}; show ${*}; show \"${*}\"",
                         "3:[a][b][c]\n3:[a][b][c]\n1:[a b c]\n"},
             script_case{"joined_with_text", show + "set -- a b; show \"<${@}>\"", "2:[<a][b>]\n"});

// The command that turns tracing off is itself still traced, so it shows up in the expected errors
// while the echo after it does not. nounset and pipefail are accepted but add no letter to $-, and
// a bare "set -o" prints nothing, so the last case outputs just the newline of its echo.
SCRIPT_CASES(
    LongOptions, script_case{"errexit_stops", "set -o errexit; false; echo not", "", "", 1},
    script_case{"errexit_off_again", "set -o errexit; set +o errexit; false; echo goes on",
                "goes on\n"},
    script_case{"xtrace", "set -o xtrace; echo a; set +o xtrace; echo b", "a\nb\n",
                "+ echo a\n+ set +o xtrace\n"},
    script_case{"flags_show_them", "set -o errexit -o xtrace; echo $- >&2; set +ex; echo $-", "\n",
                "+ echo ex\nex\n+ set +ex\n"},
    script_case{"other_names_accepted", "set -o nounset; set -o pipefail; set -o; echo $-", "\n"});

// NUL bytes vanish without ending the line or splitting a field: a, NUL, b is read as "ab". The
// doubled backslashes leave the \0 for the script's printf to turn into the byte. Without a name,
// read keeps the blanks around the text in REPLY.
SCRIPT_CASES(ReadNul,
             script_case{"dropped", "printf 'a\\0b c\\n' | { read x y; echo \"[$x][$y]\"; }",
                         "[ab][c]\n"},
             script_case{"raw_and_escaped",
                         "printf 'a\\0\\\\b\\n' | { read -r x; echo \"[$x]\"; }; "
                         "printf '\\0\\0x\\0\\n' | { read x; echo \"[$x]\"; }",
                         "[a\\b]\n[x]\n"},
             script_case{"reply", "printf '\\0 a \\0\\n' | { read; echo \"[$REPLY]\"; }",
                         "[ a ]\n"});

// $$ stays the main shell's process number in subshells, background jobs and pipeline members, so
// tmp.$$ names the same file on both sides and a kill from a subshell reaches the parent's trap.
// Only a newly started sh gets a number of its own.
SCRIPT_CASES(
    ShellPid,
    script_case{"subshell_file_is_the_parents",
                "(echo data >tmp.$$); cat tmp.$$; [ \"$(echo $$)\" = $$ ] && echo same",
                "data\nsame\n"},
    script_case{"background_job", "p=$$; (echo $$ >bg) & wait; [ \"$(cat bg)\" = $p ] && echo same",
                "same\n"},
    script_case{"pipeline_member", "echo $$ | { read p; [ $p = $$ ] && echo same; }", "same\n"},
    script_case{"kill_from_a_subshell", "trap 'echo got it' USR1; (kill -USR1 $$); echo after",
                "got it\nafter\n"},
    script_case{"new_shell_has_its_own",
                "sh -c 'echo $$' >inner; [ \"$(cat inner)\" != $$ ] && echo own", "own\n"});

// A failed expansion gives its command status 1 before the command has any effect: nothing runs,
// no file is created, and assignments already made are undone. After a=2 b=3 c=$((1/0)), a is 1
// again and b is unset. The script then goes on with the next command, except after ${u?}, which
// ends it with status 1.
SCRIPT_CASES(
    ExpansionErrors,
    script_case{"assignment_not_made", "n=5; n=$((4/0)) && echo ok; echo \"$? $n\"", "1 5\n",
                "kavrin-sh: division by zero: 4/0\n"},
    script_case{"earlier_assignments_taken_back",
                "a=1; unset b; a=2 b=3 c=$((1/0)); echo \"$? $a ${b-unset} ${c-unset}\"",
                "1 1 unset unset\n", "kavrin-sh: division by zero: 1/0\n"},
    script_case{"command_does_not_run",
                "echo $((1+)) x; echo $?; /bin/echo ${a!} x; echo $?; echo $((2*3)) runs",
                "1\n1\n6 runs\n",
                "kavrin-sh: arithmetic syntax error: 1+\nkavrin-sh: {a!}: bad substitution\n"},
    script_case{
        "prefix_assignments",
        "f() { echo f; }; v=old; v=$((1/0)) f; echo \"$? $v\"; v=${a!} /bin/echo x; echo $?",
        "1 old\n1\n", "kavrin-sh: division by zero: 1/0\nkavrin-sh: {a!}: bad substitution\n"},
    script_case{"for_list", "for i in a $((1/0)) b; do echo $i; done; echo $?", "1\n",
                "kavrin-sh: division by zero: 1/0\n"},
    script_case{"case_subject_and_pattern",
                "case ${a!} in *) echo ran;; esac; echo $?; case a in $((1/0))) ;; *) echo "
                "other;; esac; echo $?",
                "1\n1\n", "kavrin-sh: {a!}: bad substitution\nkavrin-sh: division by zero: 1/0\n"},
    script_case{"redirection_target", "{ echo x; } >${a!}; echo $?; : >ok; echo $?", "1\n0\n",
                "kavrin-sh: {a!}: bad substitution\n"},
    script_case{"here_document_body", "cat <<E\na $((1/0))\nE\necho $?; cat <<E\nb $((2*3))\nE",
                "1\nb 6\n", "kavrin-sh: division by zero: 1/0\n"},
    script_case{"no_file_for_a_command_that_fails", "echo ${a!} >f; [ -e f ] || echo none",
                "none\n", "kavrin-sh: {a!}: bad substitution\n"},
    script_case{"unset_parameter_ends_a_script", "echo ${u?} x; echo not", "",
                "kavrin-sh: u: parameter not set\n", 1},
    script_case{"good_expansions_unchanged", "x=7; echo $((x/2)) ${#x} ${x:-d} ${u:-d}",
                "3 1 7 d\n"});

// In an interactive shell ${name?} stops its command, and the shell goes on.
TEST(ExpansionErrors, UnsetParameterInteractive) {
    ts::RunOptions opts;
    // The -i asks for interactive behaviour although the commands come from -c; without it the
    // first ${u?} would end the shell.
    opts.args = {sh_path(), "-i", "-c",
                 "echo ${u?} x; echo $?; v=${u?}; echo \"${v-unset}\"; echo ${u?oops}; echo end"};
    ts::RunResult r = ts::run(opts);
    EXPECT_EQ(r.out, "1\nunset\nend\n");
    // The third message carries the word given after the question mark in place of the standard
    // text.
    EXPECT_EQ(r.err, "kavrin-sh: u: parameter not set\nkavrin-sh: u: parameter not set\n"
                     "kavrin-sh: u: oops\n");
    EXPECT_EQ(r.status, 0);
}

// Writers of here-document bodies larger than a pipe holds, fed to each kind
// of command the shell runs itself, leave no zombie.
SCRIPT_CASES(HereDocumentWriters,
             script_case{"three_hundred_leave_no_zombie",
                         "big=$(printf '%070000d' 0); f() { :; }; i=0; while [ $i -lt 75 ]; do\n"
                         "true <<E\n$big\nE\nf <<E\n$big\nE\n{ :; } <<E\n$big\nE\n"
                         "while false; do :; done <<E\n$big\nE\ni=$((i+1)); done\n"
                         "ps -o stat= --ppid $$ | grep -c Z",
                         "0\n", "", 1},
             script_case{"body_still_read_whole",
                         "big=$(printf '%070000d' 7); read -r x <<E\n$big\nE\necho ${#x}; "
                         "{ read -r y; } <<E\n$big\nE\n[ \"$x\" = \"$y\" ] && echo same",
                         "70000\nsame\n"});

// An alias text with newlines must be read as several lines, so that a list may continue after &&
// and a for loop may spread over them. A newline at its end must not disturb the command that
// follows.
SCRIPT_CASES(MultiLineAlias,
             script_case{"two_lines", "alias two='echo one\necho two'\ntwo\necho after",
                         "one\ntwo\nafter\n"},
             script_case{
                 "lists_over_lines",
                 "alias c='echo a &&\necho b\nfor i in 1 2\ndo echo $i; done'\nc; echo after",
                 "a\nb\n1\n2\nafter\n"},
             script_case{"trailing_newline", "alias t='echo t\n'\nt\necho after", "t\nafter\n"},
             script_case{"one_line_unchanged", "alias o='echo a; echo b'\no", "a\nb\n"});

// The body is kept with the function and read from its start at each call, so "f; f" prints it
// twice. Bodies follow the line in the order of their operators, even when one belongs to a
// function: B's text waits until k is called, hence a, c, b. Variables in a body take their values
// at the call, not at the definition.
SCRIPT_CASES(FunctionHereDocuments,
             script_case{"on_the_definition", "f() { cat; } <<E\nbody\nE\nf; f", "body\nbody\n"},
             script_case{"two_in_the_body", "h() { cat <<A; cat <<B; }\none\nA\ntwo\nB\nh; h",
                         "one\ntwo\none\ntwo\n"},
             script_case{"beside_others_on_the_line",
                         "cat <<A; k() { cat <<B; }; cat <<C\na\nA\nb\nB\nc\nC\nk", "a\nc\nb\n"},
             script_case{"inside_the_body", "m() {\ncat <<X\ninner\nX\n}\nm; m", "inner\ninner\n"},
             script_case{"tabs_stripped", "n() { cat <<-Y; }\n\t\ttabbed\n\tY\nn", "tabbed\n"},
             script_case{"expanded_at_each_call", "g() { cat <<E; }\nv=$v\nE\nv=1; g; v=2; g",
                         "v=1\nv=2\n"});

// A backslash before a newline removes both, even within the name, so ${#x} split that way still
// gives 3. In single quotes both characters stay, and an escaped backslash leaves the newline
// after it as an ordinary one.
SCRIPT_CASES(ContinuedLinesInBraces,
             script_case{"name", "x=val; echo ${x\\\n} \"${x\\\n}\" ${#x\\\n}", "val val 3\n"},
             script_case{"word", "echo ${u:-a\\\nb} \"${u:-a\\\nb}\"", "ab ab\n"},
             script_case{"single_quotes_keep_it", "echo ${u:-'a\\\nb'}", "a\\\nb\n"},
             script_case{"escaped_backslash_keeps_the_newline", "echo \"${u:-a\\\\\nb}\"",
                         "a\\\nb\n"});

SCRIPT_CASES(HereDocumentLimit,
             script_case{"seventeen_is_a_syntax_error",
                         [] {
                             std::string s = "echo before\n";
                             // Each document gets its own delimiter, E0 to E16, all on one line,
                             // which is one more than the limit of 16.
                             for (int i = 0; i < 17; i++)
                                 s += (i ? "; cat <<E" : "cat <<E") + std::to_string(i);
                             s += "\n";
                             // These bodies are themselves commands, so if the shell ran on into
                             // them after the error, their output would appear after "before".
                             for (int i = 0; i < 17; i++)
                                 s += "echo body" + std::to_string(i) + "\nE" + std::to_string(i) +
                                      "\n";
                             return s + "echo after\n";
                         }(),
                         "before\n",
                         "kavrin-sh: syntax error: more than 16 here-documents on one line\n", 2},
             script_case{"sixteen_are_read",
                         [] {
                             std::string s;
                             for (int i = 0; i < 16; i++)
                                 s += (i ? "; cat <<E" : "cat <<E") + std::to_string(i);
                             s += "\n";
                             // Each body is its own index, so the output 0 to 15 in order proves
                             // that every cat received the right one.
                             for (int i = 0; i < 16; i++)
                                 s += std::to_string(i) + "\nE" + std::to_string(i) + "\n";
                             return s;
                         }(),
                         "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n"});

} // namespace
