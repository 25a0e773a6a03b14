// test and "[": a recursive-descent evaluator over the argument words.
// Which role an ambiguous word such as "!", "(" or "=" plays depends on how
// many words remain, so every rule below looks at that count first.
#include "builtins_io.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Parentheses nest by recursion, so their depth is limited well within the
// stack; a chain of "!" is counted in a loop and needs no limit.
constexpr int max_test_nesting = 1000;

struct test_parser {
    char **words;
    int end; // one past the last word of the expression
    int pos;
    bool error;
    int depth; // parentheses open around the current position
};

enum class binary_op { eq_str, ne_str, lt_str, gt_str, eq, ne, lt, le, gt, ge, nt, ot, ef };

struct binary_entry {
    std::string_view name;
    binary_op op;
};

// In lookup order.
constexpr std::array<binary_entry, 14> binary_ops{{
    {"=", binary_op::eq_str},
    {"==", binary_op::eq_str},
    {"!=", binary_op::ne_str},
    {"<", binary_op::lt_str},
    {">", binary_op::gt_str},
    {"-eq", binary_op::eq},
    {"-ne", binary_op::ne},
    {"-lt", binary_op::lt},
    {"-le", binary_op::le},
    {"-gt", binary_op::gt},
    {"-ge", binary_op::ge},
    {"-nt", binary_op::nt},
    {"-ot", binary_op::ot},
    {"-ef", binary_op::ef},
}};

constexpr std::string_view unary_letters = "bcdefgGhkLnOprsStuwxz";

const binary_entry *find_binary(std::string_view word) {
    for (const binary_entry &e : binary_ops)
        if (e.name == word)
            return &e;
    return nullptr;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal integer as written: its sign and its digits without leading
// zeros. Integers are compared in this form so that numbers of any length
// compare exactly instead of saturating at the limits of a machine word.
struct decimal {
    bool negative;
    std::string_view digits;
};

bool parse_decimal(std::string_view word, decimal &out) {
    size_t i = 0;
    while (i < word.size() && is_space(word[i]))
        ++i;
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-'))
        negative = word[i++] == '-';
    size_t first = i;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9')
        ++i;
    if (i == first || i != word.size())
        return false;
    std::string_view digits = word.substr(first);
    while (digits.size() > 1 && digits[0] == '0')
        digits.remove_prefix(1);
    // Minus zero is zero.
    out = {negative && digits != "0", digits};
    return true;
}

int compare_decimal(const decimal &a, const decimal &b) {
    if (a.negative != b.negative)
        return a.negative ? -1 : 1;
    int magnitude = 0;
    if (a.digits.size() != b.digits.size())
        magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
    else if (int c = a.digits.compare(b.digits); c != 0)
        magnitude = c < 0 ? -1 : 1;
    return a.negative ? -magnitude : magnitude;
}

bool mtime_after(const struct stat &a, const struct stat &b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec)
        return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

bool binary_test(test_parser &p, binary_op op, const char *a, const char *b) {
    std::string_view sa = a, sb = b;
    switch (op) {
    case binary_op::eq_str:
        return sa == sb;
    case binary_op::ne_str:
        return sa != sb;
    case binary_op::lt_str:
        return sa < sb;
    case binary_op::gt_str:
        return sa > sb;
    case binary_op::nt:
    case binary_op::ot:
    case binary_op::ef: {
        struct stat st_a, st_b;
        bool has_a = stat(a, &st_a) == 0;
        bool has_b = stat(b, &st_b) == 0;
        if (op == binary_op::nt)
            return has_a && (!has_b || mtime_after(st_a, st_b));
        if (op == binary_op::ot)
            return has_b && (!has_a || mtime_after(st_b, st_a));
        return has_a && has_b && st_a.st_dev == st_b.st_dev && st_a.st_ino == st_b.st_ino;
    }
    default:
        break;
    }
    decimal da, db;
    if (!parse_decimal(sa, da) || !parse_decimal(sb, db)) {
        shell_error("test: integer expression expected");
        p.error = true;
        return false;
    }
    int c = compare_decimal(da, db);
    switch (op) {
    case binary_op::eq:
        return c == 0;
    case binary_op::ne:
        return c != 0;
    case binary_op::lt:
        return c < 0;
    case binary_op::le:
        return c <= 0;
    case binary_op::gt:
        return c > 0;
    default:
        return c >= 0;
    }
}

// "-t" reads its operand as atoi would; numbers beyond the range of a
// descriptor name no terminal.
bool is_terminal_fd(const char *s) {
    errno = 0;
    long fd = strtol(s, nullptr, 10);
    if (errno == ERANGE || fd < INT_MIN || fd > INT_MAX)
        return false;
    return isatty(static_cast<int>(fd)) == 1;
}

bool unary_test(char letter, const char *s) {
    switch (letter) {
    case 'n':
        return *s != '\0';
    case 'z':
        return *s == '\0';
    case 't':
        return is_terminal_fd(s);
    case 'r':
        return access(s, R_OK) == 0;
    case 'w':
        return access(s, W_OK) == 0;
    case 'x':
        return access(s, X_OK) == 0;
    case 'h':
    case 'L': {
        struct stat st;
        return lstat(s, &st) == 0 && S_ISLNK(st.st_mode);
    }
    default:
        break;
    }
    struct stat st;
    if (stat(s, &st) != 0)
        return false;
    switch (letter) {
    case 'b':
        return S_ISBLK(st.st_mode);
    case 'c':
        return S_ISCHR(st.st_mode);
    case 'd':
        return S_ISDIR(st.st_mode);
    case 'f':
        return S_ISREG(st.st_mode);
    case 'p':
        return S_ISFIFO(st.st_mode);
    case 'S':
        return S_ISSOCK(st.st_mode);
    case 'g':
        return (st.st_mode & S_ISGID) != 0;
    case 'u':
        return (st.st_mode & S_ISUID) != 0;
    case 'k':
        return (st.st_mode & S_ISVTX) != 0;
    case 'G':
        return st.st_gid == getegid();
    case 'O':
        return st.st_uid == geteuid();
    case 's':
        return st.st_size > 0;
    default:
        // "-e": it exists.
        return true;
    }
}

bool parse_or(test_parser &p);

// Each "!" negates what follows; they are taken in a loop rather than by
// recursion, so that a long chain of them cannot exhaust the stack.
bool primary(test_parser &p) {
    bool negate = false;
    for (;;) {
        int n = p.end - p.pos;
        if (n < 1) {
            p.error = true;
            return false;
        }
        std::string_view word = p.words[p.pos];
        if (n >= 3) {
            if (const binary_entry *e = find_binary(p.words[p.pos + 1])) {
                const char *a = p.words[p.pos];
                const char *b = p.words[p.pos + 2];
                p.pos += 3;
                return binary_test(p, e->op, a, b) != negate;
            }
        }
        if (word == "!" && n != 1) {
            ++p.pos;
            negate = !negate;
            continue;
        }
        if (word == "(" && n >= 3) {
            if (p.depth >= max_test_nesting) {
                shell_error("test: nesting too deep");
                p.error = true;
                return false;
            }
            ++p.pos;
            ++p.depth;
            bool result = parse_or(p);
            --p.depth;
            if (p.pos < p.end && std::string_view(p.words[p.pos]) == ")")
                ++p.pos;
            else
                p.error = true;
            return result != negate;
        }
        if (n != 1 && word.size() == 2 && word[0] == '-' &&
            unary_letters.find(word[1]) != std::string_view::npos) {
            const char *operand = p.words[p.pos + 1];
            p.pos += 2;
            return unary_test(word[1], operand) != negate;
        }
        ++p.pos;
        return word.empty() == negate;
    }
}

bool current_is(const test_parser &p, std::string_view word) {
    return p.pos < p.end && p.words[p.pos] == word;
}

// Both sides of "-a" and "-o" are always evaluated, so that an error on
// either side is reported.
bool parse_and(test_parser &p) {
    bool result = primary(p);
    while (!p.error && current_is(p, "-a")) {
        ++p.pos;
        bool right = primary(p);
        result = result && right;
    }
    return result;
}

bool parse_or(test_parser &p) {
    bool result = parse_and(p);
    while (!p.error && current_is(p, "-o")) {
        ++p.pos;
        bool right = parse_and(p);
        result = result || right;
    }
    return result;
}

} // namespace

int builtin_test(int argc, char **argv) {
    int end = argc;
    if (argc > 0 && std::string_view(argv[0]) == "[") {
        if (argc < 2 || std::string_view(argv[argc - 1]) != "]") {
            shell_error("[: missing `]'");
            return 2;
        }
        end = argc - 1;
    }
    if (end <= 1)
        return 1;
    test_parser p{argv, end, 1, false, 0};
    bool result = parse_or(p);
    if (p.error)
        return 2;
    if (p.pos < p.end) {
        shell_error("test: too many arguments");
        return 2;
    }
    return result ? 0 : 1;
}
