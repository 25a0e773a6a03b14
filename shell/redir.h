// Redirections and here-documents.
#pragma once

#include "parser.h"

struct fd_save {
    int fd;
    int copy;
};

inline constexpr int max_fd_saves = 16;
// A here-document body up to this size is written into the pipe directly;
// a longer one by a writer process, since the pipe might not hold it.
inline constexpr size_t heredoc_direct_max = 4096;

// Performs the list in order; with SAVES, each changed descriptor is saved
// first so that undo_redirs can restore it. Returns 0 or -1.
int apply_redirs(redir *list, fd_save *saves, int *count);
void undo_redirs(fd_save *saves, int count);
int save_fd(int fd);
