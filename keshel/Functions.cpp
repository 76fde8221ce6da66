/*
** Calls both ways. Every Task crosses into Lua through cross, traced, its
** Lua error raised in Python. A Lua function in Python is a keshel.Function,
** called with any arguments, its results as None, one value or a tuple.
** A Python callable in Lua is a C closure over a box that holds it; a
** Python exception raised in it becomes a Lua error whose value is the
** boxed exception, which prints as its traceback and, back in Python, is
** raised again as itself.
*/

#include <cstddef>

#include "Functions.h"

#include <structmember.h>


/* --- Lua functions, called from Python -------------------------------- */

PyObject *cross(Task *task)
{
  assert(task->owned.result == nullptr && !task->failed);
  int top;
  lua_State *L = enter(&top);
  if (L == nullptr)
    return nullptr;
  int status = protect(L, task, 0, true);
  if (status != 0) {
    task->failed = true;
    if (PyErr_Occurred())
      printError();
    raiseFromLua(L, status);
  }
  lua_settop(L, top);
  PyObject *result = takeResult(task);
  finishTask(task);
  assert(result == nullptr || !PyErr_Occurred());
  return result;
}


int callPushed(lua_State *L, const Arguments &arguments, Task *task)
{
  assert(lua_gettop(L) == 1);  /* the function, alone */
  if (!pushArguments(L, arguments, task)) {
    task->failed = true;
    return 0;
  }
  setBusy(0);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  setBusy(1);
  if (PyErr_Occurred())
    printError();
  task->failed = !readResults(L, 1, task);
  return 0;
}


static int callFunction(lua_State *L, Task *task)
{
  const CallInput &in = task->in.call;
  if (!pushView(L, in.function)) {
    task->failed = true;
    return 0;
  }
  return callPushed(L, in.arguments, task);
}


static int readValues(lua_State *L, Task *task)
{
  task->failed = !readResults(L, 1, task);
  return 0;
}


/* A call with values that need Lua allocations, under a protected call. */
static PyObject *callSlowly(PyObject *self, PyObject *const *args, Py_ssize_t count, PyObject *tuple)
{
  PyObject *arguments = tuple != nullptr ? tuple : PyTuple_New(count);
  if (arguments == nullptr)
    return nullptr;
  for (Py_ssize_t i = 0; tuple == nullptr && i < count; i++) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(arguments, i, args[i]);
  }
  Task task = {};
  task.run = callFunction;
  task.in.call = {self, {arguments, 0}};
  PyObject *result = cross(&task);
  if (tuple == nullptr)
    Py_DECREF(arguments);
  return result;
}


/* The results from first to the top, as a call's result. */
static PyObject *readCall(lua_State *L, int first)
{
  int results = lua_gettop(L) - first + 1;
  bool simple = results <= FAST_ARGUMENTS;
  int types[FAST_ARGUMENTS];
  for (int i = 0; simple && i < results; i++)
    simple = isSimple(types[i] = lua_type(L, first + i));
  if (simple && results == 0)
    Py_RETURN_NONE;
  if (simple) {
    PyObject *result = PyTuple_New(results);
    for (int i = 0; result != nullptr && i < results; i++) {
      PyObject *item = simpleToPython(L, first + i, types[i]);
      if (item == nullptr)
        Py_CLEAR(result);
      else
        PyTuple_SET_ITEM(result, i, item);
    }
    return result;
  }
  Task task = {};
  task.run = readValues;
  if (protect(L, &task, results) != 0) {
    task.failed = true;
    raiseFromLua(L, LUA_ERRRUN);
  }
  PyObject *result = takeResult(&task);
  finishTask(&task);
  return result;
}


PyObject *callOnTop(lua_State *L, int top, PyObject *const *args, Py_ssize_t count, bool *slow)
{
  assert(count <= FAST_ARGUMENTS && lua_gettop(L) == top + 2);
  for (Py_ssize_t i = 0; i < count; i++) {
    if (!pushQuick(L, args[i])) {
      lua_settop(L, top);
      *slow = true;
      return nullptr;
    }
  }
  int status = lua_pcall(L, static_cast<int>(count), LUA_MULTRET, top + 1);
  if (PyErr_Occurred())
    printError();
  PyObject *result = nullptr;
  bool many = lua_gettop(L) != top + 2;
  if (status != 0)
    raiseFromLua(L, status);
  else if (!many)
    result = quickToPython(L, -1, &many);
  if (status == 0 && many)
    result = readCall(L, top + 2);
  lua_settop(L, top);
  return result;
}


/* args, count items; tuple holds them, or is null. The common call needs
** no protected work around it: nil, booleans and numbers in, one value
** of those or a string out. */
static PyObject *callLua(PyObject *self, PyObject *const *args, Py_ssize_t count, PyObject *tuple)
{
  if (count > FAST_ARGUMENTS)
    return callSlowly(self, args, count, tuple);
  int top;
  lua_State *L = enterWith(self, &top);
  if (L == nullptr)
    return nullptr;
  lua_rawgeti(L, LUA_REGISTRYINDEX, callState->handlerRef);
  lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(self));
  bool slow = false;
  PyObject *result = callOnTop(L, top, args, count, &slow);
  return slow ? callSlowly(self, args, count, tuple) : result;
}


static PyObject *functionCall(PyObject *self, PyObject *args, PyObject *keywords)
{
  if (keywords != nullptr && PyDict_Size(keywords) > 0)
    return PyErr_Format(PyExc_TypeError, "a Lua function takes no keyword arguments");
  return callLua(self, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), args);
}


#if defined(KESHEL_VECTORCALL)
PyObject *functionVectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *names)
{
  if (names != nullptr && PyTuple_GET_SIZE(names) > 0)
    return PyErr_Format(PyExc_TypeError, "a Lua function takes no keyword arguments");
  return callLua(self, args, PyVectorcall_NARGS(nargsf), nullptr);
}
#endif


/* --- Python callables, called from Lua -------------------------------- */

static int readArguments(lua_State *L, Task *task)
{
  int count = lua_gettop(L);
  task->owned.result = PyTuple_New(count);
  if (task->owned.result == nullptr) {
    task->failed = true;
    return 0;
  }
  PyObject **items = PySequence_Fast_ITEMS(task->owned.result);
  for (int i = 0; i < count; i++) {
    if (!toPython(L, i + 1, &items[i])) {
      task->failed = true;
      return 0;
    }
  }
  return 0;
}


/* A tuple gives several results, None none. */
static int pushResults(lua_State *L, Task *task)
{
  PyObject *result = task->in.results;
  if (result == Py_None)
    return 0;
  if (!PyTuple_Check(result)) {
    if (!pushPython(L, result, task))
      task->failed = true;
    return task->failed ? 0 : 1;
  }
  if (!pushArguments(L, {result, 0}, task)) {
    task->failed = true;
    return 0;
  }
  return static_cast<int>(PyTuple_GET_SIZE(result));
}


static int pushError(lua_State *L, Task *task)
{
  pushBox(L, task->in.exception);
  return 1;
}


/* The pending Python exception, as a boxed Lua error value on top of L. */
static void pushException(lua_State *L)
{
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr)
    PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Task task = {};
  task.run = pushError;
  task.in.exception = value;
  protect(L, &task, 0);  /* failing, it leaves Lua's own error instead */
  finishTask(&task);
  Py_DECREF(value);
}


static PyObject *callWith(PyObject *callable, PyObject **args, int count)
{
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_Vectorcall(callable, args, static_cast<size_t>(count), nullptr);
#elif PY_VERSION_HEX >= 0x03080000
  return _PyObject_Vectorcall(callable, args, static_cast<size_t>(count), nullptr);
#else
  PyObject *tuple = PyTuple_New(count);
  for (int i = 0; tuple != nullptr && i < count; i++) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(tuple, i, args[i]);
  }
  PyObject *result = tuple != nullptr ? PyObject_Call(callable, tuple, nullptr) : nullptr;
  Py_XDECREF(tuple);
  return result;
#endif
}


int callPython(lua_State *L)
{
  PyObject *callable = *static_cast<PyObject **>(lua_touserdata(L, lua_upvalueindex(1)));
  if (!Py_IsInitialized())
    return luaL_error(L, "Python has been shut down");
  if (callable == nullptr)  /* its box was finalized before the finalizer that calls it */
    return luaL_error(L, "the Python callable was released: Lua collected it");
  FromLua entry = enterFromLua(upvalueState(L, 2), L);
  int busy = setBusy(0);
  if (PyErr_Occurred())
    printError();

  int count = lua_gettop(L);
  PyObject *result = nullptr;
  bool raised = false, slow = count > FAST_ARGUMENTS;
  if (!slow) {
    /* Unprotected: quickToPython makes no Lua allocation, and nothing on
    ** the Lua side can fail while these are held. */
    PyObject *args[FAST_ARGUMENTS];
    int made = 0;
    while (made < count && (args[made] = quickToPython(L, made + 1, &slow)) != nullptr)
      made++;
    if (made == count)
      result = callWith(callable, args, count);
    while (made > 0)
      Py_DECREF(args[--made]);
  }
  if (slow) {
    Task task = {};
    task.run = readArguments;
    if (protect(L, &task, count) != 0)
      raised = true;  /* Lua's own error is on top */
    else if (!task.failed)
      result = PyObject_Call(callable, task.owned.result, nullptr);
    finishTask(&task);
  }

  int results = 0;
  if (!raised) {
    int top = slow ? lua_gettop(L) : count;
    if (result == nullptr) {
      pushException(L);
      raised = true;
    }
    else if (result == Py_None)
      results = 0;
    else if (pushQuick(L, result))
      results = 1;
    else {
      Task task = {};
      task.run = pushResults;
      task.in.results = result;
      if (protect(L, &task, 0) != 0)
        raised = true;  /* Lua's own error is on top */
      else if (task.failed) {
        lua_settop(L, top);
        pushException(L);
        raised = true;
      }
      else
        results = lua_gettop(L) - top;
      finishTask(&task);
    }
    Py_XDECREF(result);
  }

  setBusy(busy);
  leaveFromLua(entry);
  if (raised)
    return lua_error(L);
  return results;
}


int boxCollect(lua_State *L)
{
  State *state = upvalueState(L, 1);
  PyObject **slot = checkBox(L, 1, state);
  if (!Py_IsInitialized())
    return 0;  /* released with all of Python */
  FromLua entry = enterFromLua(state, L);
  PyObject *object = *slot;
  lua_Debug caller;
  if (object == nullptr)
    ;  /* released already */
  else if (!lua_getstack(L, 1, &caller))
    linger(L, 1);  /* collected with no function running, as lua_close collects */
  else {
    *slot = nullptr;
    if (isBusy())
      deferRelease(object);
    else
      Py_DECREF(object);
  }
  leaveFromLua(entry);
  return 0;
}


static int pushText(lua_State *L, Task *task)
{
  if (!pushPython(L, task->in.text, task))
    lua_pushliteral(L, "(a Python object that cannot be shown)");
  return 1;
}


/* An exception prints as Python prints it, with its traceback. */
static PyObject *describe(PyObject *object)
{
  if (!PyExceptionInstance_Check(object))
    return PyObject_Str(object);
  PyObject *text = formatError(object);
  if (text == nullptr)
    return nullptr;
  Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (length > 0 && PyUnicode_READ_CHAR(text, length - 1) == '\n')
    Py_SETREF(text, PyUnicode_Substring(text, 0, length - 1));
  return text;
}


int boxToString(lua_State *L)
{
  State *state = upvalueState(L, 1);
  PyObject *object = *checkBox(L, 1, state);
  if (object == nullptr || !Py_IsInitialized()) {
    lua_pushliteral(L, "(a released Python object)");
    return 1;
  }
  FromLua entry = enterFromLua(state, L);
  int busy = setBusy(0);
  PyObject *pending[3];
  PyErr_Fetch(&pending[0], &pending[1], &pending[2]);
  PyObject *text = describe(object);
  int status = LUA_ERRRUN;
  if (text == nullptr)
    pushException(L);  /* what __str__ raised is the error */
  else {
    Task task = {};
    task.run = pushText;
    task.in.text = text;
    int top = lua_gettop(L);
    status = protect(L, &task, 0);
    lua_settop(L, top + 1);
    finishTask(&task);
    Py_DECREF(text);
  }
  PyErr_Restore(pending[0], pending[1], pending[2]);
  setBusy(busy);
  leaveFromLua(entry);
  if (status != 0)
    return lua_error(L);
  return 1;
}


#if LUA_VERSION_NUM >= 504
/* A to-be-closed variable that holds a Python object closes it as a with
** statement would: __exit__ with the error that closes the variable, as
** Python sees that error, or with three Nones. What __exit__ returns
** cannot stop a Lua error and is ignored; what it raises is the error
** from then on. */
int boxClose(lua_State *L)
{
  State *state = upvalueState(L, 1);
  PyObject *object = *checkBox(L, 1, state);
  if (object == nullptr || !Py_IsInitialized())
    return luaL_error(L, "a released Python object cannot be closed");
  FromLua entry = enterFromLua(state, L);
  int busy = setBusy(0);
  if (PyErr_Occurred())
    printError();
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  if (!lua_isnil(L, 2)) {
    lua_settop(L, 2);
    lua_pushvalue(L, 2);
    raiseFromLua(L, LUA_ERRRUN);
    lua_settop(L, 2);
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr)
      PyException_SetTraceback(value, traceback);
  }
  PyObject *exit = PyObject_GetAttrString(object, "__exit__");
  PyObject *result = exit != nullptr ? PyObject_CallFunctionObjArgs(
      exit, type != nullptr ? type : Py_None, value != nullptr ? value : Py_None,
      traceback != nullptr ? traceback : Py_None, nullptr) : nullptr;
  bool raised = result == nullptr;
  if (raised)
    pushException(L);
  Py_XDECREF(result);
  Py_XDECREF(exit);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  setBusy(busy);
  leaveFromLua(entry);
  if (raised)
    return lua_error(L);
  return 0;
}
#endif


/* --- the types -------------------------------------------------------- */

#if defined(KESHEL_VECTORCALL)
static PyMemberDef functionMembers[] = {
  {const_cast<char *>("__vectorcalloffset__"), T_PYSSIZET, offsetof(View, call), READONLY, nullptr},
  {nullptr, 0, 0, 0, nullptr}
};
#define FUNCTION_FLAGS (Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL)
#else
#define FUNCTION_FLAGS Py_TPFLAGS_DEFAULT
#endif

/* str(view) is what Lua's tostring gives for its value, __tostring
** honoured: the global tostring's answer, or where there is none the
** library's own rule. */
static int showValue(lua_State *L, Task *task)
{
  lua_getglobal(L, "tostring");
  if (!pushView(L, task->in.view)) {
    task->failed = true;
    return 0;
  }
  if (lua_isfunction(L, -2)) {
    setBusy(0);
    lua_call(L, 1, 1);
    setBusy(1);
    if (PyErr_Occurred())
      printError();
  }
#if LUA_VERSION_NUM >= 502
  else
    luaL_tolstring(L, -1, nullptr);
#else
  else if (!luaL_callmeta(L, -1, "__tostring"))
    lua_pushfstring(L, "%s: %p", luaL_typename(L, -1), lua_topointer(L, -1));
#endif
  if (!lua_isstring(L, -1))
    return luaL_error(L, "'tostring' must return a string");
  lua_tolstring(L, -1, nullptr);  /* a number becomes its text, in place */
  task->failed = !toPython(L, -1, &task->owned.result);
  return 0;
}


PyObject *viewStr(PyObject *self)
{
  Task task = {};
  task.run = showValue;
  task.in.view = self;
  return cross(&task);
}


static PyObject *functionRepr(PyObject *self)
{
  return viewRepr(self, "function");
}

static PyType_Slot functionSlots[] = {
  {Py_tp_repr, reinterpret_cast<void *>(functionRepr)},
  {Py_tp_str, reinterpret_cast<void *>(viewStr)},
  {Py_tp_call, reinterpret_cast<void *>(functionCall)},
#if defined(KESHEL_VECTORCALL)
  {Py_tp_members, functionMembers},
#endif
  {Py_tp_doc, const_cast<char *>("A Lua function: call it with any arguments; several results come as a tuple.")},
  {0, nullptr}
};

PyType_Spec FunctionSpec = {"keshel.Function", sizeof(View), 0, FUNCTION_FLAGS, functionSlots};

static PyObject *objectRepr(PyObject *self)
{
  return viewRepr(self, "value");
}

static PyType_Slot objectSlots[] = {
  {Py_tp_repr, reinterpret_cast<void *>(objectRepr)},
  {Py_tp_str, reinterpret_cast<void *>(viewStr)},
  {Py_tp_doc, const_cast<char *>("A Lua value Python cannot look into: a userdata or a coroutine. "
                                 "A LuaJIT FFI array of numbers, and a string from keshel.bytes, "
                                 "show their memory through the buffer protocol.")},
  {0, nullptr}
};

PyType_Spec ObjectSpec = {"keshel.Object", sizeof(View), 0, Py_TPFLAGS_DEFAULT, objectSlots};
