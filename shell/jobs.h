// Job records and waiting for foreground and background processes.
#pragma once

#include "parser.h"

#include <sys/types.h>

struct job {
    int id;
    int nprocs;
    int stopped;
    pid_t pgid;
    pid_t *pids;
    unsigned char *done;
    int status;
    char *text;
    job *next;
};

extern job *job_table;

job *add_job(pid_t pgid, const pid_t *pids, int count, const node *tree);
void job_remove(job *j);
int wait_job(pid_t pgid, const pid_t *pids, int count, const node *tree, job *j);
void notify_jobs(int report);
int wait_status_to_exit(int status);
void reclaim_terminal(int restore);
bool any_job_stopped();
// The job a word names ("%2", "%", "%+", or none for the current job), or
// nullptr.
job *job_find(const char *word);

int builtin_jobs(int argc, char **argv);
// fg and bg share the handler; argument zero tells them apart.
int builtin_fg(int argc, char **argv);
int builtin_wait(int argc, char **argv);
