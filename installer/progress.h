// What the install page shows of the back end's progress: the stage, the
// bar's value, the subtitle and the time since the start.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int nstages = 5;

// The stage shown while the last reported percentage is PCT (0-4).
int stage_of(int pct);
// The translated name of stage I.
const char *stage_name(int i);
// The bar's value in percent (at most 100): during the copy the log's
// fraction is finer than the reported percentage.
double bar_value(int pct, double frac);
// The two numbers of a text that reads as "writing: %ld of %ld MiB".
bool parse_writing(const char *text, long &written, long &total);
// The install page's subtitle for the current progress.
void progress_subtitle(char *out, std::size_t size);
// Whole seconds from START_MS to NOW_MS, 0 when negative.
long elapsed_s(std::int64_t start_ms, std::int64_t now_ms);
// "Elapsed M:SS" since the back end's start.
void elapsed_text(char *out, std::size_t size, std::int64_t now_ms);
// "It took M min S s." for the done page.
void duration_text(char *out, std::size_t size, std::int64_t now_ms);
