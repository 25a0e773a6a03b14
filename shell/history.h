// The command history of an interactive shell, in memory and in its file,
// and the candidates for Tab completion.
#pragma once

#include <cstddef>

// The history keeps the newest entries up to this many.
inline constexpr int history_max = 1000;
// A history file with more lines than this is rewritten from the list when
// it is loaded, so that appends do not grow it without end.
inline constexpr int history_file_max = 2000;
// Directory scans stop adding candidates at this many.
inline constexpr int complete_max = 2000;

void history_load(const char *path);
void history_add(const char *text);
// Adds TEXT to the list only; false when it repeats the newest entry and
// is left out.
bool history_push(const char *text);
int history_count();
// Entry I counted from the oldest (0), or nullptr outside the range.
const char *history_entry(int i);
// Forgets every entry and the file name.
void history_clear();

// A NULL-terminated array of heap strings, or nullptr when there is no
// candidate. START receives the offset of the word being completed.
char **complete_word(const char *line, int cursor, int *start);
// Appends a copy of TEXT unless an equal text is already there; returns
// false when memory ran out (the list is then freed and emptied).
bool add_candidate(char ***list, int *count, const char *text);
void free_candidates(char **list);
