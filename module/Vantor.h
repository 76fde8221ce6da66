/*
** Vantor for a native host: the one entry besides the Lua open function.
** A host that links the module may call Init before any of its scripts
** runs, to start Python, import Core and run its Load then; the first
** userMain call then only dispatches.
*/
#ifndef VANTOR_H
#define VANTOR_H

struct lua_State;

#if defined(_WIN32)
#if defined(VANTOR_BUILD)
#define VANTOR_API __declspec(dllexport)
#else
#define VANTOR_API __declspec(dllimport)
#endif
#else
#define VANTOR_API __attribute__((visibility("default")))
#endif

/* Hands L to the host library and starts the interpreter, once in the
** process: every later call, and every later userMain's start-up, returns
** at once. */
VANTOR_API void Init(lua_State *L);

/* For a host that runs Python work of its own between its calls, on its
** one thread: from now on the calling thread keeps the interpreter's lock
** between calls, and the error a call leaves pending stays in its thread
** state, as Python's own embedding has them. Without it every call takes
** the lock and gives it back. Does nothing before start-up, or where
** another owner started the interpreter. */
VANTOR_API void HoldInterpreter();

#endif
