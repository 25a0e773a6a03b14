// A precedence-climbing evaluator. Arithmetic wraps around in two's
// complement, so every operation that could overflow is done unsigned.
#include "arith.h"
#include "shell.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The text is one or two characters long, with a terminator in text[1] for the short ones, and a
// higher prec binds tighter: * at 10 is grouped before + at 9.
struct binary_op {
    const char *text;
    int prec;
};

// The first entry that is a prefix of the input wins, so two-character
// operators come before their one-character prefixes.
constexpr binary_op binary_ops[] = {
    {"||", 1}, {"&&", 2}, {"==", 6}, {"!=", 6}, {"<=", 7}, {">=", 7},
    {"<<", 8}, {">>", 8}, {"|", 3},  {"^", 4},  {"&", 5},  {"<", 7},
    {">", 7},  {"+", 9},  {"-", 9},  {"*", 10}, {"/", 10}, {"%", 10},
};

// The state of one evaluation, passed by reference down the whole recursion. p only moves forward,
// and once error is set binary_level takes no more operators and name_operand stores nothing.
struct arith_state {
    const char *p;
    int error;
    int depth;
};

long wrap_add(long a, long b) {
    return static_cast<long>(static_cast<unsigned long>(a) + static_cast<unsigned long>(b));
}
long wrap_sub(long a, long b) {
    return static_cast<long>(static_cast<unsigned long>(a) - static_cast<unsigned long>(b));
}
long wrap_mul(long a, long b) {
    return static_cast<long>(static_cast<unsigned long>(a) * static_cast<unsigned long>(b));
}

// The cast matters: isspace is undefined for a negative char, which a byte from 0x80 on can be.
void skip_ws(arith_state &st) {
    while (isspace(static_cast<unsigned char>(*st.p)))
        st.p++;
}

// A lone = or ! matches nothing, because their entries need the second character too. The text is
// only looked at; binary_level steps over the operator once it accepts the precedence.
const binary_op *match_op(const char *p) {
    for (const binary_op &op : binary_ops)
        if (p[0] == op.text[0] && (!op.text[1] || p[1] == op.text[1]))
            return &op;
    return nullptr;
}

// Division and remainder, shared by the operators and "/=" and "%=".
long divide(arith_state &st, char op, long left, long right) {
    if (right == 0) {
        st.error = arith_div_zero;
        return 0;
    }
    // The smallest long divided by -1 overflows, and the processor may trap on it, for the
    // remainder as well. Multiplying wraps instead, and a remainder by -1 is 0 for any left side.
    if (right == -1)
        return op == '/' ? wrap_mul(left, -1) : 0;
    return op == '/' ? left / right : left % right;
}

long combine(arith_state &st, const char *op, long l, long r) {
    // Brings the count into 0 to 63, since shifting by a negative count or by the full width is
    // undefined: 65 becomes 1 and -1 becomes 63.
    int shift = static_cast<int>(((r % 64) + 64) % 64);
    switch (op[0]) {
    case '|':
        return op[1] == '|' ? (l || r) : (l | r);
    case '&':
        return op[1] == '&' ? (l && r) : (l & r);
    case '=':
        return l == r;
    case '!':
        return l != r;
    case '<':
        if (op[1] == '=')
            return l <= r;
        if (op[1] == '<')
            return static_cast<long>(static_cast<unsigned long>(l) << shift);
        return l < r;
    case '>':
        if (op[1] == '=')
            return l >= r;
        if (op[1] == '>')
            return l >> shift;
        return l > r;
    case '^':
        return l ^ r;
    case '+':
        return wrap_add(l, r);
    case '-':
        return wrap_sub(l, r);
    case '*':
        return wrap_mul(l, r);
    default:
        return divide(st, op[0], l, r);
    }
}

// An unset variable counts as 0, as does text that does not start with a number. Base 0 reads 0x10
// as 16 and 010 as 8.
long var_value(const char *name) {
    const char *v = get_var(name);
    return v ? strtol(v, nullptr, 0) : 0;
}

void store(const char *name, long v) {
    char num[32];
    snprintf(num, sizeof num, "%ld", v);
    set_var(name, num, -1);
}

long binary(arith_state &st, int minp);

long name_operand(arith_state &st) {
    const char *start = st.p;
    while (isalnum(static_cast<unsigned char>(*st.p)) || *st.p == '_')
        st.p++;
    // var_value and store pass the name on without a length, so it needs a terminated copy of its
    // own.
    char *name = temp_strndup(start, static_cast<size_t>(st.p - start));
    skip_ws(st);
    const char *p = st.p;
    // The second test leaves "a == b" to binary_level as a comparison. The right side is parsed
    // from precedence 0, so "a = b = 3" sets b first and then a.
    if (p[0] == '=' && p[1] != '=') {
        st.p++;
        long v = binary(st, 0);
        if (st.error)
            return 0;
        store(name, v);
        return v;
    }
    // strchr also finds the terminator, so the end of the text has to be ruled out first.
    if (p[0] && strchr("+-*/%", p[0]) && p[1] == '=') {
        char op = p[0];
        st.p += 2;
        long r = binary(st, 0);
        if (st.error)
            return 0;
        // Read after the right side has run, so an assignment in there counts: "a += (a = 2)"
        // leaves 4 in a.
        long cur = var_value(name);
        long v;
        if (op == '+')
            v = wrap_add(cur, r);
        else if (op == '-')
            v = wrap_sub(cur, r);
        else if (op == '*')
            v = wrap_mul(cur, r);
        else
            v = divide(st, op, cur, r);
        if (st.error)
            return 0;
        store(name, v);
        return v;
    }
    if ((p[0] == '+' && p[1] == '+') || (p[0] == '-' && p[1] == '-')) {
        st.p += 2;
        long cur = var_value(name);
        // p still points at the operator, although st.p is past it. The variable gets the new
        // value while the expression gets the old one.
        store(name, p[0] == '+' ? wrap_add(cur, 1) : wrap_sub(cur, 1));
        return cur;
    }
    return var_value(name);
}

// Parses one operand with its prefix operators. Signs are gathered in a loop, so "- -5" flips sign
// twice and gives 5 without recursing, while ! and ~ recurse for their operand. One pair of
// parentheses costs two levels of depth, one here and one in binary.
long unary(arith_state &st) {
    if (st.depth >= max_arith_nesting || stack_exhausted()) {
        st.error = arith_syntax;
        return 0;
    }
    st.depth++;
    long sign = 1;
    long result = 0;
    for (;;) {
        skip_ws(st);
        char c = *st.p;
        if (c == '(') {
            st.p++;
            long v = binary(st, 0);
            skip_ws(st);
            if (*st.p == ')')
                st.p++;
            else
                st.error = arith_syntax;
            result = wrap_mul(sign, v);
        } else if (c == '-') {
            sign = -sign;
            st.p++;
            continue;
        } else if (c == '+') {
            st.p++;
            continue;
        } else if (c == '!') {
            st.p++;
            result = wrap_mul(sign, unary(st) == 0 ? 1 : 0);
        } else if (c == '~') {
            st.p++;
            result = wrap_mul(sign, ~unary(st));
        } else if (isdigit(static_cast<unsigned char>(c))) {
            char *end;
            // strtol stops at the first character that does not fit the base: "08" is read as
            // octal 0, and the 8 left over ends as a syntax error in arith_eval.
            long v = strtol(st.p, &end, 0);
            st.p = end;
            result = wrap_mul(sign, v);
        } else if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
            result = wrap_mul(sign, name_operand(st));
        } else {
            st.error = arith_syntax;
            result = 0;
        }
        break;
    }
    st.depth--;
    return result;
}

long binary_level(arith_state &st, int minp);

// Guards the recursion around binary_level. The depth is raised and lowered here, so the several
// returns in there cannot leave it unbalanced.
long binary(arith_state &st, int minp) {
    if (st.depth >= max_arith_nesting || stack_exhausted()) {
        st.error = arith_syntax;
        return 0;
    }
    st.depth++;
    long v = binary_level(st, minp);
    st.depth--;
    return v;
}

// Takes operators of at least minp and leaves weaker ones to the caller.
long binary_level(arith_state &st, int minp) {
    long left = unary(st);
    for (;;) {
        skip_ws(st);
        const binary_op *op = match_op(st.p);
        if (op && op->prec >= minp && !st.error) {
            st.p += op->text[1] ? 2 : 1;
            // One level higher makes equal operators group from the left: in 10-4-3 the right side
            // stops after 4, left becomes 6, and the loop then takes off 3.
            long right = binary(st, op->prec + 1);
            left = combine(st, op->text, left, right);
            continue;
        }
        // Right operands are parsed with minp of 2 or more, so the ? is left to the outermost
        // level and "1+2 ? 3 : 4" tests the whole sum.
        if (*st.p == '?' && minp == 0 && !st.error) {
            st.p++;
            long a = binary(st, 0);
            skip_ws(st);
            if (*st.p != ':') {
                // An error from the middle part, such as a division by zero, is kept rather than
                // replaced.
                if (!st.error)
                    st.error = arith_syntax;
                return 0;
            }
            st.p++;
            long b = binary(st, 0);
            left = left ? a : b;
            continue;
        }
        return st.error ? 0 : left;
    }
}

} // namespace

// The result is 0 whenever error is set. Empty text is a syntax error, as unary finds no operand.
long arith_eval(const char *text, int *error) {
    arith_state st{text, arith_ok, 0};
    long v = binary(st, 0);
    skip_ws(st);
    // Text left over is an error of its own only if nothing failed before: "1/0+2" stops at the +
    // and still reports the division by zero.
    if (*st.p && !st.error)
        st.error = arith_syntax;
    *error = st.error;
    return st.error ? 0 : v;
}
