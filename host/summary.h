/*
** The summary of a run: one line, the last of the run on standard error,
** and with --json the same figures in a file.
*/
#ifndef SUMMARY_H
#define SUMMARY_H

#include "run.h"

struct OutputFile;

/* The JSON goes into that file, opened. */
void openJson(OutputFile *file);

/* The line; afterEcho puts it past the ^C that a terminal echoed. */
void writeSummary(const Totals &totals, bool afterEcho);

/* The JSON, once. */
void writeJson(const Totals &totals);

#endif
