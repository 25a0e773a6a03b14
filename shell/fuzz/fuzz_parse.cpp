// Parses arbitrary text one complete command at a time, as run_text does,
// without running anything.
#include "parser.h"

#include <cstdint>
#include <cstring>
#include <string>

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
        strbuf_free(&sb);
    }
    temp_release(mark);
    return 0;
}
