// Start-up and the main loop of kavrin-sh.
#pragma once

#include "shell.h"

int shell_main(int argc, char **argv);
// Appends the prompt for the next line, from PS1 or the default form.
void build_prompt(strbuf *out);
