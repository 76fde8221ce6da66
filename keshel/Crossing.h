/*
** The crossing: how a call from Python reaches the host's Lua. Every call
** runs on one Lua thread, chosen when the state is bound: its main
** thread, or one of the library's own when it was bound with a coroutine,
** which may be suspended or dead by the time Python calls. Lua work that
** may raise a Lua error (an allocation, a metamethod, a finalizer run by
** the collector) runs only inside a protected call, and the Python
** references it makes live in a Task that the caller of the protected
** call owns and releases: a Lua error never unwinds a frame that holds a
** Python reference or a C++ object.
**
** The invariants are asserted; the checking build keeps the asserts.
*/
#ifndef KESHEL_CROSSING_H
#define KESHEL_CROSSING_H

#include "State.h"

/* An error that a nested Main left pending belongs to no Python frame on
** the way back: it is printed there, as the module prints its own. */
#include "Printer.h"


/* --- Tasks ------------------------------------------------------------ */

/* The items of a tuple from first on: the arguments of a call into Lua,
** or the results of a Python callable back to Lua. */
struct Arguments {
  PyObject *tuple;    /* borrowed */
  Py_ssize_t first;
};

/* Bytes from Python, NULs and all: a chunk of source (which is the
** chunk's name too). UTF-8 for a str. */
struct Bytes {
  const char *bytes;  /* borrowed */
  Py_ssize_t size;
};

/* What each kind of Task works on, all borrowed; a Task uses one member.
** Each is the input of one part's runs, named here so that a Task can
** hold any of them. */
struct CallInput {      /* a held function called with the arguments */
  PyObject *function;   /* a function view */
  Arguments arguments;
};
struct NamedCallInput { /* the global function name called with the arguments */
  PyObject *name;       /* str or bytes, as a key */
  Arguments arguments;
};
struct ChunkInput {     /* source loaded as a chunk and called with the arguments */
  Bytes source;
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
struct Found;           /* Buffers.cpp */
struct BufferInput {    /* what a buffer of view shows, into found */
  PyObject *view;
  Py_ssize_t length;    /* a pointer's, in elements; -1: none given */
  bool copy;            /* the layout goes to a new view of the same value, the result */
  Found *found;
};
struct ArrayInput {     /* count records of table, width numbers each, into data */
  PyObject *table;      /* a table view */
  PyObject *const *fields;  /* width keys: the fields of each record; null: the table's own items */
  Py_ssize_t width;     /* numbers a record: 1 for the items or one field */
  int kind;             /* the C number type of data */
  char *data;           /* null: into a new bytearray, the result */
  Py_ssize_t count;     /* -1: #t */
  Py_ssize_t room;      /* the records data holds (an out buffer), or -1 */
  const void *fill;     /* a number of that type for a missing or non-number one, or null */
};
struct Scalar;          /* Stores.cpp */
struct StoreInput {     /* count records of width scalars each into table */
  PyObject *table;      /* a table view */
  PyObject *const *fields;  /* width keys: the fields of each record; null: the table's own items */
  Py_ssize_t width;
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
  PyObject *view;       /* a view whose value tostring shows */
  PyObject *results;    /* a Python callable's result, pushed: None, a value or a tuple */
  PyObject *exception;  /* boxed as a Lua error value */
  PyObject *text;       /* pushed as a Lua string */
};

/* What a recursive copy made of each Lua value it met, by the value's
** address: a table's copy, a string's str. Open addressing, grown as it
** fills; Copies.cpp reads and fills it. */
struct CopySlot {
  const void *address;  /* a table, or a string's bytes; null: a free slot */
  PyObject *made;       /* owned */
  size_t size;          /* a string's length */
  const char *bytes;    /* a str's UTF-8, which it holds */
};
struct CopyMap {
  CopySlot *slots;      /* room of them, or null */
  size_t room, count;
};

/* What a Task owns: everything its run made, released by finishTask
** whether or not the run was cut short by a Lua error. */
struct TaskOwned {
  PyObject *result;     /* the Python result */
  PyObject *traceback;  /* the Lua traceback, read with an error value */
  PyObject *scratch;    /* an encoded string that Lua is copying */
  CopyMap tables;       /* tables already copied */
  CopyMap strings;      /* strs made for Lua strings */
  PyObject *pendingKey, *pendingValue;  /* the entry of a copy under way */
};

/* The Lua tables that a run makes from Python containers: none looked at
** yet; a tree of containers, which needs nothing to find a table made
** before; or kept by the container's address in a table on the stack. */
struct MadeTables {
  enum Kind { UNSEEN, TREE, KEPT } kind;
  int index;            /* KEPT: the stack index of the table that keeps them */
};

/* A piece of Lua work from Python. run pushes its Lua results, or leaves
** its Python result in owned.result; it returns the number of Lua
** results, or sets a Python error and sets failed. */
struct Task;
typedef int (*TaskRun)(lua_State *L, Task *task);

struct Task {
  TaskRun run;
  TaskInput in;
  TaskOwned owned;
  MadeTables tables;
  bool failed;
};

/* Releases everything the task owns, its result too unless taken. */
void finishTask(Task *task);
/* Releases what the map holds and empties it. */
void clearCopyMap(CopyMap *map);
/* The result of a run that did not fail, taken out of the task; or null. */
inline PyObject *takeResult(Task *task)
{
  PyObject *result = task->failed ? nullptr : task->owned.result;
  if (result != nullptr)
    task->owned.result = nullptr;
  return result;
}


/* --- entering and protecting ------------------------------------------ */

/* Sets a LuaError of the library's own, whose value is the message. */
void refuse(const char *text);
lua_State *enterSlowly(int *top);

/* The thread that calls from Python run on, that of the state of the call
** in progress on this thread, or null with a Python error; *top is its
** stack's top. Python code runs only in a C function of that thread's, or
** at its base when it is the library's own, each of which starts with
** LUA_MINSTACK free slots that nothing takes away: so near the start
** there is room, and further up the stack is grown when short of it,
** never a Lua error but a failed allocation of the stack itself. */
inline lua_State *enter(int *top)
{
  State *state = callState;
  lua_State *L;
  if (state != nullptr && (L = state->bridge) != nullptr && state->releaseCount == 0 &&
      ((*top = lua_gettop(L)) <= LUA_MINSTACK - CROSSING_SLOTS || lua_checkstack(L, CROSSING_SLOTS)))
    return L;
  return enterSlowly(top);
}
/* Runs task on L, with the nargs values on top as its arguments, its
** errors traced or left as they are; lua_pcall's status. */
int protect(lua_State *L, Task *task, int nargs, bool traced = false);
int trampoline(lua_State *L);
/* A view's reference given back, from any thread, at any time. */
void releaseRef(State *state, int ref);
/* Fills the spare slots of L's state, the calling one, up to SPARE_BATCH;
** inside a protected call. */
void reserveSlots(lua_State *L);
void forgetSlots(State *state);  /* the state closed */


/* --- busy ------------------------------------------------------------- */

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
/* Releases object once not busy; takes over the reference. */
void deferRelease(PyObject *object);

#endif
