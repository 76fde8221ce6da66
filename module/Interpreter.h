/*
** The interpreter behind the module's Lua face: started by the module, or
** borrowed from an owner that started it first, and finished at exit.
*/
#ifndef VANTOR_INTERPRETER_H
#define VANTOR_INTERPRETER_H

struct lua_State;

/* Python was running before the first call: the host or another library
** owns the interpreter. */
extern bool borrowed;

/* Keeps this library, and libpython's symbols, for the rest of the
** process; the interpreter outlives the Lua state that loaded it. */
void pinLibraries();

/* Starts the interpreter with the home and sys.executable of the Python
** this library was built against; Py_IsInitialized tells whether it came up. */
void startInterpreter();

/* From now on the process's normal exit prints the error the last call left
** and pushes out what Python still buffers. */
void registerExitHandler();

/* Once the module has started the interpreter: this thread gives its lock
** back, for every call to take. */
void releaseInterpreter();

/* This thread keeps the lock between its calls from now on, and the error
** pending in the module's slot comes into its thread state. */
void holdInterpreter();

/* Runs work(L) as one call into the interpreter, from any thread: with its
** lock, taken at the outermost call on the thread and given back at its
** end, and with the module's pending error in place of the thread's. */
void asCall(void (*work)(lua_State *), lua_State *L);

/* Pushes out what Python still buffers, keeping any pending error. */
void flushPythonOutput();

#endif
