// The line editor of the interactive shell: one command line read from the
// terminal with in-place editing, history recall, reverse search and Tab
// completion.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads a line with the terminal of descriptor 0 in raw mode and descriptor
// 1 as the screen. Returns a heap copy of the line without its newline, or
// nullptr at end of input or when descriptor 0 is no terminal. After Ctrl-C
// the result is "" and sh.line_cancelled is set.
char *edit_line(const char *prompt);
// The same editing over any pair of descriptors, leaving the terminal modes
// alone: keys are read from IN, the screen is written to OUT.
char *edit_line_io(const char *prompt, int in, int out);
// Puts the terminal back into the modes it had before editing, when an
// edit is under way; for exits that cannot return through the editor.
void editor_restore_terminal();

// Columns taken on the screen by one character.
int char_width(uint32_t code_point);

struct screen_pos {
    int row;
    int col;
};
// Where the cursor stands after TEXT is written from FROM on a terminal of
// WIDTH columns. Control sequences "\e[...X" take no room.
screen_pos text_extent(const char *text, size_t length, screen_pos from, int width);
