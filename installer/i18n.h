// The translation file parser, apart from the file and the table, so that
// the unit tests and the fuzz target reach it directly.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A line is read up to this many characters.
constexpr std::size_t tr_line_max = 4095;
// The file's path is cut at this many characters.
constexpr std::size_t tr_path_max = 399;

struct tr_entry {
    std::string key;  // the Traditional Chinese text
    std::string text; // its translation
};

struct tr_parse_result {
    int rejected = 0;            // lines with a tab and a text that were not taken
    int first_rejected_line = 0; // line number of the first of them
};

// Appends the entries of a translation file to out, in file order. A line
// is skipped when it begins with "#", has no tab or nothing after it; it is
// rejected when key or text are not UTF-8 or their printf conversions
// differ, because the program formats the translation with the arguments
// of the original text.
tr_parse_result tr_parse(std::string_view file, std::vector<tr_entry> *out);
// The printf conversions of s in order ("ld,s,"); false when s holds one
// the program never uses with translated text (%n, *, $, an unfinished %,
// a width or precision of more than three digits).
bool conversions(std::string_view s, std::string *sig);
// Entries in the current table.
std::size_t tr_count();
