// Behaviours that scripts written for other shells rely on, each with the
// neighbouring cases that must keep working.
#include "script_case.h"

#include <string>

namespace {

// Prints the number of fields and each one in brackets.
const std::string show =
    "show() { printf '%s' \"$#:\"; for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; }; ";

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

SCRIPT_CASES(BracedAt,
             script_case{"quoted", show + "set -- a 'b c' ''; show \"${@}\"; show \"$@\"",
                         "3:[a][b c][]\n3:[a][b c][]\n"},
             script_case{"no_parameters", show + "show \"${@}\"; show \"x${@}\"", "0:\n1:[x]\n"},
             script_case{"unquoted", show + "set -- a 'b c'; show ${@}; show ${*}; show \"${*}\"",
                         "3:[a][b][c]\n3:[a][b][c]\n1:[a b c]\n"},
             script_case{"joined_with_text", show + "set -- a b; show \"<${@}>\"", "2:[<a][b>]\n"});

SCRIPT_CASES(
    LongOptions, script_case{"errexit_stops", "set -o errexit; false; echo not", "", "", 1},
    script_case{"errexit_off_again", "set -o errexit; set +o errexit; false; echo goes on",
                "goes on\n"},
    script_case{"xtrace", "set -o xtrace; echo a; set +o xtrace; echo b", "a\nb\n",
                "+ echo a\n+ set +o xtrace\n"},
    script_case{"flags_show_them", "set -o errexit -o xtrace; echo $- >&2; set +ex; echo $-", "\n",
                "+ echo ex\nex\n+ set +ex\n"},
    script_case{"other_names_accepted", "set -o nounset; set -o pipefail; set -o; echo $-", "\n"});

SCRIPT_CASES(ReadNul,
             script_case{"dropped", "printf 'a\\0b c\\n' | { read x y; echo \"[$x][$y]\"; }",
                         "[ab][c]\n"},
             script_case{"raw_and_escaped",
                         "printf 'a\\0\\\\b\\n' | { read -r x; echo \"[$x]\"; }; "
                         "printf '\\0\\0x\\0\\n' | { read x; echo \"[$x]\"; }",
                         "[a\\b]\n[x]\n"},
             script_case{"reply", "printf '\\0 a \\0\\n' | { read; echo \"[$REPLY]\"; }",
                         "[ a ]\n"});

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

} // namespace
