// The three ways the installer runs: the hit list, the screenshots and the
// normal full-screen window. Each returns the program's exit status.
#pragma once

// Largest window side the screenshot modes draw (cairo's own limit is
// 32767; this keeps one ARGB image under a gigabyte).
constexpr int max_side = 16384;

// argc/argv hold the values after "--hits".
int hits_mode(int argc, char **argv);
// The screenshot mode's fixed sample state, with page P and its default
// focus.
void shot_sample_state(int p);
int shot_mode(const char *dir, int width, int height);
int normal_mode();
