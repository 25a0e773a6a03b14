// Lexer and recursive-descent parser. Word texts keep their quotes and
// dollar forms; expansion happens later, when the command runs.
#include "parser.h"
#include "vars.h"

#include <climits>
#include <cstring>

namespace {

// One source of characters. Level 0 is the text given to the parser; each level above it is the
// value of an alias, read in place of the alias's name. There alias holds the name pointer of the
// entry itself, so levels are compared by address.
struct input_level {
    const char *text;
    size_t pos;
    const char *alias;
};

// The state of one parse: a stack of inputs, one token of lookahead and the here-documents whose
// bodies are still to come. parse_complete_command starts it zeroed, so every count begins at 0,
// and reads the first token before any parse function runs.
struct lexer {
    input_level levels[max_input_levels];
    int depth;
    int tok_kind;
    int redir_op;
    int io_number;
    char *tok_text;
    // Offset of the current token in level 0. It stands still while tokens come from an alias
    // value, which has no place in that text. parse_simple uses it to cut out function bodies.
    size_t tok_start;
    // incomplete means that more input could finish the command; error means that a message has
    // been printed. Either one makes stopped() true, and the parse functions then unwind.
    int incomplete;
    int error;
    // Redirections waiting for their bodies, in the order written. The word of each is the
    // delimiter until read_heredoc_bodies puts the body in its place.
    redir *heredocs[max_heredocs];
    int heredoc_count;
    // Where the body lines of each here-document of the last batch read
    // begin and end in the text, delimiter line included, and how many
    // batches have been read.
    size_t heredoc_raw[max_heredocs][2];
    int heredoc_raw_count;
    int heredoc_batches;
    // A function definition whose here-documents are read after it ends:
    // their body lines are added to its text then.
    node *func_waiting;
    // The waiting here-documents that belong to func_waiting, the end not included. The same
    // indexes hold in heredocs before the batch is read and in heredoc_raw afterwards.
    int func_first_heredoc, func_end_heredoc;
    // Recursion now open, counted by parse_command, parse_if, read_dquote and read_dollar and
    // limited in too_deep.
    int nesting;
};

// The word being collected. It is reused for every token, so reading a
// command costs no heap allocation once the buffer has grown.
strbuf word_buf;

// To the lexer these are ordinary words. The parser tests for them where a command or a part of a
// construct may begin, so "echo if" is a plain command. A quoted "if" does not match, because
// token texts keep their quotes.
constexpr const char *reserved_words[] = {"if",    "then", "elif", "else", "fi", "while",
                                          "until", "do",   "done", "for",  "in", "case",
                                          "esac",  "{",    "}",    "!"};

// Drops alias levels that have been read to their end, so reading goes on in the level below
// without a break: after the value "ls -l " of an alias ll comes whatever followed ll on the line.
// NUL is returned at the end of level 0.
char peek(lexer &lx) {
    for (;;) {
        input_level &l = lx.levels[lx.depth];
        char c = l.text[l.pos];
        if (c == '\0' && lx.depth > 0) {
            lx.depth--;
            continue;
        }
        return c;
    }
}

// Looks within the current level and not past the end of an alias value. Call peek first, so that
// finished levels are gone; the test for NUL keeps the look-ahead from passing the end of the
// text.
char peek_next(lexer &lx) {
    input_level &l = lx.levels[lx.depth];
    return l.text[l.pos] ? l.text[l.pos + 1] : '\0';
}

// At the end of the input this returns NUL and does not move, so calling it again there never runs
// past the text.
char advance(lexer &lx) {
    char c = peek(lx);
    if (c)
        lx.levels[lx.depth].pos++;
    return c;
}

void add(char c) {
    strbuf_addc(&word_buf, c);
}

// Limits recursion both by count and by the stack that is left. When it returns true, the caller
// must return without touching nesting. The message is printed once, because the error flag it
// sets keeps later calls quiet.
bool too_deep(lexer &lx) {
    if (lx.nesting < max_parse_nesting && !stack_exhausted())
        return false;
    if (!lx.error && !lx.incomplete) {
        lx.error = 1;
        shell_error("syntax error: nesting too deep");
    }
    return true;
}

void read_dollar(lexer &lx);
void read_dquote(lexer &lx);

// The next character of the input in C; at the end of the input the word
// is incomplete and false is returned.
inline bool next_char(lexer &lx, char &c) {
    c = advance(lx);
    if (c)
        return true;
    lx.incomplete = 1;
    return false;
}

// As next_char, and the character is added to the word.
inline bool take(lexer &lx, char &c) {
    if (!next_char(lx, c))
        return false;
    add(c);
    return true;
}

// The character after a backslash, added to the word as it stands.
inline bool take_escaped(lexer &lx) {
    char d;
    return take(lx, d);
}

// Whether reading has ended: the input ran out or a syntax error was found.
bool stopped(const lexer &lx) {
    return lx.incomplete || lx.error;
}

// Like the other quote readers, this is called with the opening character already in the word and
// adds everything up to and including the closing one, so that expansion still sees the quotes.
void read_squote(lexer &lx) {
    char c;
    while (take(lx, c) && c != '\'') {
        // Nothing is special before the closing quote.
    }
}

// A backslash takes the next character along, so an escaped backquote does not end the
// substitution. Nothing nests here, hence no depth check.
void read_bquote(lexer &lx) {
    char c;
    while (take(lx, c) && c != '`')
        if (c == '\\' && !take_escaped(lx))
            return;
}

// Dollar groups and backquotes inside the string go to their own readers, so a quote within them
// does not end it: in "a$(echo "b")c" the inner pair belongs to the group.
void read_dquote(lexer &lx) {
    if (too_deep(lx))
        return;
    lx.nesting++;
    char c;
    while (take(lx, c) && c != '"') {
        if (c == '\\')
            take_escaped(lx);
        else if (c == '$')
            read_dollar(lx);
        else if (c == '`')
            read_bquote(lx);
        // An inner reader can stop with an error while input is left, and take would then go on
        // reading; the flags have to be tested here.
        if (stopped(lx))
            break;
    }
    lx.nesting--;
}

// Called with the "$" already appended: copies a balanced "(...)" or
// "{...}" group that follows it.
void read_dollar(lexer &lx) {
    char open = peek(lx);
    // For forms such as $x nothing is added here: the caller's loop takes the characters that
    // follow as part of the word.
    if (open != '(' && open != '{')
        return;
    if (too_deep(lx))
        return;
    lx.nesting++;
    char close = open == '(' ? ')' : '}';
    // The opening character was only peeked at, so the first take in the loop brings count to 1.
    // For $((1+2)) it goes 1, 2, 1, 0, and the group ends at the second closing bracket.
    int count = 0;
    char c;
    while (take(lx, c)) {
        if (c == open) {
            count++;
        } else if (c == close) {
            if (--count == 0)
                break;
        } else if (c == '\\') {
            // The escaped character is taken unseen, so a bracket or quote after a backslash is
            // neither counted nor opened.
            take_escaped(lx);
        } else if (c == '\'' && open == '(') {
            // Single quotes hide brackets in "(...)" but are ordinary characters in "{...}", so
            // the apostrophe in ${x:-it's} does not start a quote.
            read_squote(lx);
        } else if (c == '"') {
            read_dquote(lx);
        } else if (c == '`') {
            read_bquote(lx);
        } else if (c == '$' && peek(lx) == '{') {
            // A brace form inside "(...)" may hold a lone bracket, as in ${x%)}. Reading it
            // separately keeps that bracket from being counted as the end of the outer group.
            read_dollar(lx);
        }
        if (stopped(lx))
            break;
    }
    lx.nesting--;
}

// These end an unquoted word. "#" is not among them, so a#b is one word and a comment starts only
// where a token could.
bool is_word_delim(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '|' || c == '&' || c == ';' || c == '(' ||
           c == ')' || c == '<' || c == '>';
}

// The length of the run of word characters at S that are neither quotes,
// "$", "`" nor a backslash.
size_t plain_run(const char *s) {
    size_t n = 0;
    for (;;) {
        char c = s[n];
        if (!c || is_word_delim(c) || c == '\\' || c == '\'' || c == '"' || c == '`' || c == '$')
            return n;
        n++;
    }
}

// A function's text is parsed again at each call, so the body lines of its
// here-documents, which follow the line of the definition, are added to it:
// every call reads the same bodies.
// Only the bodies that begin at or after AFTER are outside the text.
void add_heredoc_lines(lexer &lx, node *fn, int first, int last, size_t after) {
    // For "f() { cat <<E; }" followed by the lines "hi" and "E", the text becomes the definition's
    // body, a newline, then both lines, just as the parser expects to meet them again.
    strbuf sb{};
    const char *text = lx.levels[0].text;
    for (int i = first; i < last; i++)
        if (lx.heredoc_raw[i][0] >= after)
            strbuf_append(&sb, text + lx.heredoc_raw[i][0],
                          lx.heredoc_raw[i][1] - lx.heredoc_raw[i][0]);
    // No data means that no body in the range begins at or after AFTER: the text already has what
    // it needs.
    if (!sb.data)
        return;
    strbuf whole{};
    strbuf_append(&whole, fn->body_text);
    strbuf_addc(&whole, '\n');
    strbuf_append(&whole, sb.data, sb.length);
    strbuf_free(&sb);
    fn->body_text = strbuf_finish(&whole);
}

// Called by next_token when it takes a newline while here-documents are waiting. The bodies follow
// one another in level 0 in the order of their redirections; the position ends up behind the last
// one, so the next token comes from the line after it.
void read_heredoc_bodies(lexer &lx) {
    input_level &l = lx.levels[0];
    for (int i = 0; i < lx.heredoc_count && !lx.incomplete; i++) {
        redir *r = lx.heredocs[i];
        lx.heredoc_raw[i][0] = l.pos;
        const char *delim = r->word;
        size_t dlen = strlen(delim);
        strbuf body{};
        bool done = false;
        while (l.text[l.pos]) {
            const char *line = l.text + l.pos;
            const char *nl = strchr(line, '\n');
            size_t len = nl ? static_cast<size_t>(nl - line) : strlen(line);
            // The position passes the whole line before any tabs are stripped, so heredoc_raw
            // covers the lines as written. A last line without a newline adds just its length: "E"
            // at the end of the text moves it by 1, not 2.
            l.pos += len + (nl ? 1 : 0);
            if (r->strip_tabs)
                while (len && *line == '\t') {
                    line++;
                    len--;
                }
            // The whole line has to equal the delimiter, so "E" followed by a blank is still body
            // text. Comparing lengths first also keeps memcmp inside the line.
            if (len == dlen && memcmp(line, delim, len) == 0) {
                done = true;
                break;
            }
            strbuf_append(&body, line, len);
            strbuf_addc(&body, '\n');
        }
        // The text ended before the delimiter. It is recorded in parse_incomplete now, because
        // r->word is replaced just below, and the loop then leaves any further here-documents
        // unread.
        if (!done) {
            lx.incomplete = 1;
            parse_incomplete = {INCOMPLETE_HEREDOC, delim, r->strip_tabs};
        }
        r->word = strbuf_finish(&body);
        lx.heredoc_raw[i][1] = l.pos;
    }
    // The definition ended earlier on this line, so all its waiting bodies lie outside its text;
    // an AFTER of 0 adds the whole range.
    if (lx.func_waiting && !lx.incomplete)
        add_heredoc_lines(lx, lx.func_waiting, lx.func_first_heredoc, lx.func_end_heredoc, 0);
    lx.func_waiting = nullptr;
    // heredoc_raw goes on describing this batch once the waiting list is empty. parse_simple
    // compares heredoc_batches before and after a function body to learn whether a batch was read
    // meanwhile.
    lx.heredoc_raw_count = lx.heredoc_count;
    lx.heredoc_count = 0;
    lx.heredoc_batches++;
}

// Makes the next token current. A word is read whole, with its quotes and substitutions, and
// copied out of word_buf; operators set tok_kind and, for redirections, redir_op. Taking a newline
// can also read here-document bodies, so callers must finish registering a redirection before they
// call this.
void next_token(lexer &lx) {
    lx.tok_text = nullptr;
    lx.io_number = -1;
    for (;;) {
        char c = peek(lx);
        if (c == ' ' || c == '\t') {
            advance(lx);
        } else if (c == '\\' && peek_next(lx) == '\n') {
            // A backslash before a newline joins the two lines, here between tokens as well as
            // inside a word below.
            advance(lx);
            advance(lx);
        } else if (c == '#') {
            // The newline is left in place, as it still has to be read as a token.
            while ((c = peek(lx)) && c != '\n')
                advance(lx);
        } else {
            break;
        }
    }
    // The loop above has already dropped finished alias levels, so depth 0 means that the token
    // really begins in the text.
    if (lx.depth == 0)
        lx.tok_start = lx.levels[0].pos;
    char c = peek(lx);
    if (!c) {
        lx.tok_kind = TOK_EOF;
        return;
    }
    if (!is_word_delim(c)) {
        word_buf.length = 0;
        if (word_buf.data)
            word_buf.data[0] = '\0';
        while ((c = peek(lx)) && !is_word_delim(c)) {
            // A run of characters that need no attention is taken at once.
            input_level &l = lx.levels[lx.depth];
            size_t run = plain_run(l.text + l.pos);
            if (run) {
                strbuf_append(&word_buf, l.text + l.pos, run);
                l.pos += run;
                continue;
            }
            advance(lx);
            if (c == '\\') {
                char d;
                if (!next_char(lx, d))
                    break;
                // The pair vanishes, so "ec", backslash, newline, "ho" reads as echo. Any other
                // escaped character keeps its backslash for expansion to see.
                if (d == '\n')
                    continue;
                add(c);
                add(d);
                continue;
            }
            add(c);
            if (c == '\'')
                read_squote(lx);
            else if (c == '"')
                read_dquote(lx);
            else if (c == '`')
                read_bquote(lx);
            else if (c == '$')
                read_dollar(lx);
            if (stopped(lx))
                break;
        }
        const char *w = word_buf.data ? word_buf.data : "";
        size_t wl = word_buf.length;
        char n = peek(lx);
        // Digits directly before "<" or ">" are a descriptor: "2>x" gives io_number 2 and goes on
        // to the operator, while in "2 >x" the 2 is a word of its own.
        bool digits = wl > 0 && (n == '<' || n == '>');
        for (size_t i = 0; digits && i < wl; i++)
            digits = w[i] >= '0' && w[i] <= '9';
        if (!digits) {
            lx.tok_kind = TOK_WORD;
            // The token needs its own copy, since the next word overwrites word_buf.
            lx.tok_text = temp_strndup(w, wl);
            return;
        }
        long v = 0;
        for (size_t i = 0; i < wl; i++) {
            v = v * 10 + (w[i] - '0');
            // Clamping at each digit keeps v at INT_MAX or below before it is multiplied by ten,
            // so a long run of digits cannot overflow a 64-bit long.
            if (v > INT_MAX)
                v = INT_MAX;
        }
        lx.io_number = static_cast<int>(v);
    }
    // The first character is taken and n is the one after it. The longer operator is tried first,
    // so ">>" is one token and not two ">".
    c = advance(lx);
    char n = peek(lx);
    switch (c) {
    case ')':
        lx.tok_kind = TOK_RPAREN;
        return;
    case '(':
        lx.tok_kind = TOK_LPAREN;
        return;
    case '&':
        if (n == '&') {
            advance(lx);
            lx.tok_kind = TOK_AND;
        } else if (n == '>') {
            advance(lx);
            lx.tok_kind = TOK_REDIR;
            lx.redir_op = REDIR_ALL;
            if (peek(lx) == '>') {
                advance(lx);
                lx.redir_op = REDIR_ALL_APPEND;
            }
        } else {
            lx.tok_kind = TOK_AMP;
        }
        return;
    case '|':
        if (n == '|') {
            advance(lx);
            lx.tok_kind = TOK_OR;
        } else {
            lx.tok_kind = TOK_PIPE;
        }
        return;
    case ';':
        if (n == ';') {
            advance(lx);
            lx.tok_kind = TOK_DSEMI;
        } else {
            lx.tok_kind = TOK_SEMI;
        }
        return;
    case '<':
        lx.tok_kind = TOK_REDIR;
        if (n == '<') {
            advance(lx);
            lx.redir_op = REDIR_HEREDOC;
            if (peek(lx) == '-') {
                advance(lx);
                // This value passes from the lexer to parse_redirection, which turns it into
                // REDIR_HEREDOC with strip_tabs set.
                lx.redir_op = redir_heredoc_strip;
            }
        } else if (n == '&') {
            advance(lx);
            lx.redir_op = REDIR_DUPIN;
        } else if (n == '>') {
            advance(lx);
            lx.redir_op = REDIR_RDWR;
        } else {
            lx.redir_op = REDIR_IN;
        }
        return;
    case '>':
        lx.tok_kind = TOK_REDIR;
        if (n == '>') {
            advance(lx);
            lx.redir_op = REDIR_APPEND;
        } else if (n == '&') {
            advance(lx);
            lx.redir_op = REDIR_DUPOUT;
        } else {
            // ">|" gives the same operator as ">".
            if (n == '|')
                advance(lx);
            lx.redir_op = REDIR_OUT;
        }
        return;
    default:
        // Only the newline is left: blanks were skipped above and each other delimiter has its
        // case. The bodies begin right after it, so they are read before anything on the next line
        // can become a token.
        lx.tok_kind = TOK_NEWLINE;
        if (lx.heredoc_count > 0)
            read_heredoc_bodies(lx);
        return;
    }
}

const char *token_name(const lexer &lx) {
    switch (lx.tok_kind) {
    case TOK_EOF:
        return "end of input";
    case TOK_NEWLINE:
        return "newline";
    case TOK_WORD:
        return lx.tok_text;
    case TOK_PIPE:
        return "|";
    case TOK_OR:
        return "||";
    case TOK_AND:
        return "&&";
    case TOK_AMP:
        return "&";
    case TOK_SEMI:
        return ";";
    case TOK_DSEMI:
        return ";;";
    case TOK_LPAREN:
        return "(";
    case TOK_RPAREN:
        return ")";
    default:
        return "redirection";
    }
}

// An unexpected end of input is not an error, as more text may complete the command; it sets
// incomplete and prints nothing. Any other token is reported, and later calls stay silent because
// stopped() is then true.
void syntax_error(lexer &lx) {
    if (stopped(lx))
        return;
    if (lx.tok_kind == TOK_EOF) {
        lx.incomplete = 1;
        return;
    }
    lx.error = 1;
    shell_error("syntax error near `%s'", token_name(lx));
}

bool at_word(const lexer &lx, const char *w) {
    return lx.tok_kind == TOK_WORD && str_eq(lx.tok_text, w);
}

// A false result means that reading has ended, with one of the two flags set, so callers can
// simply return the node they have.
bool expect_word(lexer &lx, const char *w) {
    if (stopped(lx))
        return false;
    if (at_word(lx, w)) {
        next_token(lx);
        return true;
    }
    syntax_error(lx);
    return false;
}

void skip_newlines(lexer &lx) {
    while (lx.tok_kind == TOK_NEWLINE && !stopped(lx))
        next_token(lx);
}

// Sets three fields. The parser reads others, such as redirs and words.count, without setting them
// first, so it counts on zeroed memory from temp_alloc.
node *new_node(int kind, node *left = nullptr, node *right = nullptr) {
    auto *n = static_cast<node *>(temp_alloc(sizeof(node)));
    n->kind = kind;
    n->left = left;
    n->right = right;
    return n;
}

// Grows while one place is still free: a capacity of 4 becomes 8 when the fourth node is added.
// Old arrays are left behind in temporary memory rather than freed one by one.
void node_list_add(node_list *l, node *n) {
    if (l->count + 1 >= l->capacity) {
        int cap = l->capacity ? l->capacity * 2 : 4;
        auto **items = static_cast<node **>(temp_alloc(sizeof(node *) * static_cast<size_t>(cap)));
        if (l->count)
            memcpy(items, l->items, sizeof(node *) * static_cast<size_t>(l->count));
        l->items = items;
        l->capacity = cap;
    }
    l->items[l->count++] = n;
}

node *parse_list(lexer &lx, bool top);
node *parse_command(lexer &lx);

// Levels read to their end stay on the stack until the next peek, so depth alone does not tell
// whether alias text is left.
bool inside_alias_text(const lexer &lx) {
    for (int d = lx.depth; d > 0; d--)
        if (lx.levels[d].text[lx.levels[d].pos])
            return true;
    return false;
}

// These tokens end a list but are not taken. The caller checks for the one it wants, so a "fi" in
// a while body ends the list and is then reported by parse_loop's expect_word.
bool ends_list(const lexer &lx) {
    if (lx.tok_kind == TOK_DSEMI || lx.tok_kind == TOK_RPAREN)
        return true;
    if (lx.tok_kind != TOK_WORD)
        return false;
    static constexpr const char *enders[] = {"then", "else", "elif", "fi",
                                             "do",   "done", "esac", "}"};
    for (const char *w : enders)
        if (str_eq(lx.tok_text, w))
            return true;
    return false;
}

// A single command is returned as it is, without an N_PIPELINE around it.
node *parse_pipeline(lexer &lx) {
    int negate = 0;
    while (at_word(lx, "!")) {
        // A second "!" cancels the first, so "! ! a" gives the same tree as "a".
        negate ^= 1;
        next_token(lx);
    }
    node *c = parse_command(lx);
    if (!stopped(lx) && lx.tok_kind == TOK_PIPE) {
        node *p = new_node(N_PIPELINE);
        node_list_add(&p->cmds, c);
        while (!stopped(lx) && lx.tok_kind == TOK_PIPE) {
            next_token(lx);
            skip_newlines(lx);
            node_list_add(&p->cmds, parse_command(lx));
        }
        c = p;
    }
    return negate ? new_node(N_NOT, c) : c;
}

// acc is the finished part of the list and p the and-or chain being read. "&&" and "||" have equal
// rank and group to the left: a && b || c is OR(AND(a, b), c). With TOP set, the list ends at a
// newline; otherwise newlines are skipped and it ends at a closing token.
node *parse_list(lexer &lx, bool top) {
    node *acc = nullptr;
    for (;;) {
        if (!top)
            skip_newlines(lx);
        if (stopped(lx))
            return acc;
        // Within a construct, the end of the input means that its closing word is missing. If
        // here-documents are waiting too, the INCOMPLETE_OTHER set at the start of the parse is
        // kept.
        if (lx.tok_kind == TOK_EOF) {
            if (!top) {
                lx.incomplete = 1;
                if (lx.heredoc_count == 0)
                    parse_incomplete = {INCOMPLETE_LIST, nullptr, 0};
            }
            return acc;
        }
        if (ends_list(lx))
            return acc;
        if (lx.tok_kind == TOK_NEWLINE && top) {
            // An alias whose value has several lines goes on with its next
            // line in the same command.
            if (!inside_alias_text(lx))
                return acc;
            skip_newlines(lx);
            continue;
        }
        node *p = parse_pipeline(lx);
        while (!stopped(lx) && (lx.tok_kind == TOK_AND || lx.tok_kind == TOK_OR)) {
            int kind = lx.tok_kind == TOK_AND ? N_AND : N_OR;
            next_token(lx);
            skip_newlines(lx);
            node *q = parse_pipeline(lx);
            p = new_node(kind, p, q);
        }
        // The command that could not be finished is dropped; the flags tell the caller why.
        if (stopped(lx))
            return acc;
        bool more = false;
        if (lx.tok_kind == TOK_AMP) {
            // The background node takes the chain just read and nothing before it: "a; b && c &"
            // becomes SEQ(a, BACKGROUND(AND(b, c))).
            p = new_node(N_BACKGROUND, p);
            next_token(lx);
            more = true;
        } else if (lx.tok_kind == TOK_SEMI) {
            next_token(lx);
            more = true;
        } else {
            // The newline stays current. The next round ends a top-level list at it or skips it
            // inside a construct.
            more = lx.tok_kind == TOK_NEWLINE;
        }
        if (acc)
            p = new_node(N_SEQ, acc, p);
        // With no separator after it, this was the last command. Whether the token that follows is
        // allowed here is for the caller to judge.
        if (!more)
            return p;
        acc = p;
    }
}

// Goes to the end of the chain to keep the order written, since ">a 2>&1" and "2>&1 >a" mean
// different things.
void append_redir(node *n, redir *r) {
    redir **pp = &n->redirs;
    while (*pp)
        pp = &(*pp)->next;
    *pp = r;
}

// Called with the operator current. The redirection is linked to N only once its target has been
// read, so an early return leaves none without a word in the tree.
void parse_redirection(lexer &lx, node *n) {
    auto *r = static_cast<redir *>(temp_alloc(sizeof(redir)));
    int op = lx.redir_op;
    if (op == redir_heredoc_strip) {
        op = REDIR_HEREDOC;
        r->strip_tabs = 1;
    }
    r->op = op;
    // A number written before the operator wins. Otherwise the writing operators listed here
    // default to descriptor 1, and the rest, "<>" included, to 0.
    if (lx.io_number >= 0)
        r->fd = lx.io_number;
    else
        r->fd = (op == REDIR_OUT || op == REDIR_APPEND || op == REDIR_DUPOUT || op == REDIR_ALL ||
                 op == REDIR_ALL_APPEND)
                    ? 1
                    : 0;
    next_token(lx);
    if (lx.tok_kind != TOK_WORD) {
        if (lx.incomplete)
            return;
        if (lx.tok_kind == TOK_EOF) {
            lx.incomplete = 1;
            return;
        }
        syntax_error(lx);
        return;
    }
    r->word = lx.tok_text;
    if (op == REDIR_HEREDOC) {
        // Body lines are compared with the bare delimiter, so quotes and backslashes are removed
        // in place, out never getting ahead of p. <<'E' and <<\E both end at a line "E", with
        // quoted set.
        char *out = r->word;
        for (const char *p = r->word; *p; p++) {
            if (*p == '"' || *p == '\'') {
                r->quoted = 1;
                continue;
            }
            if (*p == '\\') {
                r->quoted = 1;
                if (!p[1])
                    break;
                p++;
            }
            *out++ = *p;
        }
        *out = '\0';
        // Body lines beyond what the parser can hold would otherwise run
        // as commands.
        if (lx.heredoc_count >= max_heredocs) {
            if (!stopped(lx)) {
                lx.error = 1;
                shell_error("syntax error: more than %d here-documents on one line", max_heredocs);
            }
            return;
        }
        // This has to come before the next_token below, which may take the newline and read the
        // bodies.
        lx.heredocs[lx.heredoc_count++] = r;
    }
    append_redir(n, r);
    next_token(lx);
}

void trailing_redirs(lexer &lx, node *n) {
    while (lx.tok_kind == TOK_REDIR && !stopped(lx))
        parse_redirection(lx, n);
}

// Called with "if" or "elif" already taken. An elif becomes a nested N_IF in else_part, and the
// innermost call takes the one "fi". Redirections after it are left to parse_command_body, so that
// they go to the outermost node.
node *parse_if(lexer &lx) {
    node *n = new_node(N_IF);
    if (too_deep(lx))
        return n;
    lx.nesting++;
    n->left = parse_list(lx, false);
    if (expect_word(lx, "then")) {
        n->right = parse_list(lx, false);
        if (!lx.incomplete) {
            if (at_word(lx, "elif")) {
                next_token(lx);
                n->else_part = parse_if(lx);
            } else if (at_word(lx, "else")) {
                next_token(lx);
                n->else_part = parse_list(lx, false);
                expect_word(lx, "fi");
            } else {
                expect_word(lx, "fi");
            }
        }
    }
    lx.nesting--;
    return n;
}

node *parse_for(lexer &lx) {
    node *n = new_node(N_FOR);
    next_token(lx);
    if (lx.tok_kind != TOK_WORD || !is_name(lx.tok_text, strlen(lx.tok_text))) {
        syntax_error(lx);
        return n;
    }
    n->name = lx.tok_text;
    next_token(lx);
    skip_newlines(lx);
    if (at_word(lx, "in")) {
        // Set even when no word follows, so that "for x in; do" can be told from "for x; do".
        n->has_in = 1;
        next_token(lx);
        while (lx.tok_kind == TOK_WORD && !stopped(lx)) {
            word_list_add(&n->words, lx.tok_text);
            next_token(lx);
        }
        if (lx.tok_kind != TOK_SEMI && lx.tok_kind != TOK_NEWLINE) {
            syntax_error(lx);
            return n;
        }
        next_token(lx);
    } else if (lx.tok_kind == TOK_SEMI) {
        next_token(lx);
    }
    skip_newlines(lx);
    if (!expect_word(lx, "do"))
        return n;
    n->left = parse_list(lx, false);
    if (expect_word(lx, "done"))
        trailing_redirs(lx, n);
    return n;
}

// Items are linked through tail in the order written. Each has one or more patterns separated by
// "|", then a body that runs to ";;" or "esac".
node *parse_case(lexer &lx) {
    node *n = new_node(N_CASE);
    next_token(lx);
    if (lx.tok_kind != TOK_WORD) {
        syntax_error(lx);
        return n;
    }
    n->name = lx.tok_text;
    next_token(lx);
    skip_newlines(lx);
    if (!expect_word(lx, "in"))
        return n;
    case_item **tail = &n->items;
    for (;;) {
        skip_newlines(lx);
        if (lx.error)
            return n;
        if (lx.incomplete || at_word(lx, "esac")) {
            if (expect_word(lx, "esac"))
                trailing_redirs(lx, n);
            return n;
        }
        // The bracket before a pattern is optional: "(a)" and "a)" read the same.
        if (lx.tok_kind == TOK_LPAREN)
            next_token(lx);
        auto *item = static_cast<case_item *>(temp_alloc(sizeof(case_item)));
        for (;;) {
            if (lx.tok_kind != TOK_WORD) {
                syntax_error(lx);
                return n;
            }
            word_list_add(&item->patterns, lx.tok_text);
            next_token(lx);
            if (lx.tok_kind != TOK_PIPE)
                break;
            next_token(lx);
        }
        if (lx.tok_kind != TOK_RPAREN) {
            syntax_error(lx);
            return n;
        }
        next_token(lx);
        // An empty body is allowed: parse_list returns null when it meets ";;" or "esac" at once.
        item->body = parse_list(lx, false);
        *tail = item;
        tail = &item->next;
        if (stopped(lx))
            return n;
        if (lx.tok_kind == TOK_DSEMI) {
            next_token(lx);
            continue;
        }
        // The last item may do without ";;"; the top of the loop then takes the "esac".
        if (at_word(lx, "esac"))
            continue;
        syntax_error(lx);
        return n;
    }
}

// The condition goes to left and the body to right, unlike N_FOR, whose body is in left.
node *parse_loop(lexer &lx, int kind) {
    node *n = new_node(kind);
    next_token(lx);
    n->left = parse_list(lx, false);
    if (!expect_word(lx, "do"))
        return n;
    n->right = parse_list(lx, false);
    if (expect_word(lx, "done"))
        trailing_redirs(lx, n);
    return n;
}

// Words and redirections may come in any order, and reading stops at the first other token. A
// single name followed by "(" turns the same node into a function definition.
node *parse_simple(lexer &lx) {
    node *n = new_node(N_SIMPLE);
    for (;;) {
        if (stopped(lx))
            return n;
        if (lx.tok_kind == TOK_WORD) {
            word_list_add(&n->words, lx.tok_text);
            next_token(lx);
        } else if (lx.tok_kind == TOK_REDIR) {
            parse_redirection(lx, n);
        } else {
            break;
        }
    }
    if (lx.tok_kind == TOK_LPAREN && n->words.count == 1) {
        const char *name = n->words.items[0];
        // Returns with "(" still current; nothing that called this accepts it, so it ends up as a
        // syntax error.
        if (n->redirs || !is_name(name, strlen(name)))
            return n;
        next_token(lx);
        if (lx.tok_kind != TOK_RPAREN) {
            syntax_error(lx);
            return n;
        }
        next_token(lx);
        skip_newlines(lx);
        if (stopped(lx))
            return n;
        // The body is kept as a slice of level 0, and tokens from an alias value have no position
        // there.
        if (lx.depth > 0) {
            lx.error = 1;
            shell_error("function definition inside an alias is not supported");
            return n;
        }
        size_t start = lx.tok_start;
        int first_heredoc = lx.heredoc_count;
        int batches = lx.heredoc_batches;
        // The tree is not kept. This parse finds where the body ends and reports its syntax errors
        // at the definition.
        parse_command(lx);
        if (!lx.incomplete) {
            n->kind = N_FUNCDEF;
            n->name = n->words.items[0];
            // tok_start now belongs to the token after the body. For "f() { a; }" start is 4 and
            // end is 10, which cuts out "{ a; }". The comparison keeps end - start from wrapping
            // below zero.
            size_t end = lx.tok_start > start ? lx.tok_start : start;
            n->body_text = temp_strndup(lx.levels[0].text + start, end - start);
            n->words = word_list{};
            // Here-documents of the body whose lines were read at the end
            // of the definition, or are still to be read.
            // When the body has lines of its own, the last batch began
            // after one of them.
            if (lx.heredoc_batches != batches) {
                // With a single batch, entries before first_heredoc belong to earlier commands on
                // the line: in "cat <<A; f() { cat <<B; }" it is 1, so the body of A is not added
                // to f.
                int first = lx.heredoc_batches - batches > 1 ? 0 : first_heredoc;
                add_heredoc_lines(lx, n, first, lx.heredoc_raw_count, end);
            } else if (lx.heredoc_count > first_heredoc && !lx.func_waiting) {
                // The line goes on after the definition, as in "f() { cat <<E; }; b", so the
                // bodies come at its newline and read_heredoc_bodies adds them then.
                lx.func_waiting = n;
                lx.func_first_heredoc = first_heredoc;
                lx.func_end_heredoc = lx.heredoc_count;
            }
        }
        return n;
    }
    // Nothing was collected, so the current token cannot begin a command, as with a "|" at the
    // start of a line.
    if (n->words.count == 0 && !n->redirs)
        syntax_error(lx);
    return n;
}

// Chooses the parse function by the first token. An alias puts its value on a new level, and the
// choice is made again with the first token read from there, until the word is no alias or one
// already in use. With ls defined as "ls -F", the second ls is found in used and becomes a simple
// command.
node *parse_command_body(lexer &lx) {
    // Aliases already substituted at this command position. Remembering them
    // here, rather than only on the input levels, also stops an alias whose
    // whole value is its own name: its level is gone by the time the word
    // has been read.
    nv_entry *used[max_input_levels];
    int nused = 0;
restart:
    if (stopped(lx))
        return nullptr;
    if (lx.tok_kind == TOK_LPAREN) {
        next_token(lx);
        node *n = new_node(N_SUBSHELL, parse_list(lx, false));
        if (stopped(lx))
            return n;
        if (lx.tok_kind != TOK_RPAREN) {
            syntax_error(lx);
            return n;
        }
        next_token(lx);
        trailing_redirs(lx, n);
        return n;
    }
    if (lx.tok_kind != TOK_WORD)
        return parse_simple(lx);
    for (;;) {
        const char *w = lx.tok_text;
        // An alias value may not begin with a reserved word.
        if (nused > 0 && is_reserved_word(w)) {
            syntax_error(lx);
            return nullptr;
        }
        if (str_eq(w, "{")) {
            next_token(lx);
            node *n = new_node(N_GROUP, parse_list(lx, false));
            if (expect_word(lx, "}"))
                trailing_redirs(lx, n);
            return n;
        }
        if (str_eq(w, "if")) {
            next_token(lx);
            node *n = parse_if(lx);
            trailing_redirs(lx, n);
            return n;
        }
        if (str_eq(w, "while"))
            return parse_loop(lx, N_WHILE);
        if (str_eq(w, "until"))
            return parse_loop(lx, N_UNTIL);
        if (str_eq(w, "for"))
            return parse_for(lx);
        if (str_eq(w, "case"))
            return parse_case(lx);
        if (is_reserved_word(w)) {
            syntax_error(lx);
            return nullptr;
        }
        nv_entry *a = nv_find(alias_list, w);
        // The test of nused keeps the write to used inside its array. Past either limit the word
        // is taken as it stands.
        if (!a || lx.depth > max_alias_depth || nused >= max_input_levels)
            break;
        bool active = false;
        for (int i = 0; i < nused; i++)
            active |= used[i] == a;
        // used starts empty at each command position, so the open levels are checked too. With ls
        // defined as "ls; ls -a", the second ls is a new command, but its level is still open and
        // stops it.
        for (int i = 1; i <= lx.depth; i++)
            active |= lx.levels[i].alias == a->name;
        if (active)
            break;
        used[nused++] = a;
        lx.depth++;
        lx.levels[lx.depth] = input_level{temp_strdup(a->value), 0, a->name};
        next_token(lx);
        // The value began with an operator, such as the "(" of "( echo in", or gave no word at
        // all, so the choice starts over with used kept.
        if (lx.tok_kind != TOK_WORD)
            goto restart;
    }
    return parse_simple(lx);
}

// Commands nested in lists come back through here, which makes it the place to count the parser's
// recursion. Null is returned when the limit is reached.
node *parse_command(lexer &lx) {
    if (too_deep(lx))
        return nullptr;
    lx.nesting++;
    node *n = parse_command_body(lx);
    lx.nesting--;
    return n;
}

} // namespace

bool is_reserved_word(const char *w) {
    for (const char *r : reserved_words)
        if (str_eq(w, r))
            return true;
    return false;
}

// Tells why input was incomplete. Each parse resets it, so it has a meaning only after
// parse_complete_command has returned 1.
incomplete_state parse_incomplete;

// Reads one command from *pos and moves *pos behind it, its newline and here-document bodies
// included, so a caller can loop until the text is used up. Returns 0 when the command is
// complete, 1 when it needs more input and 2 after a syntax error. A blank line gives 0 and a null
// tree.
int parse_complete_command(const char *text, size_t *pos, node **tree) {
    parse_incomplete = {INCOMPLETE_OTHER, nullptr, 0};
    lexer lx{};
    lx.levels[0] = input_level{text, *pos, nullptr};
    next_token(lx);
    node *t = parse_list(lx, true);
    // The list ended at a token that cannot follow a command at top level, such as a stray ")" or
    // "fi".
    if (!stopped(lx) && lx.tok_kind != TOK_EOF && lx.tok_kind != TOK_NEWLINE) {
        shell_error("syntax error near `%s'", token_name(lx));
        lx.error = 1;
    }
    // The text ran out before the newline after which the bodies would begin.
    if (lx.heredoc_count > 0 && !lx.error)
        lx.incomplete = 1;
    *pos = lx.levels[0].pos;
    *tree = t;
    if (lx.error)
        return 2;
    return lx.incomplete ? 1 : 0;
}

namespace {

constexpr int max_render_depth = 200;

// The result is for reading, not for parsing again: redirections are left out, and conditionals
// and loops are cut to a word and dots.
void render(const node *n, strbuf *sb, int depth) {
    if (!n)
        return;
    // Job texts are one-line summaries; a tree nested deeper than anyone
    // reads is shown cut rather than walked to its end.
    if (depth > max_render_depth)
        return;
    switch (n->kind) {
    case N_SIMPLE:
        for (int i = 0; i < n->words.count; i++) {
            if (i)
                strbuf_addc(sb, ' ');
            strbuf_append(sb, n->words.items[i]);
        }
        break;
    case N_PIPELINE:
        for (int i = 0; i < n->cmds.count; i++) {
            if (i)
                strbuf_append(sb, " | ");
            render(n->cmds.items[i], sb, depth + 1);
        }
        break;
    case N_AND:
    case N_OR:
    case N_SEQ:
        render(n->left, sb, depth + 1);
        strbuf_append(sb, n->kind == N_AND ? " && " : n->kind == N_OR ? " || " : "; ");
        render(n->right, sb, depth + 1);
        break;
    // These show just the command they hold, without their own sign or braces.
    case N_BACKGROUND:
    case N_NOT:
    case N_GROUP:
        render(n->left, sb, depth + 1);
        break;
    case N_SUBSHELL:
        strbuf_append(sb, "( ");
        render(n->left, sb, depth + 1);
        strbuf_append(sb, " )");
        break;
    case N_IF:
        strbuf_append(sb, "if ...");
        break;
    case N_WHILE:
    case N_UNTIL:
        strbuf_append(sb, "while ...");
        break;
    case N_FOR:
        strbuf_append(sb, "for ...");
        break;
    case N_CASE:
        strbuf_append(sb, "case ...");
        break;
    case N_FUNCDEF:
        strbuf_append(sb, n->name);
        strbuf_append(sb, "() ...");
        break;
    }
}

} // namespace

void render_command(const node *n, strbuf *sb) {
    render(n, sb, 0);
}

namespace {

// Walks a tree either to measure it (base null) or to copy it into BASE.
// Both passes take the same pieces in the same order, so the measured
// size is exactly what the copy fills.
struct tree_copier {
    unsigned char *base;
    size_t used;

    // Rounds used up to ALIGN, which must be a power of two for the mask to work: 13 with an
    // alignment of 8 gives 20 & ~7 = 16. Null is returned while measuring, and callers must then
    // skip their writes but still take the same pieces.
    void *take(size_t n, size_t align) {
        used = (used + align - 1) & ~(align - 1);
        void *p = base ? base + used : nullptr;
        used += n;
        return p;
    }
    char *text(const char *s) {
        if (!s)
            return nullptr;
        size_t n = strlen(s) + 1;
        auto *p = static_cast<char *>(take(n, 1));
        if (p)
            memcpy(p, s, n);
        return p;
    }
    // The copy holds exactly its entries and the null after them.
    word_list words(const word_list &wl) {
        if (!wl.items)
            return wl;
        size_t n = static_cast<size_t>(wl.count) + 1;
        auto **items = static_cast<char **>(take(sizeof(char *) * n, alignof(char *)));
        for (int i = 0; i < wl.count; i++) {
            char *s = text(wl.items[i]);
            if (items)
                items[i] = s;
        }
        if (items)
            items[wl.count] = nullptr;
        return word_list{items, wl.count, static_cast<int>(n)};
    }
    redir *redirs(const redir *r) {
        redir *first = nullptr;
        redir **slot = &first;
        for (; r; r = r->next) {
            auto *c = static_cast<redir *>(take(sizeof(redir), alignof(redir)));
            char *word = text(r->word);
            // Skipped only after the word was taken; leaving earlier would keep its bytes out of
            // the measured size.
            if (!c)
                continue;
            *c = *r;
            c->word = word;
            c->next = nullptr;
            *slot = c;
            slot = &c->next;
        }
        return first;
    }
    case_item *items(const case_item *it) {
        case_item *first = nullptr;
        case_item **slot = &first;
        for (; it; it = it->next) {
            auto *c = static_cast<case_item *>(take(sizeof(case_item), alignof(case_item)));
            word_list patterns = words(it->patterns);
            node *body = tree(it->body);
            if (!c)
                continue;
            *c = case_item{patterns, body, nullptr};
            *slot = c;
            slot = &c->next;
        }
        return first;
    }
    // Lists are chained to the left (a; b; c is SEQ(SEQ(a, b), c)), so the
    // left side is followed in a loop: a body of thousands of commands
    // does not recurse once per command.
    node *tree(const node *n) {
        node *first = nullptr;
        node **slot = &first;
        for (; n; n = n->left) {
            auto *c = static_cast<node *>(take(sizeof(node), alignof(node)));
            // Right sides and else parts do recurse, but the parser's nesting limit bounds how
            // deep they go.
            node *right = tree(n->right);
            node *else_part = tree(n->else_part);
            word_list wl = words(n->words);
            node_list cmds{};
            if (n->cmds.items) {
                auto size = static_cast<size_t>(n->cmds.count);
                // The array comes first and the commands after it. While measuring it is null, so
                // the loop below walks the commands without storing them.
                cmds.items = static_cast<node **>(take(sizeof(node *) * size, alignof(node *)));
                cmds.count = n->cmds.count;
                cmds.capacity = n->cmds.count;
                for (int i = 0; i < n->cmds.count; i++) {
                    node *cmd = tree(n->cmds.items[i]);
                    if (cmds.items)
                        cmds.items[i] = cmd;
                }
            }
            redir *rs = redirs(n->redirs);
            char *name = text(n->name);
            char *body_text = text(n->body_text);
            case_item *its = items(n->items);
            if (!c)
                continue;
            *c = *n;
            // The struct copy brought along pointers into the source tree, so each one is
            // replaced. left is cut here and set through slot when the next round has made the
            // copy of the left side.
            c->left = nullptr;
            c->right = right;
            c->else_part = else_part;
            c->words = wl;
            c->cmds = cmds;
            c->redirs = rs;
            c->name = name;
            c->body_text = body_text;
            c->items = its;
            *slot = c;
            slot = &c->left;
        }
        return first;
    }
};

} // namespace

// Runs the copier without a block and returns the bytes it would use, padding included; a null
// tree gives 0.
size_t tree_block_size(const node *n) {
    tree_copier measure{nullptr, 0};
    measure.tree(n);
    return measure.used;
}

// BLOCK must have at least tree_block_size(n) bytes and be aligned like memory from malloc,
// because offsets are rounded relative to its start. Nodes, lists and strings all lie inside it,
// so freeing the block frees the whole copy.
node *copy_tree(const node *n, void *block) {
    tree_copier copy{static_cast<unsigned char *>(block), 0};
    return copy.tree(n);
}
