// Signal names and job words, looked up without running anything.
#include "jobs.h"
#include "signals.h"

#include <gtest/gtest.h>

namespace {

TEST(SignalNumber, Forms) {
    struct {
        const char *text;
        int number;
    } cases[] = {
        {"EXIT", 0},   {"0", 0},          {"int", 2},  {"SIGINT", 2},
        {"sigint", 2}, {"Int", 2},        {"2", 2},    {"2x", 2},
        {"064", 64},   {"64", 64},        {"65", -1},  {"99999999999", -1},
        {"TTOU", 22},  {"sigwinch", 28},  {"SIG", -1}, {"", -1},
        {"FOO", -1},   {"SIGSIGINT", -1}, {"-2", -1},  {" 2", -1},
        {"RTMIN", -1}, {"kill", 9},
    };
    for (const auto &c : cases)
        EXPECT_EQ(signal_number(c.text), c.number) << c.text;
}

// Job words with and without "%": only "%N" with N not 0 picks a job by
// number; everything else means the current (last) job.
TEST(JobFind, Words) {
    EXPECT_EQ(job_find(nullptr), nullptr);
    EXPECT_EQ(job_find("%1"), nullptr);
    pid_t a = 101, b = 202;
    job *first = add_job(a, &a, 1, nullptr);
    job *second = add_job(b, &b, 1, nullptr);
    EXPECT_EQ(second->id, 2);
    struct {
        const char *word;
        job *found;
    } cases[] = {
        {nullptr, second}, {"%1", first},    {"%2", second},
        {"%3", nullptr},   {"%", second},    {"%+", second},
        {"%%", second},    {"%-", second},   {"%sleep", second},
        {"1", second},     {"2", second},    {"%0", second},
        {"%1x", first},    {"%-1", nullptr}, {"%99999999999", nullptr},
    };
    for (const auto &c : cases)
        EXPECT_EQ(job_find(c.word), c.found) << (c.word ? c.word : "(none)");
    job_remove(first);
    pid_t c = 303;
    EXPECT_EQ(add_job(c, &c, 1, nullptr)->id, 3);
    while (job_table)
        job_remove(job_table);
    EXPECT_EQ(add_job(c, &c, 1, nullptr)->id, 1);
    job_remove(job_table);
}

} // namespace
