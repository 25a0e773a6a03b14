// The syntax tree and the parser that builds it one complete command at a
// time. Everything here lives in temporary storage.
#pragma once

#include "shell.h"

#include <cstddef>

enum tok_kind {
    TOK_EOF = 0,
    TOK_NEWLINE = 1,
    TOK_WORD = 2,
    TOK_PIPE = 3,
    TOK_OR = 4,
    TOK_AND = 5,
    TOK_AMP = 6,
    TOK_SEMI = 7,
    TOK_DSEMI = 8,
    TOK_LPAREN = 9,
    TOK_RPAREN = 10,
    TOK_REDIR = 11,
};

enum redir_op {
    REDIR_IN = 0,
    REDIR_OUT = 1,
    REDIR_APPEND = 2,
    REDIR_RDWR = 3,
    REDIR_DUPIN = 4,
    REDIR_DUPOUT = 5,
    REDIR_HEREDOC = 6,
    REDIR_ALL = 7,
    REDIR_ALL_APPEND = 8,
};

// The lexer's value for "<<-" before it is stored as a here-document with
// the strip-tabs flag.
inline constexpr int redir_heredoc_strip = -6;

enum node_kind {
    N_SIMPLE = 0,
    N_PIPELINE = 1,
    N_AND = 2,
    N_OR = 3,
    N_SEQ = 4,
    N_BACKGROUND = 5,
    N_NOT = 6,
    N_SUBSHELL = 7,
    N_GROUP = 8,
    N_IF = 9,
    N_WHILE = 10,
    N_UNTIL = 11,
    N_FOR = 12,
    N_CASE = 13,
    N_FUNCDEF = 14,
};

struct redir {
    int fd;
    int op;
    int quoted;
    int strip_tabs;
    char *word;
    redir *next;
};

struct node;

struct node_list {
    node **items;
    int count;
    int capacity;
};

struct case_item {
    word_list patterns;
    node *body;
    case_item *next;
};

// has_in sits beside kind so that the record has no padding: a kept
// function body is mostly nodes.
struct node {
    int kind;
    int has_in;
    node *left;
    node *right;
    node *else_part;
    word_list words;
    node_list cmds;
    redir *redirs;
    char *name;
    char *body_text;
    case_item *items;
};

// Limits of the input format.
inline constexpr int max_input_levels = 16;
inline constexpr int max_alias_depth = 14;
inline constexpr int max_heredocs = 16;
// Nesting of compound commands and of quoted or dollar groups inside one
// word. Deeper input is refused instead of exhausting the stack.
inline constexpr int max_parse_nesting = 1000;

// 0 complete, 1 incomplete (more input needed), 2 syntax error.
int parse_complete_command(const char *text, size_t *pos, node **tree);

// Where the text ran out when parse_complete_command last returned 1. In
// two places the lines that may follow are easy to tell apart: inside a
// here-document body only the delimiter line ends it, and at the start of
// a command inside a compound command a line of plain words is one more
// command of the same list. The main loop uses this to check a long
// command typed or piped line by line only when a line can change the
// answer.
enum incomplete_kind {
    INCOMPLETE_OTHER,
    INCOMPLETE_HEREDOC,
    INCOMPLETE_LIST,
};
struct incomplete_state {
    incomplete_kind kind;
    const char *delim; // INCOMPLETE_HEREDOC: the delimiter, in temporary storage
    int strip_tabs;
};
extern incomplete_state parse_incomplete;
void render_command(const node *n, strbuf *sb);
// A tree copied into one block of its own, which outlives temporary
// storage: tree_block_size is the room the copy takes, and copy_tree
// fills a block of at least that size, aligned for a pointer, and returns
// the copy's root. Strings shared by two places of the tree are copied
// for each.
size_t tree_block_size(const node *n);
node *copy_tree(const node *n, void *block);
bool is_reserved_word(const char *w);
