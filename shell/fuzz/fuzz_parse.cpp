// Parses arbitrary text one complete command at a time, as run_text does,
// without running anything. A few aliases are defined first, so that
// substitution and its input levels are parsed as well: one ending in a
// blank, one spanning lines, one using its own name, one that opens a
// subshell and one that begins with a reserved word.
#include "parser.h"
#include "vars.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const char *const aliases[][2] = {
        {"ll", "ls -l "}, {"la", "ll -a"},      {"two", "echo one\necho two; "},
        {"ls", "ls -F"},  {"sub", "( echo in"}, {"when", "if true; then echo"},
    };
    for (const auto &a : aliases)
        nv_set(&alias_list, a[0], a[1]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The shell's readers turn NUL bytes into spaces before parsing.
    std::string text(reinterpret_cast<const char *>(data), size);
    for (char &c : text)
        if (c == '\0')
            c = ' ';
    sh_errors_silenced = 1;
    temp_pos mark = temp_mark();
    size_t pos = 0;
    while (pos < text.size()) {
        node *tree = nullptr;
        if (parse_complete_command(text.c_str(), &pos, &tree) != 0)
            break;
        strbuf sb{};
        render_command(tree, &sb);
        // A kept function body is such a tree copied into a block of the
        // measured size: the copy must fit it exactly and read the same.
        size_t room = tree_block_size(tree);
        void *block = xmalloc(room ? room : 1);
        strbuf copied{};
        render_command(copy_tree(tree, block), &copied);
        if ((sb.length != copied.length) ||
            (sb.length && memcmp(sb.data, copied.data, sb.length) != 0))
            __builtin_trap();
        strbuf_free(&copied);
        free(block);
        strbuf_free(&sb);
    }
    temp_release(mark);
    return 0;
}
