/*
** The summary of a run: one line, the last of the run on standard error,
** and with --json the same figures in a file. Written without stdio, so
** that the end of a run in a signal handler can write it too.
*/
#ifndef SUMMARY_H
#define SUMMARY_H

#include "run.h"

/* Creates the file of --json; false with errno set when it cannot. */
bool openJson(const char *path);

/* The line; onTerminal when it follows the ^C that a terminal echoed. */
void writeSummary(const Totals &totals, bool onTerminal);

/* The JSON, once. */
void writeJson(const Totals &totals);

#endif
