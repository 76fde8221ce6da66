/*
** The interpreter behind the module's Lua face: started by the module, or
** borrowed from an owner that started it first, and finished at exit.
*/
#ifndef VANTOR_INTERPRETER_H
#define VANTOR_INTERPRETER_H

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

/* Runs work as one call into the interpreter: directly where the module
** started it, with its lock and the module's own pending error where it is
** borrowed. */
void asCall(void (*work)());

/* Pushes out what Python still buffers, keeping any pending error. */
void flushPythonOutput();

#endif
