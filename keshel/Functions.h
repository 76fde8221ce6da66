/*
** Calls both ways: Lua functions called from Python, through function
** views and through the Tasks that every part runs (cross); Python
** callables called from Lua; and the metamethods of a box.
*/
#ifndef KESHEL_FUNCTIONS_H
#define KESHEL_FUNCTIONS_H

#include "Values.h"

/* Values that a call converts with no protected work, at most. */
#define FAST_ARGUMENTS 6

/* Runs task on the Lua thread, protected and traced. Gives its result, a
** new reference, or null with a Python error; the task is finished. */
PyObject *cross(Task *task);
/* Stack: the function alone. Calls it with the arguments (borrowed) and
** reads its results into task->owned.result; inside a protected call. */
int callPushed(lua_State *L, const Arguments &arguments, Task *task);
/* Stack: the message handler at top + 1, a function above it. Calls the
** function with the count args (borrowed, at most FAST_ARGUMENTS), each
** pushed with no Lua allocation, and leaves the stack at top. Gives its
** result, new, or null with a Python error; or null with *slow set and
** no error where an argument needs the protected path. */
PyObject *callOnTop(lua_State *L, int top, PyObject *const *args, Py_ssize_t count, bool *slow);
#if defined(KESHEL_VECTORCALL)
/* A function view's call: self and args borrowed, a new result. */
PyObject *functionVectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *names);
#endif
/* The C closure over a box that calls its Python callable: Lua's
** arguments in, its results out (a tuple as several, None as none). */
int callPython(lua_State *L);

/* A box's metamethods. */
int boxCollect(lua_State *L);
int boxToString(lua_State *L);
#if LUA_VERSION_NUM >= 504
int boxClose(lua_State *L);  /* a <close> variable's: the object's __exit__ */
#endif

/* str(view): Lua's tostring of the view's value, a new str. */
PyObject *viewStr(PyObject *self);

extern PyType_Spec FunctionSpec, ObjectSpec;

#endif
