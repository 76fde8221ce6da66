/*
** Stand-in for the host's API library, and the host library of every host
** that has none of its own: Singleton binds the host's Lua state and adds
** the Python module "keshel", through which the Python program reaches
** the host's Lua.
**
**   keshel.globals()                 the global table, as a live view
**   keshel.script_globals()          the globals of the Lua function that
**                                    called userMain: its environment (5.1)
**                                    or its _ENV (5.2 on)
**   keshel.table(*items, **fields)   a new table
**   keshel.execute(source, *args)    runs a chunk of Lua; its results
**   keshel.eval(expression, *args)   the same for "return expression"
**   keshel.call(name, *args)         calls the global function name
**   keshel.copy(table, recursive=False)   a whole copy: list or dict (Copies.cpp)
**   keshel.array(table, field=None, *, type="float64", length=None, fill=None, out=None)
**                                    a table's numbers (or a field, or a tuple
**                                    of fields, of each record) as a typed
**                                    memoryview, or into out (Arrays.cpp)
**   keshel.store(table, values, field=None)   and back (Stores.cpp)
**   keshel.buffer(cdata, length=None)  a LuaJIT FFI array's memory (Buffers.cpp)
**   keshel.bytes(table, key)         a Lua string's bytes, read-only
**   keshel.binding()                 {"calls", "state", "interpreter_running"}:
**                                    how often Singleton ran, the address of the
**                                    bound lua_State, whether Python was already
**                                    up when it first ran
**   keshel.LuaError                  a Lua error, its value and traceback whole
**   keshel.Table, keshel.Function, keshel.Object   the views' types, over
**                                    one base that the module does not name
**
** A Lua global function KeshelOnBind, when there is one, is called from
** inside Singleton, so that a test can re-enter the host from there.
*/

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Keshel.h"
#include "Arrays.h"
#include "Buffers.h"
#include "Copies.h"
#include "Errors.h"
#include "Functions.h"
#include "Stores.h"
#include "Tables.h"


static lua_State *bound = nullptr;  /* the state Singleton was given first */
static int bindCalls = 0;


/* --- the Python functions --------------------------------------------- */

static int callByName(lua_State *L, Task *task)
{
  const NamedCallInput &in = task->in.namedCall;
  lua_pushglobaltable(L);
  if (!pushKey(L, in.name, task)) {
    task->failed = true;
    return 0;
  }
  lua_gettable(L, -2);
  lua_remove(L, -2);
  return callPushed(L, in.arguments, task);
}


static int runChunk(lua_State *L, Task *task)
{
  const ChunkInput &in = task->in.chunk;
  if (luaL_loadbuffer(L, in.source.bytes, static_cast<size_t>(in.source.size), in.source.bytes) != 0)
    return lua_error(L);
  return callPushed(L, in.arguments, task);
}


static int newTable(lua_State *L, Task *task)
{
  const NewTableInput &in = task->in.newTable;
  assert(in.items.first == 0);
  Py_ssize_t count = PyTuple_GET_SIZE(in.items.tuple);
  Py_ssize_t fields = in.fields != nullptr ? PyDict_Size(in.fields) : 0;
  lua_createtable(L, static_cast<int>(count < 1 << 20 ? count : 1 << 20),
                  static_cast<int>(fields < 1 << 20 ? fields : 1 << 20));
  for (Py_ssize_t i = 0; i < count; i++) {
    if (!pushPython(L, PyTuple_GET_ITEM(in.items.tuple, i), task)) {
      task->failed = true;
      return 0;
    }
    lua_rawseti(L, 1, static_cast<int>(i + 1));
  }
  PyObject *key, *value;
  Py_ssize_t position = 0;
  while (fields > 0 && PyDict_Next(in.fields, &position, &key, &value)) {
    if (!pushPython(L, key, task) || !pushPython(L, value, task)) {
      task->failed = true;
      return 0;
    }
    lua_rawset(L, 1);
  }
  task->failed = !toPython(L, 1, &task->owned.result);
  return 0;
}


static int globalTable(lua_State *L, Task *task)
{
  lua_pushglobaltable(L);
  task->failed = !toPython(L, -1, &task->owned.result);
  return 0;
}


/* Pushes the globals that the function at index sees, and true; false,
** pushing nothing, for a function that names none. */
static bool pushEnvironment(lua_State *L, int index)
{
#if LUA_VERSION_NUM == 501
  lua_getfenv(L, index);
  return true;
#else
  index = lua_absindex(L, index);
  for (int i = 1; const char *name = lua_getupvalue(L, index, i); i++) {
    if (std::strcmp(name, "_ENV") == 0)
      return true;
    lua_pop(L, 1);
  }
  return false;
#endif
}


/* The globals of the innermost Lua function below the call in progress,
** on the caller's own stack: those of the script that called userMain,
** through whatever C functions stand between (a host's wrapper of
** userMain). A function that names no globals (5.2 on) has those of the
** next one down; with none, as under Init, the state's own. */
static int scriptGlobals(lua_State *L, Task *task)
{
  const CallBinding *call = currentCall();
  lua_Debug ar;
  int level = 0;
  bool found = false;
  if (call != nullptr && call->framed)
    for (; !found && lua_getstack(call->caller, level, &ar); level++)
      found = isCallFrame(call, ar);
  bool pushed = false;
  for (; found && !pushed && lua_getstack(call->caller, level, &ar); level++) {
    lua_getinfo(call->caller, "Sf", &ar);  /* the one push on the caller's stack */
    lua_xmove(call->caller, L, 1);
    pushed = std::strcmp(ar.what, "C") != 0 && pushEnvironment(L, -1);
    lua_remove(L, pushed ? -2 : -1);
  }
  if (!pushed)
    lua_pushglobaltable(L);
  task->failed = !toPython(L, -1, &task->owned.result);
  return 0;
}


/* A name or source is a str or bytes. */
static bool isText(PyObject *object, const char *what)
{
  if (PyBytes_Check(object) || PyUnicode_Check(object))
    return true;
  PyErr_Format(PyExc_TypeError, "%s must be str or bytes, not %.200s", what, Py_TYPE(object)->tp_name);
  return false;
}


/* The bytes of source: str (as UTF-8) or bytes, NULs and all. */
static bool bytesOf(PyObject *object, const char *what, Bytes *bytes)
{
  if (!isText(object, what))
    return false;
  if (PyBytes_Check(object)) {
    bytes->bytes = PyBytes_AS_STRING(object);
    bytes->size = PyBytes_GET_SIZE(object);
    return true;
  }
  bytes->bytes = PyUnicode_AsUTF8AndSize(object, &bytes->size);
  return bytes->bytes != nullptr;
}


/* call(name, *args), its arguments read as they come. Before 3.7 the
** fast convention always takes the keywords' names. */
#if PY_VERSION_HEX >= 0x03070000
#define CALL_FLAGS (METH_FASTCALL | METH_KEYWORDS)
#else
#define CALL_FLAGS METH_FASTCALL
#endif

/* How a call by name goes: quick where the global table has no metatable
** (its read is raw then, and calls nothing), the name's Lua string is
** kept and the name holds a function. */
enum Named { QUICK, UNKEPT, PROTECTED };

/* Stack: pushes the message handler, then for QUICK the function. */
static Named pushNamed(lua_State *L, PyObject *name)
{
  lua_rawgeti(L, LUA_REGISTRYINDEX, callState->handlerRef);
  lua_pushglobaltable(L);
  if (lua_getmetatable(L, -1))
    return PROTECTED;
  if (!pushCachedKey(L, name))
    return PyUnicode_CheckExact(name) ? UNKEPT : PROTECTED;
  lua_rawget(L, -2);
  lua_remove(L, -2);
  return lua_type(L, -1) == LUA_TFUNCTION ? QUICK : PROTECTED;
}


static int keepName(lua_State *L, Task *task)
{
  task->failed = !pushKey(L, task->in.text, task);
  if (!task->failed) {
    Py_INCREF(Py_None);
    task->owned.result = Py_None;
  }
  return 0;
}


/* Calls by a str name take one way whatever came before, the first one
** too: its Lua string is kept first, under a protected call of its own. */
static PyObject *callNamed(lua_State *L, int top, PyObject *const *args, Py_ssize_t count, bool *slow)
{
  Named named = pushNamed(L, args[0]);
  if (named == UNKEPT) {
    lua_settop(L, top);
    Task task = {};
    task.run = keepName;
    task.in.text = args[0];
    PyObject *kept = cross(&task);
    if (kept == nullptr)
      return nullptr;
    Py_DECREF(kept);
    named = pushNamed(L, args[0]);
  }
  if (named == QUICK)
    return callOnTop(L, top, args + 1, count - 1, slow);
  lua_settop(L, top);
  *slow = true;
  return nullptr;
}


static PyObject *keshelCall(PyObject *, PyObject *const *args, Py_ssize_t count, PyObject *names)
{
  if (names != nullptr && PyTuple_GET_SIZE(names) > 0)
    return PyErr_Format(PyExc_TypeError, "call() takes no keyword arguments");
  if (count < 1)
    return PyErr_Format(PyExc_TypeError, "call() needs the name of a Lua function");
  if (count - 1 <= FAST_ARGUMENTS) {
    int top;
    lua_State *L = enter(&top);
    if (L == nullptr)
      return nullptr;
    bool slow = false;
    PyObject *result = callNamed(L, top, args, count, &slow);
    if (!slow)
      return result;
  }
  /* a str as any str key: UTF-8, its surrogates the bytes they stand for */
  if (!isText(args[0], "the name of a Lua function"))
    return nullptr;
  PyObject *arguments = PyTuple_New(count);
  for (Py_ssize_t i = 0; arguments != nullptr && i < count; i++) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(arguments, i, args[i]);
  }
  if (arguments == nullptr)
    return nullptr;
  Task task = {};
  task.run = callByName;
  task.in.namedCall = {args[0], {arguments, 1}};
  PyObject *result = cross(&task);
  Py_DECREF(arguments);
  return result;
}


static PyObject *keshelExecute(PyObject *, PyObject *args)
{
  if (PyTuple_GET_SIZE(args) < 1)
    return PyErr_Format(PyExc_TypeError, "execute() needs a chunk of Lua source");
  Task task = {};
  task.run = runChunk;
  task.in.chunk.arguments = {args, 1};
  if (!bytesOf(PyTuple_GET_ITEM(args, 0), "Lua source", &task.in.chunk.source))
    return nullptr;
  return cross(&task);
}


static PyObject *keshelEval(PyObject *, PyObject *args)
{
  if (PyTuple_GET_SIZE(args) < 1)
    return PyErr_Format(PyExc_TypeError, "eval() needs a Lua expression");
  Bytes expression;
  if (!bytesOf(PyTuple_GET_ITEM(args, 0), "a Lua expression", &expression))
    return nullptr;
  PyObject *source = PyBytes_FromStringAndSize("return ", 7);
  PyBytes_ConcatAndDel(&source, PyBytes_FromStringAndSize(expression.bytes, expression.size));
  if (source == nullptr)
    return nullptr;
  Task task = {};
  task.run = runChunk;
  task.in.chunk.source = {PyBytes_AS_STRING(source), PyBytes_GET_SIZE(source)};
  task.in.chunk.arguments = {args, 1};
  PyObject *result = cross(&task);
  Py_DECREF(source);
  return result;
}


static PyObject *keshelTable(PyObject *, PyObject *args, PyObject *fields)
{
  Task task = {};
  task.run = newTable;
  task.in.newTable.items = {args, 0};
  task.in.newTable.fields = fields;
  return cross(&task);
}


static PyObject *keshelGlobals(PyObject *, PyObject *)
{
  Task task = {};
  task.run = globalTable;
  return cross(&task);
}


/* copy(table, recursive=False), its arguments read as they come, with
** no dict made for a keyword: the keywords' names follow the positional
** arguments' values. Before 3.7 the fast convention always takes them. */
#if PY_VERSION_HEX >= 0x03070000
#define COPY_FLAGS (METH_FASTCALL | METH_KEYWORDS)
#else
#define COPY_FLAGS METH_FASTCALL
#endif
static PyObject *keshelCopy(PyObject *, PyObject *const *args, Py_ssize_t count, PyObject *names)
{
  Py_ssize_t given = count + (names != nullptr ? PyTuple_GET_SIZE(names) : 0);
  PyObject *table = count > 0 ? args[0] : nullptr, *recursive = count > 1 ? args[1] : nullptr;
  for (Py_ssize_t i = count; i < given; i++) {
    PyObject *name = PyTuple_GET_ITEM(names, i - count);
    PyObject **slot = PyUnicode_CompareWithASCIIString(name, "table") == 0 ? &table
                    : PyUnicode_CompareWithASCIIString(name, "recursive") == 0 ? &recursive : nullptr;
    if (slot == nullptr || *slot != nullptr)
      return PyErr_Format(PyExc_TypeError, slot == nullptr ? "copy() got an unexpected keyword argument '%U'"
                                                           : "copy() got multiple values for argument '%U'", name);
    *slot = args[i];
  }
  if (count > 2 || table == nullptr)
    return PyErr_Format(PyExc_TypeError, count > 2 ? "copy() takes at most 2 arguments (%zd given)"
                                                   : "copy() missing required argument 'table'", count);
  int deep = recursive != nullptr ? PyObject_IsTrue(recursive) : 0;
  if (deep < 0)
    return nullptr;
  if (Py_TYPE(table) != TableType)
    return PyErr_Format(PyExc_TypeError, "copy() needs a Lua table, not %.200s", Py_TYPE(table)->tp_name);
  return copyTable(table, deep != 0);
}


static PyObject *keshelScriptGlobals(PyObject *, PyObject *)
{
  Task task = {};
  task.run = scriptGlobals;
  return cross(&task);
}


static unsigned long long address(const void *pointer)
{
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer));
}


static PyObject *keshelBinding(PyObject *, PyObject *)
{
  const CallBinding *call = currentCall();
  size_t count, open = 0;
  State *const *states = allStates(&count);
  for (size_t i = 0; i < count; i++)
    open += states[i]->bridge != nullptr;
  return Py_BuildValue("{s:i,s:K,s:O,s:K,s:K,s:n}",
                       "calls", bindCalls,
                       "state", address(bound),
                       "interpreter_running", takeLock ? Py_True : Py_False,
                       "call_state", address(call != nullptr ? call->state->registry : nullptr),
                       "call_thread", address(call != nullptr ? call->caller : nullptr),
                       "states", static_cast<Py_ssize_t>(open));
}


static PyMethodDef keshelMethods[] = {
  {"globals", keshelGlobals, METH_NOARGS, "globals(): the host's global table"},
  {"script_globals", keshelScriptGlobals, METH_NOARGS,
   "script_globals(): the global table of the Lua function that called userMain"},
  {"table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(keshelTable)),
   METH_VARARGS | METH_KEYWORDS, "table(*items, **fields): a new Lua table"},
  {"execute", keshelExecute, METH_VARARGS, "execute(source, *args): run a chunk of Lua, return its results"},
  {"eval", keshelEval, METH_VARARGS, "eval(expression, *args): the results of a Lua expression"},
  {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(keshelCall)),
   CALL_FLAGS, "call(name, *args): call a global Lua function"},
  {"copy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(keshelCopy)),
   COPY_FLAGS, "copy(table, recursive=False): a list or dict copy of a Lua table"},
  {"binding", keshelBinding, METH_NOARGS, "binding(): how the host's Lua state was bound"},
  {"array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(keshelArray)),
   METH_VARARGS | METH_KEYWORDS,
   "array(table, field=None, *, type='float64', length=None, fill=None, out=None): a table's numbers, "
   "or one field (or a tuple of fields) of each of its records, as a memoryview of one C number type, "
   "or written into the buffer out"},
  {"store", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(keshelStore)),
   METH_VARARGS | METH_KEYWORDS,
   "store(table, values, field=None): an array or a sequence of numbers into a table's items, or "
   "into one field of each of its records; with a tuple of fields, a two-dimensional array or a "
   "sequence of rows into those fields"},
  {"buffer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(keshelBuffer)),
   METH_VARARGS | METH_KEYWORDS,
   "buffer(cdata, length=None): a memoryview of a LuaJIT FFI array, or of a pointer's length numbers"},
  {"bytes", keshelBytes, METH_VARARGS, "bytes(table, key): the Lua string table[key], as a read-only memoryview"},
  {nullptr, nullptr, 0, nullptr}
};


static PyModuleDef keshelModule = {
  PyModuleDef_HEAD_INIT, "keshel", "The host's Lua, from Python.", -1, keshelMethods,
  nullptr, nullptr, nullptr, nullptr
};


/* A type made from its slots and sizes, over base when there is one, and
** added to the module under name when it has one. Only the library makes
** objects of its types: none can be called from Python, as 3.10's flag for
** it would have them, on every version. */
static bool addType(PyObject *module, PyType_Spec *slots, PyTypeObject *base, PyTypeObject **type,
                    const char *name)
{
  PyObject *bases = base != nullptr ? PyTuple_Pack(1, base) : nullptr;
  if (base != nullptr && bases == nullptr)
    return false;
  *type = reinterpret_cast<PyTypeObject *>(bases != nullptr ? PyType_FromSpecWithBases(slots, bases)
                                                            : PyType_FromSpec(slots));
  Py_XDECREF(bases);
  if (*type == nullptr)
    return false;
  (*type)->tp_new = nullptr;
  if (name == nullptr)
    return true;
  Py_INCREF(*type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject *>(*type)) != 0) {
    Py_DECREF(*type);
    return false;
  }
  return true;
}


static PyObject *PyInit_keshel()
{
  PyObject *module = PyModule_Create(&keshelModule);
  if (module == nullptr)
    return nullptr;
  PyObject *defaults = Py_BuildValue("{s:O,s:O}", "value", Py_None, "traceback", Py_None);
  LuaError = defaults ? PyErr_NewExceptionWithDoc(
      "keshel.LuaError", "A Lua error: value is the error value, traceback Lua's traceback.",
      PyExc_RuntimeError, defaults) : nullptr;
  Py_XDECREF(defaults);
  Py_XINCREF(LuaError);  /* one for the module, one for the library */
  if (LuaError == nullptr || PyModule_AddObject(module, "LuaError", LuaError) != 0 ||
      !addType(module, &ViewSpec, nullptr, &ViewType, nullptr) ||
      !addType(module, &TableSpec, ViewType, &TableType, "Table") ||
      !addType(module, &FunctionSpec, ViewType, &FunctionType, "Function") ||
      !addType(module, &ObjectSpec, ViewType, &ObjectType, "Object") ||
      !addType(module, &IteratorSpec, nullptr, &IteratorType, nullptr)) {
    Py_DECREF(module);
    return nullptr;
  }
  /* Each view type is given its buffer slot once made, as before 3.9 the
  ** slots a type is made from could not hold it: the views' part lies
  ** below the buffers'. */
  PyTypeObject *views[] = {ViewType, TableType, FunctionType, ObjectType};
  for (PyTypeObject *type : views)
    type->tp_as_buffer->bf_getbuffer = viewGetBuffer;
  return module;
}


/* --- binding the state ------------------------------------------------ */

/* The state of the last call bound, and its Lua thread. */
static lua_State *lastThread = nullptr;
static State *lastState = nullptr;


/* The kept keys go with the state, released with the interpreter's lock
** where Python still runs. Its State stays while its views do. */
static int forgetState(lua_State *L)
{
  State *state = upvalueState(L, 1);
  bool running = Py_IsInitialized() != 0;
  PyGILState_STATE lock = running ? PyGILState_Ensure() : PyGILState_LOCKED;
  state->bridge = nullptr;
  if (state == lastState)
    lastState = nullptr;
  forgetSlots(state);
  forgetKeys(state, running);
  dropState(state);
  if (running)
    PyGILState_Release(lock);
  return 0;
}


/* A new table whose keys or values (mode "k" or "v") are weak, in the
** registry: its reference. */
static int weakTable(lua_State *L, const char *mode)
{
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushstring(L, mode);
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  return luaL_ref(L, LUA_REGISTRYINDEX);
}


/* A C function of the library's with its State for an upvalue. */
static void pushOwn(lua_State *L, lua_CFunction function, State *state)
{
  lua_pushlightuserdata(L, state);
  lua_pushcclosure(L, function, 1);
}


/* Run protected on the state being bound, its State the argument: the
** thread that calls from Python run on, the functions and metatables that
** every call uses, and a sentinel whose collection says the state closed.
** The main thread can neither yield nor die; a coroutine can, so calls get
** a thread of their own then. The bound thread itself is kept from being
** collected. */
static int setUp(lua_State *L)
{
  State *state = static_cast<State *>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  bool main = lua_pushthread(L) == 1;
  luaL_ref(L, LUA_REGISTRYINDEX);
  lua_State *thread = L;
  if (!main) {
    thread = lua_newthread(L);
    luaL_ref(L, LUA_REGISTRYINDEX);
  }

  lua_newtable(thread);
  state->markerRef = luaL_ref(thread, LUA_REGISTRYINDEX);
  state->lingerRef = weakTable(thread, "k");
  state->functionsRef = weakTable(thread, "v");
  lua_pushcfunction(thread, messageHandler);
  state->handlerRef = luaL_ref(thread, LUA_REGISTRYINDEX);
  lua_pushcfunction(thread, trampoline);
  state->trampolineRef = luaL_ref(thread, LUA_REGISTRYINDEX);

  lua_createtable(thread, 0, 4);
  pushOwn(thread, boxCollect, state);
  lua_setfield(thread, -2, "__gc");
  pushOwn(thread, boxToString, state);
  lua_setfield(thread, -2, "__tostring");
#if LUA_VERSION_NUM >= 504
  pushOwn(thread, boxClose, state);
  lua_setfield(thread, -2, "__close");
#endif
  lua_pushliteral(thread, "a Python object");
  lua_setfield(thread, -2, "__metatable");
  state->boxMetaRef = luaL_ref(thread, LUA_REGISTRYINDEX);

  lua_newuserdata(L, 1);
  lua_newtable(L);
  pushOwn(L, forgetState, state);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  luaL_ref(L, LUA_REGISTRYINDEX);
  state->bridge = thread;
  return 0;
}


/* The open State of L's Lua state, made and set up when it has none. One
** that cannot be set up says why and stays closed. */
static State *stateOf(lua_State *L)
{
  const void *registry = lua_topointer(L, LUA_REGISTRYINDEX);
  State *state = findState(registry);
  if (state != nullptr)
    return state;
  state = newState(registry);
  if (lua_cpcall(L, setUp, state) != 0) {
    const char *message = lua_tostring(L, -1);
    std::fprintf(stderr, "keshel: %s\n", message != nullptr ? message : "the Lua side could not be set up");
    lua_pop(L, 1);
  }
  return state;
}


/* Where Python already runs, the module "keshel" goes straight into
** sys.modules; otherwise it is built in before the interpreter starts. */
static void addModule()
{
  PyGILState_STATE lock = PyGILState_Ensure();
  PyObject *module = PyInit_keshel();
  if (module == nullptr || PyDict_SetItemString(PyImport_GetModuleDict(), "keshel", module) != 0) {
    std::fprintf(stderr, "keshel: the Python module could not be made\n");
    PyErr_Print();
  }
  Py_XDECREF(module);
  PyGILState_Release(lock);
}


namespace Keshel {

lua_State *Singleton(lua_State *L)
{
  if (++bindCalls == 1) {
    bound = L;
    takeLock = Py_IsInitialized() != 0;
    stateOf(L);
    if (takeLock)
      addModule();
    else if (PyImport_AppendInittab("keshel", PyInit_keshel) != 0)
      std::fputs("keshel: the interpreter cannot take keshel as a built-in module: "
                 "the program's import keshel will fail\n", stderr);
  }

  lua_getglobal(L, "KeshelOnBind");
  if (lua_isfunction(L, -1)) {
    if (lua_pcall(L, 0, 0, 0) != 0) {
      const char *message = lua_tostring(L, -1);
      std::fprintf(stderr, "KeshelOnBind: %s\n", message != nullptr ? message : "(error object is not a string)");
      lua_pop(L, 1);
    }
  }
  else
    lua_pop(L, 1);
  return bound;
}


/* With the interpreter's lock, as the module calls it. The state of the
** last call is found again at once, by its Lua thread, until it closes. */
void Bind(lua_State *L)
{
  if (L == nullptr) {
    endCall();
    return;
  }
  if (L != lastThread || lastState == nullptr) {
    lastState = stateOf(L);
    lastThread = L;
  }
  beginCall(lastState, L);
}

}
