/*
** The runner's own files (--json, --trace, --report) and its own copy of
** standard error. A program may close descriptors that it did not open,
** open files of its own under the same numbers, or fork: the runner writes
** into a file only while its descriptor is still the file it opened,
** reopening it by its absolute path, appending, otherwise, and a forked
** child writes none of them. A write that fails is said once, on the
** runner's standard error, and that file is written no more.
*/
#ifndef OUTPUT_H
#define OUTPUT_H

#include <cstddef>
#include <string>

#include "platform.h"

struct OutputFile {
  const char *option = nullptr;  /* that named it: --json */
  const char *given = nullptr;   /* its name as given, for the messages */
  std::string path;              /* absolute, to reopen it by */
  int fd = -1;
  FileId id;                     /* what fd was opened on */
  bool created = false;          /* by the runner, so removed if the run is refused */
  bool failed = false;

  bool isOpen() const { return fd >= 0; }
  /* false once a write failed, said so */
  bool write(const char *data, size_t size);
  void close();
};

/* At the start, before any output: the copy of standard error. */
void startOutputs();

/* Opens every file named (those with a null name are left out) without
** emptying any, and empties them once all are open and no two are one
** file. False with the message to show when one is refused; then none was
** touched, the files made for the run removed again. */
bool openOutputs(OutputFile *const files[], size_t count, std::string *why);

/* The runner's own lines: its summary, its status line and the failures
** of its files, on the standard error that the run started with. */
void writeStderr(const char *data, size_t size);

/* Did a write of an output fail? */
bool outputFailed();

/* False in a process that a program forked from the runner's. */
bool runnerProcess();

#endif
