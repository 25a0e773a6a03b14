// Word expansion: one pass over a word's raw text that produces characters
// with flags, then field splitting, pathname expansion and quote removal.
#pragma once

#include "shell.h"

#include <cstddef>
#include <string_view>

enum exp_flag : unsigned char {
    EXP_QUOTED = 1,
    EXP_SPLIT = 2,
    EXP_BREAK = 4,
    EXP_EMPTY = 8,
};

struct exp_buf {
    char *chars;
    unsigned char *flags;
    size_t length;
    size_t capacity;
    int drop_if_empty;
};

// Set by an expansion that failed (a bad substitution, an arithmetic error,
// ${name?} in an interactive shell) after its message; the command it
// belongs to does not run. Cleared by the executor before each command.
extern int expand_failed;

void expand_word(const char *word, word_list *out);
char *expand_string(const char *word);
char *expand_pattern(const char *word);
// A here-document body expanded as unquoted body text.
char *expand_heredoc(const char *body);
// CONTEXT: 0 a word, 1 here-document body text, expand_ctx_alternative the
// unquoted word of ${name-word} and its kin, whose plain text is split.
inline constexpr int expand_ctx_alternative = 2;
void expand_text(std::string_view text, exp_buf *buf, int context);
std::string_view tilde_expand(std::string_view word, exp_buf *buf);
const char *special_param(char c, char buf[32]);
char *passwd_lookup(const char *name, unsigned uid);
void glob_walk(const char *prefix, const char *pattern, word_list *out);
// T is the text after the opening backquote; returns the characters used.
size_t expand_backquote(std::string_view t, exp_buf *buf, bool quoted);
// fnmatch (pattern, text, no flags) == 0, faster for the common patterns.
bool pattern_match(const char *pattern, const char *text);
size_t find_close(std::string_view text, char open, char close);

// Nesting of ${...} forms inside one another that expansion follows before
// it reports a bad substitution.
inline constexpr int max_expand_nesting = 1000;
