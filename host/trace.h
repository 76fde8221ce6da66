/*
** --trace FILE: the run as trace events, the JSON that trace viewers open.
** One complete event per userMain call (and one for the start-up that
** Init makes), written as the run goes: each whole event reaches the file
** within a tenth of a second, so that a run that ends abruptly leaves its
** events up to then. With --trace-python, the Python functions that run
** inside a call, and the Lua functions that they call, nest inside its
** event. closeTrace ends the file, from any thread, with what was still
** running marked unfinished.
*/
#ifndef TRACE_H
#define TRACE_H

#include <cstdint>
#include <string>

struct Call;
struct OutputFile;
struct lua_State;

/* Starts the trace in its file, opened; its times count from startNs, the
** start of the run. */
void openTrace(OutputFile *file, bool python, int64_t startNs);
bool tracing();

/* Around every userMain call, nested ones included: as it is entered, and
** once it has returned (what runs until its event is written is not its
** own). */
void traceEnters(int64_t startNs);
void traceReturns();
/* Its event; error is the line of the error the call left pending, or null. */
void traceCall(const Call &call, uint64_t number, const std::string *error);
void traceStartup(int64_t startNs, int64_t endNs, const std::string *error);

/* An instant event: a reload by --watch between two calls. */
void traceReload(int64_t ns, bool ok, const std::string &line);

/* With --trace-python: the Lua functions called inside a call, and the
** Python functions once the interpreter is up (harmless to ask again). */
void traceLua(lua_State *L);
void tracePython();

/* Ends the file; the first time only. */
void closeTrace(int status, bool interrupted, uint64_t calls, uint64_t errors);

#endif
