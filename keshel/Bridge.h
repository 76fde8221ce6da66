/*
** What the parts of the host library share, grouped by the file that
** defines each. Every call from Python into the host's Lua runs on one Lua
** thread, chosen when the state is bound: its main thread, or one of the
** library's own when it was bound with a coroutine, which may be suspended
** or dead by the time Python calls. Lua work that may raise a Lua error (an
** allocation, a metamethod, a finalizer run by the collector) runs only
** inside a protected call, and the Python references it makes live in a
** Task that the caller of the protected call owns and releases: a Lua error
** never unwinds a frame that holds a Python reference or a C++ object.
**
** The invariants are asserted; the checking build keeps the asserts.
*/
#ifndef KESHEL_BRIDGE_H
#define KESHEL_BRIDGE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <cmath>

#include "LuaVersions.h"

/* An error that a nested Main left pending belongs to no Python frame on
** the way back: it is printed there, as the module prints its own. */
#include "Printer.h"

/* Free stack slots kept wherever Python code may run while Lua work is
** under way: what a nested call from Python pushes before it is protected. */
#define CROSSING_SLOTS 8

/* Python calls a function view through vectorcall where the version has
** it for types like these. */
#if PY_VERSION_HEX >= 0x03090000
#define KESHEL_VECTORCALL 1
#endif


/* --- Keshel.cpp: the bound state and the module ----------------------- */
extern lua_State *bridge;     /* the thread calls run on; null once the state closed */
extern PyObject *LuaError;
extern PyTypeObject *ViewType;  /* the base of the three below, in no module's namespace */
extern PyTypeObject *TableType, *FunctionType, *ObjectType, *IteratorType;
extern int boxMetaRef;        /* registry: the metatable of a Python object held by Lua */
extern int trampolineRef;     /* registry: runs a Task under lua_pcall */
extern int handlerRef;        /* registry: the message handler that adds the traceback */
extern int markerRef;         /* registry: the metatable of an error wrapped with its traceback */
extern int lingerRef;         /* registry: the boxes whose objects linger, as weak keys */
extern bool takeLock;         /* the interpreter was running before the host bound us */


/* --- Protect.cpp: Tasks and the guarded path -------------------------- */

/* The items of a tuple from first on: the arguments of a call into Lua,
** or the results of a Python callable back to Lua. */
struct Arguments {
  PyObject *tuple;    /* borrowed */
  Py_ssize_t first;
};

/* A name or a chunk of source: UTF-8 or bytes, NULs and all. */
struct Text {
  const char *bytes;  /* borrowed */
  Py_ssize_t size;
};

/* What each kind of Task works on, all borrowed; a Task uses one member. */
struct CallInput {      /* a held function called with the arguments */
  PyObject *function;   /* a function view */
  Arguments arguments;
};
struct NamedCallInput { /* the global function name called with the arguments */
  Text name;
  Arguments arguments;
};
struct ChunkInput {     /* source loaded as a chunk and called with the arguments */
  Text source;
  Arguments arguments;
};
struct NewTableInput {  /* a table of the items and the fields */
  Arguments items;
  PyObject *fields;     /* a dict, or null */
};
struct IndexInput {     /* table[key], read or set to value */
  PyObject *table;      /* a table view */
  PyObject *key;
  PyObject *value;      /* null: nil */
  bool raw;             /* without metamethods */
};
struct CopyInput {      /* a whole copy of table */
  PyObject *table;      /* a table view */
  bool recursive;
  bool slow;            /* in two passes: the one pass met a table it copied once already */
  bool again;           /* the run must start over, slow */
};
struct Found;
struct BufferInput {    /* what a buffer of view shows, into found */
  PyObject *view;
  Py_ssize_t length;    /* a pointer's, in elements; -1: none given */
  bool copy;            /* the layout goes to a new view of the same value, the result */
  Found *found;
};
struct ArrayInput {     /* count numbers of table (or of a field of each record) into data */
  PyObject *table;      /* a table view */
  PyObject *field;      /* null: the table's own items */
  int kind;             /* the C number type of data */
  char *data;
  Py_ssize_t count;
  const void *fill;     /* a number of that type for a missing or non-number one, or null */
};
struct Scalar;
struct StoreInput {     /* count scalars into table (or into a field of each record) */
  PyObject *table;      /* a table view */
  PyObject *field;      /* null: the table's own items */
  const Scalar *scalars;
  Py_ssize_t count;
};
union TaskInput {
  CallInput call;
  NamedCallInput namedCall;
  ChunkInput chunk;
  NewTableInput newTable;
  IndexInput index;
  CopyInput copy;
  BufferInput buffer;
  ArrayInput array;
  StoreInput store;
  PyObject *iterator;   /* a table's iterator, stepped once */
  PyObject *table;      /* a table view whose length #t reads */
  PyObject *results;    /* a Python callable's result, pushed: None, a value or a tuple */
  PyObject *exception;  /* boxed as a Lua error value */
  PyObject *text;       /* pushed as a Lua string */
};

/* A recursive copy's string keys, by the address of the Lua string. */
#define COPY_KEYS 64  /* a power of two */
struct CopyKey {
  const char *text;     /* the Lua string's bytes, while the copy runs */
  size_t size;
  PyObject *key;        /* its str */
  const char *bytes;    /* the str's UTF-8, which it holds */
};

/* What a Task owns: everything its run made, released by finishTask
** whether or not the run was cut short by a Lua error. */
struct TaskOwned {
  PyObject *result;     /* the Python result */
  PyObject *traceback;  /* the Lua traceback, read with an error value */
  PyObject *scratch;    /* an encoded string that Lua is copying */
  PyObject *memo;       /* tables already copied, by address */
  PyObject *pendingKey, *pendingValue;  /* the entry of a copy under way */
  CopyKey *keys;        /* COPY_KEYS of them, or null */
};

/* A piece of Lua work from Python. run pushes its Lua results, or leaves
** its Python result in owned.result; it returns the number of Lua
** results, or sets a Python error and sets failed. */
struct Task;
typedef int (*TaskRun)(lua_State *L, Task *task);
#define TREE (-1)

struct Task {
  TaskRun run;
  TaskInput in;
  TaskOwned owned;
  int tables;           /* stack index of the Lua tables made from Python containers, by
                        ** address; TREE where the containers need none; 0 before */
  bool failed;
};

/* Releases everything the task owns, its result too unless taken. */
void finishTask(Task *task);
/* The result of a run that did not fail, taken out of the task; or null. */
inline PyObject *takeResult(Task *task)
{
  PyObject *result = task->failed ? nullptr : task->owned.result;
  if (result != nullptr)
    task->owned.result = nullptr;
  return result;
}

void setHostThread();
extern PyThreadState *hostState;          /* the host thread's, once seen */
extern size_t releaseCount;               /* views released since the last call */
lua_State *enterSlowly(int *top);

/* The thread that calls from Python run on, or null with a Python error;
** *top is its stack's top. Python code runs only in a C function of that
** thread's, or at its base when it is the library's own, each of which
** starts with LUA_MINSTACK free slots that nothing takes away: so near
** the start there is room, and further up the stack is grown when short
** of it, never a Lua error but a failed allocation of the stack itself. */
inline lua_State *enter(int *top)
{
  if (bridge != nullptr && PyThreadState_Get() == hostState && releaseCount == 0 &&
      ((*top = lua_gettop(bridge)) <= LUA_MINSTACK - CROSSING_SLOTS ||
       lua_checkstack(bridge, CROSSING_SLOTS)))
    return bridge;
  return enterSlowly(top);
}
/* Runs task on the Lua thread; its result, or null with a Python error.
** The task is finished. */
PyObject *cross(Task *task);
/* Runs task on L, with the nargs values on top as its arguments, its
** errors traced or left as they are; lua_pcall's status. */
int protect(lua_State *L, Task *task, int nargs, bool traced = false);
void raiseFromLua(lua_State *L, int status);  /* the error on top of L, as a Python error */
int trampoline(lua_State *L);
int messageHandler(lua_State *L);
void releaseRef(int ref);                 /* from any thread, at any time */

/* Registry slots for views, reserved ahead: see Values.cpp's makeView. */
#define SPARE_SLOTS 256
#define SPARE_BATCH 32
extern int spareSlots[SPARE_SLOTS];
extern int spareCount;
/* Fills the spare slots up to SPARE_BATCH; inside a protected call. */
void reserveSlots(lua_State *L);
void forgetSlots();                       /* the state closed */

/* While busy, boxes collected by Lua defer their release. */
extern int busy;
extern PyObject *deferred;
void releaseDeferred();
inline int setBusy(int value)
{
  assert(value == 0 || value == 1);
  int previous = busy;
  busy = value;
  if (value == 0 && deferred != nullptr && PyList_GET_SIZE(deferred) > 0)
    releaseDeferred();
  return previous;
}
inline bool isBusy()
{
  return busy != 0;
}
void deferRelease(PyObject *object);
/* Keeps the object of the box at index, collected, until the box is freed. */
void linger(lua_State *L, int index);


/* --- Values.cpp: values both ways, and what every view shares --------- */
#define EXACT_INTEGERS 9007199254740992.0  /* 2^53: up to it, every integer is a double */

/* Nil, booleans, numbers and strings: converted with no Lua allocation. */
inline bool isSimple(int type)
{
  return type == LUA_TNIL || type == LUA_TBOOLEAN || type == LUA_TNUMBER || type == LUA_TSTRING;
}

#if defined(VANTOR_LUA_INTEGERS)
/* The Lua number at index: an integer is an int, a float a float,
** whatever its value. */
inline PyObject *numberToPython(lua_State *L, int index)
{
  if (lua_isinteger(L, index))
    return PyLong_FromLongLong(static_cast<long long>(lua_tointeger(L, index)));
  return PyFloat_FromDouble(lua_tonumber(L, index));
}
#else
/* The Lua number at index: an int where it is one that a double holds
** exactly (not -0), a float otherwise. */
inline PyObject *numberToPython(lua_State *L, int index)
{
  lua_Number number = lua_tonumber(L, index);
  if (number >= -EXACT_INTEGERS && number <= EXACT_INTEGERS &&
      number == static_cast<lua_Number>(static_cast<long long>(number)) &&
      !(number == 0 && std::signbit(number)))
    return PyLong_FromLongLong(static_cast<long long>(number));
  return PyFloat_FromDouble(number);
}
#endif

/* type: lua_type's, one that isSimple. */
inline PyObject *simpleToPython(lua_State *L, int index, int type)
{
  assert(isSimple(type));
  switch (type) {
    case LUA_TNUMBER:
      return numberToPython(L, index);
    case LUA_TSTRING: {
      size_t size;
      const char *text = lua_tolstring(L, index, &size);
      return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), "surrogateescape");
    }
    case LUA_TBOOLEAN:
      return PyBool_FromLong(lua_toboolean(L, index));
    default:
      Py_RETURN_NONE;
  }
}

/* The value at index is of type, with the metatable that the registry holds at ref. */
bool hasMetatable(lua_State *L, int index, int type, int ref);

/* Nil, a boolean, a float or an int that a Lua number holds (64 bits
** from 5.3, up to 2^53 before): pushed with no Lua allocation. False,
** pushing nothing, for any other value. */
inline bool pushPlain(lua_State *L, PyObject *value)
{
  if (PyLong_CheckExact(value)) {
#if defined(VANTOR_LUA_INTEGERS)
    int overflow;
    long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0)
      return false;  /* for the slow path to raise its OverflowError */
    lua_pushinteger(L, static_cast<lua_Integer>(integer));
#else
    double number = PyLong_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();  /* an OverflowError, for the slow path to raise as its own */
      return false;
    }
    if (!(-EXACT_INTEGERS < number && number < EXACT_INTEGERS))
      return false;
    lua_pushnumber(L, number);
#endif
  }
  else if (PyFloat_CheckExact(value))
    lua_pushnumber(L, PyFloat_AS_DOUBLE(value));
  else if (value == Py_None)
    lua_pushnil(L);
  else if (PyBool_Check(value))
    lua_pushboolean(L, value == Py_True);
  else
    return false;
  return true;
}

/* Any value, with no Lua allocation and so with no protected call: a
** view takes a spare registry slot. Sets *slow, with no Python error,
** where there is none or no room on the stack. */
PyObject *quickToObject(lua_State *L, int index, int type, bool *slow);  /* not isSimple */
inline PyObject *quickToPython(lua_State *L, int index, bool *slow)
{
  int type = lua_type(L, index);
  return isSimple(type) ? simpleToPython(L, index, type) : quickToObject(L, index, type, slow);
}
/* Any value: the new reference goes to *slot before any Lua allocation. */
bool toPython(lua_State *L, int index, PyObject **slot);
/* Results above first (None, the value or a tuple) into task->owned.result. */
bool readResults(lua_State *L, int first, Task *task);
bool pushPython(lua_State *L, PyObject *value, Task *task);
/* An int that a Lua number holds exactly, or false with an OverflowError. */
bool integerToLua(PyObject *value, lua_Number *number);
bool pushArguments(lua_State *L, const Arguments &arguments, Task *task);
void pushBox(lua_State *L, PyObject *object);
PyObject *boxed(lua_State *L, int index);  /* borrowed, or null when not a box */
PyObject **checkBox(lua_State *L, int index);  /* the box's slot, or a Lua error */

/* A view of a Lua value: a table, a function or any other, each its own
** type over the view type. */
struct Layout;
struct View {
  PyObject_HEAD
  int ref;              /* registry reference to the Lua value */
  const void *pointer;  /* its address: identity and hash */
  Layout *layout;       /* what its buffer shows, once learned (Buffers.cpp) */
#if defined(KESHEL_VECTORCALL)
  vectorcallfunc call;
#endif
};
extern PyType_Spec ViewLayout;
/* The view types are final: each has the view type for its base. */
inline bool isView(PyObject *object)
{
  assert(ViewType != nullptr);
  return Py_TYPE(object)->tp_base == ViewType;
}
inline int viewRef(PyObject *view)
{
  assert(isView(view));
  return reinterpret_cast<View *>(view)->ref;
}
PyObject *viewRepr(PyObject *self, const char *kind);
/* A new view of type of the value at index, whatever its Lua type: the new
** reference goes to *slot; inside a protected call. */
bool viewOf(PyTypeObject *type, lua_State *L, int index, PyObject **slot);


/* --- Functions.cpp: functions both ways ------------------------------- */
/* Calls the function on top of the stack with the arguments and reads its
** results into the task; inside a protected call. */
int callPushed(lua_State *L, const Arguments &arguments, Task *task);
int callPython(lua_State *L);
int boxCollect(lua_State *L);
int boxToString(lua_State *L);
#if LUA_VERSION_NUM >= 504
int boxClose(lua_State *L);  /* a <close> variable's: the object's __exit__ */
#endif
#if defined(KESHEL_VECTORCALL)
PyObject *functionVectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *names);
#endif
extern PyType_Spec FunctionLayout, ObjectLayout;


/* --- Keys.cpp: Lua strings for Python keys --------------------------- */
/* Pushes the Lua string kept for a str key, with no Lua allocation;
** false, pushing nothing, when there is none. */
bool pushCachedKey(lua_State *L, PyObject *key);
/* Any key, inside a protected call: a str's Lua string is kept for it. */
bool pushKey(lua_State *L, PyObject *key, Task *task);
/* The state closed: the keys are let go of, released where Python runs. */
void forgetKeys(bool release);

/* A key or a value that needs no Lua allocation: plain, a kept string,
** or the value of a view. */
inline bool pushQuick(lua_State *L, PyObject *value)
{
  if (pushPlain(L, value) || pushCachedKey(L, value))
    return true;
  if (!isView(value))
    return false;
  lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(value));
  return true;
}


/* --- Tables.cpp: table views ------------------------------------------ */
extern PyType_Spec TableLayout, IteratorLayout;
PyObject *copyTable(PyObject *table, bool recursive);

/* --- Buffers.cpp: Lua memory through the buffer protocol -------------- */
int viewGetBuffer(PyObject *self, Py_buffer *buffer, int flags);
void forgetLayout(PyObject *self);
PyObject *keshelBuffer(PyObject *, PyObject *args, PyObject *keywords);
PyObject *keshelBytes(PyObject *, PyObject *args);


/* --- Arrays.cpp: numbers in bulk between tables and typed arrays ------ */
PyObject *keshelArray(PyObject *, PyObject *args, PyObject *keywords);
PyObject *keshelStore(PyObject *, PyObject *args, PyObject *keywords);

#endif
