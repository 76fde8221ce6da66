/*
** What the parts of the host library share. Every call from Python into
** the host's Lua runs on one Lua thread, chosen when the state is bound:
** its main thread, or one of the library's own when it was bound with a
** coroutine, which may be suspended or dead by the time Python calls.
** Lua work that may raise a Lua error (an allocation, a metamethod, a
** finalizer run by the collector) runs only inside a protected call, and
** the Python references it makes live in a Task that the caller of the
** protected call owns and releases: a Lua error never unwinds a frame that
** holds a Python reference or a C++ object.
*/
#ifndef KESHEL_BRIDGE_H
#define KESHEL_BRIDGE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <lua.hpp>

/* Free stack slots kept wherever Python code may run while Lua work is
** under way: what a nested call from Python pushes before it is protected. */
#define CROSSING_SLOTS 8


/* A piece of Lua work from Python. run pushes its Lua results, or leaves
** its Python result in result; it returns the number of Lua results, or
** sets a Python error and sets failed. Everything a Task owns is released
** by finishTask, whether or not run was cut short by a Lua error. */
struct Task;
typedef int (*TaskRun)(lua_State *L, Task *task);

struct Task {
  TaskRun run;
  PyObject *self;     /* borrowed: the view worked on */
  PyObject *args;     /* borrowed: a tuple of Python values */
  Py_ssize_t first;   /* the first of args to use */
  PyObject *key;      /* borrowed */
  PyObject *value;    /* borrowed */
  const char *text;   /* a name or a chunk of source */
  Py_ssize_t size;
  int flag;           /* what the Task's run makes of it */
  int tables;         /* stack index of the Lua tables made from Python containers, by address */
  /* owned */
  PyObject *result;
  PyObject *scratch;  /* an encoded string that Lua is copying */
  PyObject *memo;     /* tables already copied, by address */
  PyObject *pendingKey, *pendingValue;
  bool failed;
  bool again;         /* run must start over, as flag asks */
};

void finishTask(Task *task);


/* --- Keshel.cpp ------------------------------------------------------- */
extern lua_State *bridge;     /* the thread calls run on; null once the state closed */
extern PyObject *LuaError;
extern PyTypeObject *TableType, *FunctionType, *ObjectType, *IteratorType;
extern int boxMetaRef;        /* registry: the metatable of a Python object held by Lua */
extern int trampolineRef;     /* registry: runs a Task under lua_pcall */
extern int handlerRef;        /* registry: the message handler that adds the traceback */
extern int markerRef;         /* registry: the metatable of an error wrapped with its traceback */
extern bool takeLock;         /* the interpreter was running before the host bound us */

/* --- Protect.cpp: the guarded path ------------------------------------ */
void setHostThread();
extern PyThreadState *hostState;          /* the host thread's, once seen */
extern size_t releaseCount;               /* views released since the last call */
lua_State *enterSlowly();

/* The thread that calls from Python run on, or null with a Python error.
** Grows its stack only when short of room: never a Lua error but a failed
** allocation of the stack itself. */
inline lua_State *enter()
{
  if (bridge != nullptr && PyThreadState_Get() == hostState && releaseCount == 0 &&
      lua_checkstack(bridge, CROSSING_SLOTS))
    return bridge;
  return enterSlowly();
}
PyObject *cross(Task *task);              /* runs task on the Lua thread; its result or null */
/* Runs task on L, with the nargs values on top as its arguments, its
** errors traced or left as they are; lua_pcall's status. */
int protect(lua_State *L, Task *task, int nargs, bool traced = false);
void raiseFromLua(lua_State *L, int status);  /* the error on top of L, as a Python error */
void printNested();                       /* prints what a nested Main left pending */
int trampoline(lua_State *L);
int messageHandler(lua_State *L);
void releaseRef(int ref);                 /* from any thread, at any time */
int setBusy(int busy);                    /* while busy, boxes collected by Lua defer their release */
bool isBusy();
void deferRelease(PyObject *object);

/* --- Values.cpp ------------------------------------------------------- */
#define EXACT_INTEGERS 9007199254740992.0  /* 2^53: up to it, every integer is a double */

/* Nil, booleans, numbers and strings: converted with no Lua allocation. */
inline bool isSimple(int type)
{
  return type == LUA_TNIL || type == LUA_TBOOLEAN || type == LUA_TNUMBER || type == LUA_TSTRING;
}
PyObject *simpleToPython(lua_State *L, int index, int type);  /* type: lua_type's */
/* Nil, a boolean or a number that a double holds exactly: pushed with no
** Lua allocation. False, pushing nothing, for any other value. */
bool pushPlain(lua_State *L, PyObject *value);
/* Any value: the new reference goes to *slot before any Lua allocation. */
bool toPython(lua_State *L, int index, PyObject **slot);
/* Results above first (None, the value or a tuple) into task->result. */
bool readResults(lua_State *L, int first, Task *task);
bool pushPython(lua_State *L, PyObject *value, Task *task);
bool pushPythonArgs(lua_State *L, Task *task);
/* Calls the function on top of the stack with the task's arguments and
** reads its results into the task; inside a protected call. */
int callPushed(lua_State *L, Task *task);
void pushBox(lua_State *L, PyObject *object);
PyObject *boxed(lua_State *L, int index);  /* borrowed, or null when not a box */

/* --- Functions.cpp ---------------------------------------------------- */
int callPython(lua_State *L);
int boxCollect(lua_State *L);
int boxToString(lua_State *L);
extern PyType_Spec FunctionLayout, ObjectLayout;

/* --- Tables.cpp ------------------------------------------------------- */
extern PyType_Spec TableLayout, IteratorLayout;
PyObject *copyTable(PyObject *table, bool recursive);

/* Shared by the view types. Python calls a function view through
** vectorcall where the version has it for types like these. */
#if PY_VERSION_HEX >= 0x03090000
#define KESHEL_VECTORCALL 1
#endif

struct View {
  PyObject_HEAD
  int ref;              /* registry reference to the Lua value */
  const void *pointer;  /* its address: identity and hash */
#if defined(KESHEL_VECTORCALL)
  vectorcallfunc call;
#endif
};
#if defined(KESHEL_VECTORCALL)
PyObject *functionVectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *names);
#endif
void viewDealloc(PyObject *self);
Py_hash_t viewHash(PyObject *self);
PyObject *viewCompare(PyObject *self, PyObject *other, int op);
PyObject *viewRepr(PyObject *self);

#endif
