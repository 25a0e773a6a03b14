// Word expansion.
#include "expand.h"
#include "arith.h"
#include "exec.h"
#include "vars.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

// Set to 1 when an expansion goes wrong: a bad substitution, a failed arithmetic expression, or
// ${x?...} on an unset parameter in an interactive shell. Expansion still goes on and yields some
// text, and the functions here do not clear the flag, so a caller has to zero it beforehand and
// test it afterwards.
int expand_failed;

namespace {

constexpr size_t exp_initial_capacity = 64;
constexpr size_t passwd_line_max = 1023;

// ${...} and $((...)) forms currently being expanded inside one another.
int expand_nesting;

// Grows the buffer to twice its capacity, or to room for need characters
// when that is more.
void eb_grow(exp_buf *b, size_t need = 0) {
    // An empty buffer starts at 64 and then doubles. With capacity 64, a need of 100 gives 128,
    // while a need of 500 gives exactly 500.
    size_t cap = b->capacity ? b->capacity * 2 : exp_initial_capacity;
    if (cap < need)
        cap = need;
    // Both arrays are replaced together and the old ones are left to temporary storage, so a
    // pointer into b->chars or b->flags must not be kept across a push.
    auto *chars = static_cast<char *>(temp_alloc(cap));
    auto *flags = static_cast<unsigned char *>(temp_alloc(cap));
    if (b->length) {
        memcpy(chars, b->chars, b->length);
        memcpy(flags, b->flags, b->length);
    }
    b->chars = chars;
    b->flags = flags;
    b->capacity = cap;
}

// chars and flags run in parallel: the flag at an index tells how the character at that index came
// about, which later decides splitting and pattern matching.
inline void eb_push(exp_buf *b, char c, unsigned char flag) {
    if (b->length == b->capacity)
        eb_grow(b);
    b->chars[b->length] = c;
    b->flags[b->length] = flag;
    b->length++;
}

// Appends n characters with the same flag at once.
void eb_push_run(exp_buf *b, const char *s, size_t n, unsigned char flag) {
    // A fresh buffer may have no arrays yet, so an empty run must not reach memcpy.
    if (!n)
        return;
    // length does not exceed capacity, so the subtraction cannot wrap. With 60 of 64 used and n =
    // 10, the 4 free places are too few and the buffer grows to 128.
    if (b->capacity - b->length < n)
        eb_grow(b, b->length + n);
    memcpy(b->chars + b->length, s, n);
    memset(b->flags + b->length, flag, n);
    b->length += n;
}

void eb_push_str(exp_buf *b, const char *s, unsigned char flag) {
    eb_push_run(b, s, strlen(s), flag);
}

// A marker takes up a slot with a NUL character of its own. Readers must therefore look at the
// flag first, or they would take the NUL for text.
void eb_marker(exp_buf *b, unsigned char flag) {
    eb_push(b, '\0', flag);
}

// The cast matters for bytes above 127: a negative char is not a valid argument for the ctype
// functions.
bool is_name_start(char c) {
    return isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool is_name_char(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The first index from I on whose flag is a break or an empty marker, or
// END. The flags are looked at eight at a time: only those two have the
// bits 4 and 8.
size_t skip_plain_flags(const unsigned char *f, size_t i, size_t end) {
    constexpr uint64_t marker_bits = 0x0C0C0C0C0C0C0C0Cull;
    while (i + 8 <= end) {
        uint64_t w;
        // memcpy loads eight flags from an address of any alignment. Byte order is irrelevant, as
        // the word is only compared with zero after masking. With a break at index 11, the first
        // word passes, the second stops the loop at 8, and the byte loop below walks on to 11.
        memcpy(&w, f + i, 8);
        if (w & marker_bits)
            break;
        i += 8;
    }
    while (i < end && f[i] != EXP_BREAK && f[i] != EXP_EMPTY)
        i++;
    return i;
}

// Flattens the buffer into one string: a break becomes a space and an empty marker disappears.
// With pattern set, a quoted "*" comes out as "\*" and matches itself, while an unquoted one stays
// active.
char *join(const exp_buf *b, bool pattern) {
    // Only a pattern can gain characters: a backslash before each quoted
    // pattern character.
    auto *out = static_cast<char *>(temp_alloc(pattern ? b->length * 2 + 1 : b->length + 1));
    size_t n = 0;
    if (!pattern) {
        // Everything but breaks and empty markers is copied, in runs.
        const unsigned char *f = b->flags;
        size_t i = 0;
        while (i < b->length) {
            size_t j = skip_plain_flags(f, i, b->length);
            memcpy(out + n, b->chars + i, j - i);
            n += j - i;
            if (j < b->length && f[j] == EXP_BREAK)
                out[n++] = ' ';
            // Steps over the marker that ended the run. When the run reached the end instead, i
            // passes b->length and the loop stops.
            i = j + 1;
        }
        out[n] = '\0';
        return out;
    }
    for (size_t i = 0; i < b->length; i++) {
        unsigned char f = b->flags[i];
        char c = b->chars[i];
        if (f == EXP_BREAK) {
            out[n++] = ' ';
            continue;
        }
        if (f == EXP_EMPTY)
            continue;
        if (pattern && (f & EXP_QUOTED) && strchr("*?[]\\", c))
            out[n++] = '\\';
        out[n++] = c;
    }
    out[n] = '\0';
    return out;
}

// Declared ahead because the expansions are mutually recursive: a double-quoted string holds "$"
// forms, and the word inside ${...} can hold quoted strings again.
size_t expand_dollar(std::string_view t, exp_buf *b, bool quoted);

// After an opening double quote; returns the index after the closing one.
size_t expand_dquote(std::string_view t, size_t i, exp_buf *b) {
    size_t n = t.size();
    while (i < n && t[i] != '"') {
        char c = t[i];
        if (c == '$') {
            // The "$" is consumed before the call, so the loop advances even when expand_dollar
            // returns 0 for a "$" that starts no expansion.
            i++;
            i += expand_dollar(t.substr(i), b, true);
            continue;
        }
        if (c == '`') {
            i++;
            i += expand_backquote(t.substr(i), b, true);
            continue;
        }
        // Before "$", a backquote, a double quote or another backslash, the backslash goes and the
        // next character is literal; a backslash-newline pair vanishes. Otherwise the backslash
        // itself is kept, so "\n" stays two characters.
        if (c == '\\' && i + 1 < n) {
            char d = t[i + 1];
            if (d == '$' || d == '`' || d == '"' || d == '\\') {
                eb_push(b, d, EXP_QUOTED);
                i += 2;
                continue;
            }
            if (d == '\n') {
                i += 2;
                continue;
            }
        }
        eb_push(b, c, EXP_QUOTED);
        i++;
    }
    // A string without a closing quote ends at the end of the text, and the index returned stays
    // within it.
    return i < n ? i + 1 : i;
}

void push_positional(exp_buf *b, char which, bool quoted) {
    unsigned char vflag = quoted ? EXP_QUOTED : EXP_SPLIT;
    // The quotes around "$@" have already left an empty marker, which would produce one empty
    // field. drop_if_empty cancels that, so "$@" without parameters gives no field, while "$*"
    // still gives an empty one.
    if (sh.pos_count == 0) {
        if (which == '@' && quoted)
            b->drop_if_empty = 1;
        return;
    }
    for (int i = 0; i < sh.pos_count; i++) {
        if (i > 0) {
            // With parameters a and b, "$*" joins them by a quoted space that cannot split, giving
            // one field. In the other forms a break keeps them apart whatever IFS holds.
            if (which == '*' && quoted) {
                eb_push(b, ' ', EXP_QUOTED);
            } else {
                eb_marker(b, EXP_BREAK);
                // Each element of a quoted "$@" is a field of its own even
                // when it is empty, as the first one already is through the
                // opening quote's marker.
                if (quoted)
                    eb_marker(b, EXP_EMPTY);
            }
        }
        eb_push_str(b, sh.pos_args[i], vflag);
    }
}

char *join_positional() {
    // Null rather than an empty string, so that ${@-word} treats an empty parameter list as unset
    // and uses the word.
    if (sh.pos_count == 0)
        return nullptr;
    strbuf sb{};
    for (int i = 0; i < sh.pos_count; i++) {
        if (i)
            strbuf_addc(&sb, ' ');
        strbuf_append(&sb, sh.pos_args[i]);
    }
    return strbuf_finish(&sb);
}

void bad_substitution(std::string_view form) {
    // form is a view with no terminating NUL, hence the explicit length. Callers still return the
    // length of the form, so scanning resumes behind it.
    shell_error("%.*s: bad substitution", static_cast<int>(form.size()), form.data());
    sh.last_status = 1;
    expand_failed = 1;
}

// The word of "-" and "+": unquoted it is expanded into the same buffer so
// that its own quotes count, and what is not quoted in it is split like any
// other unquoted expansion result.
void push_alternative(std::string_view word, exp_buf *b, bool quoted) {
    // Inside double quotes the word is expanded to a finished string first and then pushed as
    // quoted, so it cannot split. Unquoted, ${x:-a b} with x unset gives the two fields a and b.
    if (quoted)
        eb_push_str(b, expand_string(temp_strdup(word)), EXP_QUOTED);
    else
        expand_text(word, b, expand_ctx_alternative);
}

void remove_affix(const char *value, char op, bool longest, const char *pat, exp_buf *b,
                  unsigned char vflag) {
    // Works on a private copy, because cuts are made by writing NULs into it. A null value counts
    // as empty, and without a match the value is pushed unchanged.
    char *subject = temp_strdup(value ? value : "");
    size_t n = strlen(subject);
    const char *result = subject;
    if (op == '#') {
        for (size_t k = 0; k <= n; k++) {
            size_t len = longest ? n - k : k;
            char saved = subject[len];
            subject[len] = '\0';
            bool m = pattern_match(pat, subject);
            // The character must be put back before the result is used, since result points into
            // the same string.
            subject[len] = saved;
            if (m) {
                result = subject + len;
                break;
            }
        }
    } else {
        for (size_t k = 0; k <= n; k++) {
            size_t start = longest ? k : n - k;
            if (pattern_match(pat, subject + start)) {
                subject[start] = '\0';
                break;
            }
        }
    }
    eb_push_str(b, result, vflag);
}

// The text inside ${...} without its backslash-newline pairs, which are
// removed there as everywhere else outside single quotes.
std::string_view join_continued_lines(std::string_view inner) {
    if (inner.find("\\\n") == std::string_view::npos)
        return inner;
    auto *out = static_cast<char *>(temp_alloc(inner.size() + 1));
    size_t n = 0;
    bool single = false;
    for (size_t i = 0; i < inner.size(); i++) {
        char c = inner[i];
        if (c == '\'')
            single = !single;
        // Any other backslash pair is copied as a unit. Otherwise the second backslash of an
        // escaped one could seem to start a continuation, or an escaped single quote would toggle
        // the quote state.
        if (c == '\\' && !single && i + 1 < inner.size()) {
            if (inner[i + 1] == '\n') {
                i++;
                continue;
            }
            out[n++] = c;
            c = inner[++i];
        }
        out[n++] = c;
    }
    return std::string_view(out, n);
}

// T starts at "{"; returns the number of characters used.
size_t expand_braced(std::string_view t, exp_buf *b, bool quoted) {
    // close counts from behind the brace. For "{x}y" it is 1, so inner is "x" and used is 3. When
    // no brace closes the form, find_close gives the whole remaining length and nothing is added
    // for the missing brace.
    size_t close = find_close(t.substr(1), '{', '}');
    std::string_view inner = join_continued_lines(t.substr(1, close));
    size_t used = 1 + close + (1 + close < t.size() ? 1 : 0);
    std::string_view form = t.substr(0, used);
    unsigned char vflag = quoted ? EXP_QUOTED : EXP_SPLIT;
    if (expand_nesting >= max_expand_nesting || stack_exhausted()) {
        bad_substitution(form);
        return used;
    }

    size_t i = 0;
    bool length_form = false;
    // A leading "#" asks for a length, as in ${#x}, unless an operator and more text follow:
    // ${#-x} is the parameter "#" with a default. ${#-} has no further text and is the length of
    // $-.
    if (inner.size() > 1 && inner[0] == '#') {
        if (!strchr("-=+?:%#", inner[1]) || inner.size() == 2) {
            length_form = true;
            i = 1;
        }
    }
    size_t j = i;
    // The name is an identifier, a whole run of digits or a single special character. So ${10} is
    // the tenth parameter, whereas $10 is $1 followed by a zero.
    if (j < inner.size() && is_name_start(inner[j])) {
        while (j < inner.size() && is_name_char(inner[j]))
            j++;
    } else if (j < inner.size() && isdigit(static_cast<unsigned char>(inner[j]))) {
        while (j < inner.size() && isdigit(static_cast<unsigned char>(inner[j])))
            j++;
    } else if (j < inner.size()) {
        j++;
    }
    std::string_view name = inner.substr(i, j - i);
    std::string_view rest = inner.substr(j);

    const char *value = nullptr;
    char sbuf[32];
    if (name.empty()) {
        value = nullptr;
    } else if (isdigit(static_cast<unsigned char>(name[0]))) {
        long n = 0;
        for (char c : name) {
            n = n * 10 + (c - '0');
            // Clamping after every digit keeps an overlong number at INT_MAX instead of letting it
            // wrap round to a small, valid index.
            if (n > INT_MAX)
                n = INT_MAX;
        }
        if (n == 0)
            value = sh.shell_name;
        else if (n <= sh.pos_count)
            value = sh.pos_args[n - 1];
    } else if (name == "@" || name == "*") {
        value = join_positional();
    } else if (is_name_start(name[0])) {
        value = get_var(temp_strdup(name));
    } else {
        value = special_param(name[0], sbuf);
    }

    if (length_form) {
        if (!rest.empty()) {
            bad_substitution(form);
            return used;
        }
        // value may point into sbuf when special_param filled it. That works because strlen has
        // finished before snprintf starts to overwrite the buffer.
        snprintf(sbuf, sizeof sbuf, "%zu", value ? strlen(value) : 0);
        eb_push_str(b, sbuf, vflag);
        return used;
    }
    if (rest.empty()) {
        // "${@}" and ${*} are "$@" and $* with braces.
        if (name == "@" || name == "*")
            push_positional(b, name[0], quoted);
        else if (value)
            eb_push_str(b, value, vflag);
        return used;
    }
    // The colon makes an empty value count as unset. With x empty, ${x-d} gives nothing and
    // ${x:-d} gives d. A colon with no operator after it leaves op at NUL and ends as a bad
    // substitution.
    bool colon = rest[0] == ':';
    char op = colon ? (rest.size() > 1 ? rest[1] : '\0') : rest[0];
    std::string_view word =
        colon ? (rest.size() > 1 ? rest.substr(2) : std::string_view{}) : rest.substr(1);
    bool set = value && !(colon && !*value);
    // Counts this form while its word is expanded, which may lead back here. Each case has to
    // leave by break: an early return would skip the decrement and use up the nesting limit for
    // good.
    expand_nesting++;
    switch (op) {
    case '-':
        if (set)
            eb_push_str(b, value, vflag);
        else
            push_alternative(word, b, quoted);
        break;
    case '=':
        if (set) {
            eb_push_str(b, value, vflag);
        } else {
            // The word is expanded once, and that result is both assigned and pushed, so a command
            // substitution in it runs a single time. Positional and special parameters are not
            // valid names and just yield the word.
            char *v = expand_string(temp_strdup(word));
            if (is_name(name.data(), name.size()))
                set_var(temp_strdup(name), v, -1);
            eb_push_str(b, v, vflag);
        }
        break;
    case '?':
        if (set) {
            eb_push_str(b, value, vflag);
        } else {
            const char *msg = word.empty() ? "parameter not set" : expand_string(temp_strdup(word));
            shell_error("%.*s: %s", static_cast<int>(name.size()), name.data(), msg);
            // A non-interactive shell ends here. An interactive one carries on, and expand_failed
            // tells the caller to give up the command.
            if (!sh.interactive)
                exit_shell(1);
            sh.last_status = 1;
            expand_failed = 1;
        }
        break;
    case '+':
        if (set)
            push_alternative(word, b, quoted);
        break;
    case '#':
    case '%': {
        bool longest = !word.empty() && word[0] == op;
        // Copied before the pattern is expanded: that expansion can itself assign variables, as in
        // ${x#${x=a}}, so a pointer to the stored value should not be relied on across it.
        char *copy = value ? temp_strdup(value) : nullptr;
        char *pat = expand_pattern(temp_strdup(word.substr(longest ? 1 : 0)));
        remove_affix(copy, op, longest, pat, b, vflag);
        break;
    }
    default:
        bad_substitution(form);
        break;
    }
    expand_nesting--;
    return used;
}

size_t expand_arith(std::string_view t, size_t close, exp_buf *b, bool quoted) {
    // close counts from behind the two opening parentheses, and expand_dollar has checked that two
    // closing ones follow. For "((1+2))z" it is 3, so expr is "1+2" and 7 characters are used.
    std::string_view expr = t.substr(2, close);
    if (expand_nesting >= max_expand_nesting || stack_exhausted()) {
        shell_error("arithmetic syntax error: %.*s", static_cast<int>(expr.size()), expr.data());
        expand_failed = 1;
    } else {
        expand_nesting++;
        // Parameters and substitutions in the expression are expanded first, so the evaluator gets
        // their text and the error messages show it too.
        char *text = expand_string(temp_strdup(expr));
        int err = 0;
        long v = arith_eval(text, &err);
        expand_nesting--;
        if (err == arith_div_zero)
            shell_error("division by zero: %s", text);
        else if (err)
            shell_error("arithmetic syntax error: %s", text);
        if (err) {
            // A failed expression still yields "0", which keeps the word well formed;
            // expand_failed carries the error.
            v = 0;
            expand_failed = 1;
        }
        char num[32];
        snprintf(num, sizeof num, "%ld", v);
        eb_push_str(b, num, quoted ? EXP_QUOTED : EXP_SPLIT);
    }
    return 2 + close + 2;
}

// T is the text after "$"; returns the number of characters used.
size_t expand_dollar(std::string_view t, exp_buf *b, bool quoted) {
    unsigned char vflag = quoted ? EXP_QUOTED : EXP_SPLIT;
    char c = t.empty() ? '\0' : t[0];
    // Two opening parentheses mean arithmetic only if two closing ones stand together at the
    // matching place. In "((a); b)" the first match is followed by ";", so it is taken as a
    // command substitution that starts with a subshell.
    if (c == '(' && t.size() >= 2 && t[1] == '(') {
        size_t close = find_close(t.substr(2), '(', ')');
        if (2 + close + 1 < t.size() && t[2 + close + 1] == ')')
            return expand_arith(t, close, b, quoted);
    }
    if (c == '(') {
        size_t close = find_close(t.substr(1), '(', ')');
        char *out = command_subst(temp_strdup(t.substr(1, close)));
        eb_push_str(b, out, vflag);
        return 1 + close + (1 + close < t.size() ? 1 : 0);
    }
    if (c == '@' || c == '*') {
        push_positional(b, c, quoted);
        return 1;
    }
    if (c == '{')
        return expand_braced(t, b, quoted);
    if (is_name_start(c)) {
        size_t j = 1;
        while (j < t.size() && is_name_char(t[j]))
            j++;
        // Names of ordinary length are looked up without a copy in
        // temporary storage.
        char name[256];
        const char *v;
        // Strictly less, because the terminating NUL needs a place: names of up to 255 characters
        // fit.
        if (j < sizeof name) {
            memcpy(name, t.data(), j);
            name[j] = '\0';
            v = get_var(name);
        } else {
            v = get_var(temp_strdup(t.substr(0, j)));
        }
        if (v)
            eb_push_str(b, v, vflag);
        return j;
    }
    // One digit only: $12 is $1 followed by the character 2.
    if (c >= '1' && c <= '9') {
        int n = c - '0';
        if (n <= sh.pos_count)
            eb_push_str(b, sh.pos_args[n - 1], vflag);
        return 1;
    }
    // c is NUL at the end of the text, and strchr would find that in the terminator of its list,
    // hence the test.
    if (c && strchr("?$!#-0", c)) {
        char sbuf[32];
        const char *v = special_param(c, sbuf);
        if (v)
            eb_push_str(b, v, vflag);
        return 1;
    }
    // Nothing that can be expanded follows, so the "$" stands for itself. Returning 0 leaves the
    // next character to the caller.
    eb_push(b, '$', quoted ? EXP_QUOTED : 0);
    return 0;
}

// A "[" with no "]" after it in the component opens no bracket expression:
// fnmatch takes it literally, so such a component matches only its own text
// and is looked up directly instead of by reading the directory.
bool has_glob_char(const char *s) {
    bool open_bracket = false;
    for (; *s && *s != '/'; s++) {
        // An escaped character cannot be a pattern character, so the pair is skipped. "a\*" has
        // none, "[ab]" has one, and "[ab" has none.
        if (*s == '\\' && s[1]) {
            s++;
            continue;
        }
        if (*s == '*' || *s == '?')
            return true;
        if (*s == '[')
            open_bracket = true;
        else if (*s == ']' && open_bracket)
            return true;
    }
    return false;
}

char *path_join(const char *prefix, const char *name, size_t name_len) {
    size_t pl = strlen(prefix);
    // An empty prefix stays empty, which keeps relative names relative. "a" and "b" give "a/b",
    // while "/" and "etc" give "/etc" without a second slash.
    bool sep = pl > 0 && prefix[pl - 1] != '/';
    auto *p = static_cast<char *>(temp_alloc(pl + sep + name_len + 1));
    memcpy(p, prefix, pl);
    if (sep)
        p[pl] = '/';
    memcpy(p + pl + sep, name, name_len);
    p[pl + sep + name_len] = '\0';
    return p;
}

int compare_names(const void *a, const void *b) {
    // qsort passes pointers to the array elements, which are themselves string pointers, hence the
    // double indirection. The order is by byte value.
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// A word with none of these needs no expansion: it is its own single field.
bool is_plain_word(const char *w, bool fields) {
    // A leading tilde needs a home directory lookup. Pattern characters matter only when the word
    // becomes fields, since only then are file names matched.
    if (*w == '~')
        return false;
    for (const char *p = w; *p; p++) {
        char c = *p;
        if (c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`')
            return false;
        if (fields && (c == '*' || c == '?' || c == '['))
            return false;
    }
    return true;
}

} // namespace

size_t expand_backquote(std::string_view t, exp_buf *b, bool quoted) {
    // Collects the command up to the closing backquote. The backslash is dropped before "$", a
    // backquote or a backslash, so backquotes nested as \` turn into plain ones for the inner run.
    // It stays before any other character.
    strbuf cmd{};
    size_t i = 0;
    while (i < t.size() && t[i] != '`') {
        if (t[i] == '\\' && i + 1 < t.size()) {
            char d = t[i + 1];
            if (d != '$' && d != '`' && d != '\\')
                strbuf_addc(&cmd, '\\');
            strbuf_addc(&cmd, d);
            i += 2;
            continue;
        }
        strbuf_addc(&cmd, t[i]);
        i++;
    }
    char *text = strbuf_finish(&cmd);
    eb_push_str(b, command_subst(text), quoted ? EXP_QUOTED : EXP_SPLIT);
    return i < t.size() ? i + 1 : i;
}

bool pattern_match(const char *pat, const char *s) {
    // Bracket expressions are left to fnmatch. Without them, and in the C
    // locale the shell runs in, matching is byte-wise with "*" and "?"
    // matching any byte, which this loop does without fnmatch's set-up cost.
    size_t n = strlen(pat);
    if (strchr(pat, '[') || (n && pat[n - 1] == '\\'))
        return fnmatch(pat, s, 0) == 0;
    // Remembers the latest "*" and where its match began. On a mismatch that star takes in one
    // more byte and the rest is tried again; earlier stars need no second try. For "*ab" against
    // "aab", the attempt at index 0 fails at the second byte and the one at index 1 succeeds.
    const char *star_p = nullptr, *star_s = nullptr;
    for (;;) {
        if (*pat == '*') {
            while (*pat == '*')
                pat++;
            if (!*pat)
                return true;
            star_p = pat;
            star_s = s;
            continue;
        }
        // Stars have been consumed above, so at the end of the string the match holds only if the
        // pattern is used up as well.
        if (!*s)
            return !*pat;
        bool escaped = pat[0] == '\\' && pat[1];
        char pc = escaped ? pat[1] : pat[0];
        if (*pat && ((!escaped && pc == '?') || pc == *s)) {
            pat += escaped ? 2 : 1;
            s++;
            continue;
        }
        if (!star_p)
            return false;
        pat = star_p;
        s = ++star_s;
    }
}

// Returns the index of the first unmatched closing character, or the length of the text if there
// is none. In "a(b)c)d" the parenthesis at 3 closes the inner one and the answer is 5.
size_t find_close(std::string_view t, char open, char close) {
    int depth = 0;
    size_t n = t.size();
    for (size_t i = 0; i < n; i++) {
        char c = t[i];
        // Escaped characters and quoted strings are passed over, so a bracket in them does not
        // count. Single quotes do this only for parentheses; inside ${...} they are ordinary
        // characters here.
        if (c == '\\') {
            i++;
        } else if (c == '"') {
            for (i++; i < n && t[i] != '"'; i++)
                if (t[i] == '\\')
                    i++;
        } else if (c == '\'' && open == '(') {
            for (i++; i < n && t[i] != '\''; i++)
                ;
        } else if (c == open) {
            depth++;
        } else if (c == close) {
            if (depth == 0)
                return i;
            depth--;
        }
        // Skipping an escape or an unclosed quote can push i to the end or past it.
        if (i >= n)
            break;
    }
    return n;
}

// The result may lie in buf, so it is valid only as long as the caller's buffer and until the next
// call with it. Null means unset, which ${!-none} relies on before the first background job.
const char *special_param(char c, char buf[32]) {
    switch (c) {
    case '?':
        snprintf(buf, 32, "%d", sh.last_status);
        return buf;
    case '$':
        // The recorded pid goes before getpid(), so a forked child that still has it set gives the
        // shell's number and not its own.
        snprintf(buf, 32, "%d", sh.shell_pid ? sh.shell_pid : static_cast<int>(getpid()));
        return buf;
    case '!':
        if (!sh.last_bg_pid)
            return nullptr;
        snprintf(buf, 32, "%d", sh.last_bg_pid);
        return buf;
    case '#':
        snprintf(buf, 32, "%d", sh.pos_count);
        return buf;
    case '-': {
        char *p = buf;
        if (sh.opt_errexit)
            *p++ = 'e';
        if (sh.opt_xtrace)
            *p++ = 'x';
        if (sh.interactive)
            *p++ = 'i';
        *p = '\0';
        return buf;
    }
    case '0':
        return sh.shell_name;
    default:
        return nullptr;
    }
}

// Two lookups in one: with a name it returns that user's home directory and ignores uid; with a
// null name it returns the login name for uid. Null means no match or an unreadable file.
char *passwd_lookup(const char *name, unsigned uid) {
    FILE *f = fopen("/etc/passwd", "re");
    if (!f)
        return nullptr;
    char line[passwd_line_max + 1];
    char *result = nullptr;
    while (fgets(line, sizeof line, f)) {
        char *nl = strchr(line, '\n');
        if (nl) {
            *nl = '\0';
        } else {
            // The rest of an over-long line is not a line of its own.
            int ch;
            while ((ch = getc(f)) != EOF && ch != '\n')
                ;
        }
        // The line is cut in place by overwriting colons with NULs, and empty fields are kept.
        // "u:x:10:10::/h:/s" gives "/h" as fields[5].
        char *fields[7] = {};
        int nf = 0;
        char *p = line;
        while (nf < 7) {
            fields[nf++] = p;
            char *colon = strchr(p, ':');
            if (!colon)
                break;
            *colon = '\0';
            p = colon + 1;
        }
        // From here on fields[0] to fields[5] are known to be set, so the reads below cannot meet
        // a null pointer.
        if (nf < 6)
            continue;
        if (name) {
            if (strcmp(fields[0], name) == 0) {
                result = temp_strdup(fields[5]);
                break;
            }
            continue;
        }
        // strtoul turns an empty field into 0 without an error, which would match uid 0.
        if (!fields[2][0])
            continue;
        char *end;
        // Overflow is reported through errno alone, and strtoul does not clear it on success.
        errno = 0;
        unsigned long v = strtoul(fields[2], &end, 10);
        if (!*end && errno == 0 && v == uid) {
            result = temp_strdup(fields[0]);
            break;
        }
    }
    fclose(f);
    return result;
}

std::string_view tilde_expand(std::string_view word, exp_buf *b) {
    if (word.empty() || word[0] != '~')
        return word;
    // The prefix ends at a slash or a colon. "~bob/x" stops at 4, so the name is "bob" and "/x" is
    // returned for normal expansion. Any quoting or "$" inside the prefix leaves the tilde
    // literal, as does an unknown user.
    size_t end = 1;
    while (end < word.size() && word[end] != '/' && word[end] != ':') {
        char c = word[end];
        if (c == '"' || c == '\'' || c == '\\' || c == '$' || c == '`')
            return word;
        end++;
    }
    std::string_view name = word.substr(1, end - 1);
    const char *home = name.empty() ? get_var("HOME") : passwd_lookup(temp_strdup(name), 0);
    if (!home)
        return word;
    // Pushed as quoted, so that spaces or pattern characters in the directory name neither split
    // the word nor match files.
    eb_push_str(b, home, EXP_QUOTED);
    return word.substr(end);
}

// Context 1 is a here-document body, where quotes are plain text and everything comes out quoted.
// Context 0 is an ordinary word, and expand_ctx_alternative is the word of "-" or "+" outside
// double quotes.
void expand_text(std::string_view t, exp_buf *b, int context) {
    size_t n = t.size();
    size_t i = 0;
    while (i < n) {
        char c = t[i];
        if (context == 1 && c != '\\' && c != '$' && c != '`') {
            // Text between the special characters of a body is taken whole.
            size_t run = i + 1;
            while (run < n && t[run] != '\\' && t[run] != '$' && t[run] != '`')
                run++;
            eb_push_run(b, t.data() + i, run - i, EXP_QUOTED);
            i = run;
            continue;
        }
        if (context != 1 && c == '\'') {
            // The marker records that quotes were here, so that '' still makes an empty field
            // although it adds no characters.
            eb_marker(b, EXP_EMPTY);
            for (i++; i < n && t[i] != '\''; i++)
                eb_push(b, t[i], EXP_QUOTED);
            if (i < n)
                i++;
            continue;
        }
        if (context != 1 && c == '"') {
            eb_marker(b, EXP_EMPTY);
            i = expand_dquote(t, i + 1, b);
            continue;
        }
        if (c == '\\') {
            if (context != 1) {
                if (i + 1 < n)
                    eb_push(b, t[i + 1], EXP_QUOTED);
                i += 2;
                continue;
            }
            // In a body the backslash is special only before "$", a backquote, another backslash
            // or a newline. Before anything else, a double quote included, it is kept.
            if (i + 1 < n && (t[i + 1] == '$' || t[i + 1] == '`' || t[i + 1] == '\\')) {
                eb_push(b, t[i + 1], EXP_QUOTED);
                i += 2;
                continue;
            }
            if (i + 1 < n && t[i + 1] == '\n') {
                i += 2;
                continue;
            }
            eb_push(b, '\\', EXP_QUOTED);
            i++;
            continue;
        }
        if (c == '$') {
            i++;
            i += expand_dollar(t.substr(i), b, context == 1);
            continue;
        }
        if (c == '`') {
            i++;
            i += expand_backquote(t.substr(i), b, context == 1);
            continue;
        }
        // Literal text of a word gets flag 0: IFS does not split it, but its pattern characters
        // stay active. In an alternative it is marked for splitting like the value it stands in
        // for.
        eb_push(b, c,
                context == 1                        ? EXP_QUOTED
                : context == expand_ctx_alternative ? EXP_SPLIT
                                                    : 0);
        i++;
    }
}

// A plain word is returned as the very pointer passed in, otherwise the result is in temporary
// storage. The caller must therefore neither free it nor write to it.
char *expand_string(const char *word) {
    if (is_plain_word(word, false))
        return const_cast<char *>(word);
    exp_buf b{};
    std::string_view rest = tilde_expand(word, &b);
    // No fields are made here: breaks from "$@" become spaces in join.
    expand_text(rest, &b, 0);
    return join(&b, false);
}

char *expand_heredoc(const char *body) {
    // Only "$", "`" and backslash are special in a body; without them the
    // body is its own expansion, and large plain bodies skip the buffers.
    if (!strpbrk(body, "$`\\"))
        return const_cast<char *>(body);
    exp_buf b{};
    // Most of a body is usually copied as it is.
    eb_grow(&b, strlen(body) + 1);
    expand_text(body, &b, 1);
    return join(&b, false);
}

char *expand_pattern(const char *word) {
    // No tilde expansion is done, and quoted pattern characters come out escaped: "*".c* becomes
    // \*.c*.
    exp_buf b{};
    expand_text(word, &b, 0);
    return join(&b, true);
}

void glob_walk(const char *prefix, const char *pattern, word_list *out) {
    for (;;) {
        while (*pattern == '/')
            pattern++;
        if (!*pattern) {
            const char *p = *prefix ? prefix : "/";
            struct stat st;
            // lstat does not follow links, so a dangling symbolic link still counts as existing.
            if (lstat(p, &st) == 0)
                word_list_add(out, temp_strdup(p));
            return;
        }
        const char *end = pattern;
        while (*end && *end != '/') {
            if (*end == '\\' && end[1])
                end++;
            end++;
        }
        // A component followed by "/" is not the last one even when nothing
        // comes after the slash: only a directory can match it.
        bool last = !*end;
        if (has_glob_char(pattern)) {
            char *comp = temp_strndup(pattern, static_cast<size_t>(end - pattern));
            DIR *d = opendir(*prefix ? prefix : ".");
            // A directory that cannot be opened contributes no matches and is not reported.
            if (!d)
                return;
            while (struct dirent *e = readdir(d)) {
                const char *nm = e->d_name;
                if (strcmp(nm, ".") == 0 || strcmp(nm, "..") == 0)
                    continue;
                // Hidden names match only if the component itself begins with a dot, so "*" leaves
                // them out.
                if (nm[0] == '.' && comp[0] != '.')
                    continue;
                if (!pattern_match(comp, nm))
                    continue;
                char *path = path_join(prefix, nm, strlen(nm));
                if (last) {
                    word_list_add(out, path);
                    continue;
                }
                struct stat st;
                // stat follows links, so a link to a directory is entered too. The current
                // directory stays open during the recursion, which costs one open stream for each
                // pattern component.
                if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
                    glob_walk(path, end, out);
            }
            closedir(d);
            return;
        }
        auto *lit = static_cast<char *>(temp_alloc(static_cast<size_t>(end - pattern) + 2));
        size_t n = 0;
        for (const char *p = pattern; p < end; p++) {
            // A literal component is looked up by its real name, so the escapes are removed:
            // "a\*b" names the file a*b.
            if (*p == '\\' && p + 1 < end)
                p++;
            lit[n++] = *p;
        }
        if (last) {
            char *path = path_join(prefix, lit, n);
            struct stat st;
            if (lstat(path, &st) == 0)
                word_list_add(out, path);
            return;
        }
        // The component is not checked here. If it does not exist, the later lstat or opendir on
        // the longer path fails and nothing is added.
        lit[n++] = '/';
        prefix = path_join(prefix, lit, n);
        pattern = end;
    }
}

namespace {

size_t plain_field_run(const exp_buf &b, size_t i, const char *ifs) {
    while (i < b.length) {
        unsigned char f = b.flags[i];
        char c = b.chars[i];
        // Stops at whatever expand_word must judge singly: markers, pattern characters and
        // backslashes. NUL is caught here as well, because the strchr below would find it in the
        // terminator of ifs.
        if (f > EXP_SPLIT || !c || c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            break;
        if (f == EXP_SPLIT && strchr(ifs, c))
            break;
        i++;
    }
    return i;
}

} // namespace

void expand_word(const char *word, word_list *out) {
    if (is_plain_word(word, true)) {
        // The list receives the caller's own pointer here, not a copy, so the word has to live as
        // long as the list uses it.
        word_list_add(out, const_cast<char *>(word));
        return;
    }
    exp_buf b{};
    std::string_view rest = tilde_expand(word, &b);
    expand_text(rest, &b, 0);

    // An unset IFS means space, tab and newline. A set but empty one matches no character, so
    // nothing is split.
    const char *ifs = get_var("IFS");
    if (!ifs)
        ifs = " \t\n";
    // Each field is built twice: text as it reads, pat with its quoted pattern characters escaped.
    // Both buffers are reused for the next field, so a finished field has to be copied out.
    auto *text = static_cast<char *>(temp_alloc(b.length + 1));
    auto *pat = static_cast<char *>(temp_alloc(b.length * 2 + 1));
    size_t tl = 0, pl = 0;
    bool quoted_part = false, glob = false, bracket_open = false;
    // What ended the last field when nothing but separators has come since:
    // IFS white space next to another separator belongs to it, so white
    // space and then ":" make one delimiter, and a field ended by white
    // space is not followed by an empty one.
    enum { after_text, after_white, after_other } since = after_text;
    // Runs one step past the last character, so that the final field is completed by the same code
    // as the others.
    for (size_t i = 0; i <= b.length; i++) {
        bool empty_field = false;
        // Characters that are neither pattern characters nor field
        // separators go into the field and its pattern as they are, a run
        // at a time.
        size_t run = plain_field_run(b, i, ifs);
        if (run > i) {
            memcpy(text + tl, b.chars + i, run - i);
            memcpy(pat + pl, b.chars + i, run - i);
            tl += run - i;
            pl += run - i;
            i = run - 1;
            since = after_text;
            continue;
        }
        if (i < b.length) {
            unsigned char f = b.flags[i];
            char c = b.chars[i];
            if (f == EXP_EMPTY) {
                quoted_part = true;
                continue;
            }
            // Only expansion results split. With " :" as IFS, "a : b" gives a and b, as the colon
            // after white space adds no field. "a::b" gives a, an empty field and b, since the
            // second colon finds no field and after_other.
            if (f == EXP_SPLIT && c && strchr(ifs, c)) {
                bool white = c == ' ' || c == '\t' || c == '\n';
                bool has_field = tl > 0 || (quoted_part && !b.drop_if_empty);
                if (white) {
                    if (has_field)
                        since = after_white;
                } else {
                    // Two separators that are not white space, or one at
                    // the start, enclose an empty field.
                    empty_field = !has_field && since != after_white;
                    since = after_other;
                }
            } else if (f != EXP_BREAK) {
                since = after_text;
                text[tl++] = c;
                if (f & EXP_QUOTED) {
                    if (strchr("*?[]\\", c)) {
                        pat[pl++] = '\\';
                        quoted_part = true;
                    }
                } else if (c == '*' || c == '?') {
                    // Only unquoted characters switch matching on, whether they stand in the word
                    // itself or come from an expansion.
                    glob = true;
                } else if (c == '[') {
                    bracket_open = true;
                } else if (c == ']' && bracket_open) {
                    // Only a bracket expression makes "[" a pattern character.
                    glob = true;
                }
                pat[pl++] = c;
                continue;
            }
        }
        // A break starts afresh, so a separator at the start of the next "$@" element is judged on
        // its own and not joined to earlier white space.
        if (i < b.length && b.flags[i] == EXP_BREAK)
            since = after_text;
        // Decides whether a field exists: it has text, lies between two separators, or contained
        // quotes. So "" gives an empty field, an unset $x gives none, and "$@" without parameters
        // gives none through drop_if_empty.
        if (tl > 0 || empty_field || (quoted_part && !b.drop_if_empty)) {
            text[tl] = '\0';
            pat[pl] = '\0';
            int start = out->count;
            if (glob)
                glob_walk(pat[0] == '/' ? "/" : "", pat, out);
            // Sorts only the matches of this field, leaving earlier entries in their order.
            // Without a match the field is added as its text, not as its escaped pattern.
            if (out->count > start)
                qsort(out->items + start, static_cast<size_t>(out->count - start), sizeof(char *),
                      compare_names);
            else
                word_list_add(out, temp_strndup(text, tl));
        }
        tl = pl = 0;
        quoted_part = glob = bracket_open = false;
    }
}
