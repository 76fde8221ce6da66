/*
** --trace FILE: the run as trace events, the JSON that trace viewers open.
** One complete event per userMain call (and one for the start-up that
** Init makes), written as the run goes; with --trace-python, the Python
** functions that run inside a call, and the Lua functions that they call,
** nest inside its event. closeTrace ends the file, from a signal handler
** or an exit handler too, with what was still running marked unfinished.
*/
#ifndef TRACE_H
#define TRACE_H

#include <cstdint>
#include <string>

struct Call;
struct lua_State;

/* Creates the file; false with errno set when it cannot. Its times count
** from startNs, the start of the run. */
bool openTrace(const char *path, bool python, int64_t startNs);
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

/* Ends the file; the first time only. Safe in a signal handler. */
void closeTrace(int status, bool interrupted, uint64_t calls, uint64_t errors);

#endif
