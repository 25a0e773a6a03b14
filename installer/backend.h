// The installation back end: the payload manifest, starting the back end,
// following it through its progress file and log, the outcome, and storing
// the chosen language on the installed system.
//
// The installer never writes to the target disk itself; everything here
// starts programs and reads what they leave behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <sys/types.h>

#include "installer.h"

// The image size when the manifest does not give one.
constexpr std::uint64_t default_img_bytes = 12955173888ULL;

// Log lines kept for the error page are cut at this many characters.
constexpr std::size_t err_log_cut = 150;

constexpr const char *prog_path = "/tmp/kavrin-installer.progress";
constexpr const char *log_path = "/tmp/kavrin-installer.log";
constexpr const char *pid_path = "/tmp/kavrin-installer.backend.pid";
constexpr const char *trace_path = "/tmp/kavrin-installer.trace";
constexpr const char *default_payload = "/usr/share/kavrin-install";
constexpr const char *default_backend = "/usr/sbin/kavrin-iso-install";
constexpr const char *default_setlang = "/usr/sbin/kavrin-iso-setlang";

// The manifest's text, line by line, into img_bytes and img_name.
void apply_manifest(std::string_view text);

// The pieces of poll_backend, on text already read.

// The last PROGRESS line of a progress file: its percentage (CUR when there
// is none) and its text (empty when there is none).
struct progress_line {
    int pct;
    char text[prog_text_size];
};
void parse_progress(std::string_view file, int cur, progress_line &out);

// What a tail of the log tells.
struct log_tail {
    double frac;               // fraction of the image copied
    char speed[dd_speed_size]; // speed of the last status line
    char lines[err_log_lines][err_log_size];
    int nlines;               // the last non-empty lines, oldest first
    bool has_error;           // an "ERROR:" line was seen
    char error[err_msg_size]; // the text of the last one
};
// FRAC is the fraction so far, kept when no status line can say better.
void parse_log_tail(std::string_view tail, std::uint64_t bytes, double frac, log_tail &out);

// The start sector of the last "GROW ... start=N" line of a log, 0 when
// there is none.
long grow_start(std::FILE *log);
