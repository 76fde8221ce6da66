/*
** --report FILE.html: one page that shows the run, with nothing beside it:
** the duration of every call with the budget and the overruns, their
** distribution, the slowest calls and the errors with the calls they came
** from. Its size is bounded: every call up to a limit, then a summary per
** interval of calls. Written at the end, from any thread.
*/
#ifndef REPORT_H
#define REPORT_H

#include <cstdint>
#include <string>

#include "run.h"

struct OutputFile;

/* The page goes into that file, opened; argv is the command line, shown
** on the page. */
void openReport(OutputFile *file, int argc, char **argv);
bool reporting();

/* error is what the call left pending, or null. */
void reportCall(const Call &call, uint64_t number, const ErrorText *error);
void reportStartup(uint64_t ns, const ErrorText *error);
/* A reload by --watch after call number calls. */
void reportReload(uint64_t calls, bool ok, const std::string &line);

/* Writes the page, with what the run came to; the first time only. */
void writeReport(const Totals &totals);

#endif
