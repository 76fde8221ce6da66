/*
** Functions both ways. A Lua function in Python is a keshel.Function,
** called with any arguments, its results as None, one value or a tuple.
** A Python callable in Lua is a C closure over a box that holds it; a
** Python exception raised in it becomes a Lua error whose value is the
** boxed exception, which prints as its traceback and, back in Python, is
** raised again as itself.
*/

#include "Bridge.h"


/* --- Lua functions, called from Python -------------------------------- */

/* Needs no Lua allocation: nil, booleans and numbers. */
static bool isSimplePython(PyObject *value)
{
  if (value == Py_None || PyBool_Check(value) || PyFloat_CheckExact(value))
    return true;
  if (!PyLong_CheckExact(value))
    return false;
  int overflow;
  long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
  return !overflow && -(1LL << 53) <= integer && integer <= (1LL << 53);
}


static void pushSimplePython(lua_State *L, PyObject *value)
{
  if (value == Py_None)
    lua_pushnil(L);
  else if (PyBool_Check(value))
    lua_pushboolean(L, value == Py_True);
  else if (PyFloat_CheckExact(value))
    lua_pushnumber(L, PyFloat_AS_DOUBLE(value));
  else
    lua_pushnumber(L, static_cast<lua_Number>(PyLong_AsLongLong(value)));
}


static int callFunction(lua_State *L, Task *task)
{
  lua_rawgeti(L, LUA_REGISTRYINDEX, reinterpret_cast<View *>(task->self)->ref);
  if (!pushPythonArgs(L, task)) {
    task->failed = true;
    return 0;
  }
  setBusy(0);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  setBusy(1);
  if (PyErr_Occurred())
    printNested();
  task->failed = !readResults(L, 1, task);
  return 0;
}


static int readValues(lua_State *L, Task *task)
{
  task->failed = !readResults(L, 1, task);
  return 0;
}


/* The common case needs no protected work around the call: numbers in,
** nil, booleans, numbers and strings out. */
#define FAST_ARGUMENTS 6

static PyObject *functionCall(PyObject *self, PyObject *args, PyObject *keywords)
{
  if (keywords != nullptr && PyDict_Size(keywords) > 0)
    return PyErr_Format(PyExc_TypeError, "a Lua function takes no keyword arguments");
  Py_ssize_t count = PyTuple_GET_SIZE(args);
  bool fast = count <= FAST_ARGUMENTS;
  for (Py_ssize_t i = 0; fast && i < count; i++)
    fast = isSimplePython(PyTuple_GET_ITEM(args, i));
  if (!fast) {
    Task task = {};
    task.run = callFunction;
    task.self = self;
    task.args = args;
    return cross(&task);
  }

  lua_State *L = enter();
  if (L == nullptr)
    return nullptr;
  int top = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, handlerRef);
  lua_rawgeti(L, LUA_REGISTRYINDEX, reinterpret_cast<View *>(self)->ref);
  for (Py_ssize_t i = 0; i < count; i++)
    pushSimplePython(L, PyTuple_GET_ITEM(args, i));
  int status = lua_pcall(L, static_cast<int>(count), LUA_MULTRET, top + 1);
  if (PyErr_Occurred())
    printNested();
  if (status != 0) {
    raiseFromLua(L, status);
    lua_settop(L, top);
    return nullptr;
  }
  lua_remove(L, top + 1);
  int results = lua_gettop(L) - top;
  bool simple = results <= FAST_ARGUMENTS;
  for (int i = 1; simple && i <= results; i++)
    simple = isSimple(lua_type(L, top + i));
  PyObject *result = nullptr;
  if (simple && results == 1)
    result = simpleToPython(L, top + 1);
  else if (simple && results == 0) {
    Py_INCREF(Py_None);
    result = Py_None;
  }
  else if (simple) {
    result = PyTuple_New(results);
    for (int i = 0; result != nullptr && i < results; i++) {
      PyObject *item = simpleToPython(L, top + 1 + i);
      if (item == nullptr)
        Py_CLEAR(result);
      else
        PyTuple_SET_ITEM(result, i, item);
    }
  }
  else {
    Task task = {};
    task.run = readValues;
    if (protect(L, &task, results) != 0) {
      Py_CLEAR(task.result);
      raiseFromLua(L, LUA_ERRRUN);
    }
    else if (task.failed)
      Py_CLEAR(task.result);
    finishTask(&task);
    result = task.result;
  }
  lua_settop(L, top);
  return result;
}


/* --- Python callables, called from Lua -------------------------------- */

static int readArguments(lua_State *L, Task *task)
{
  int count = lua_gettop(L);
  task->result = PyTuple_New(count);
  if (task->result == nullptr) {
    task->failed = true;
    return 0;
  }
  PyObject **items = PySequence_Fast_ITEMS(task->result);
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
  PyObject *result = task->value;
  if (result == Py_None)
    return 0;
  if (!PyTuple_Check(result)) {
    if (!pushPython(L, result, task))
      task->failed = true;
    return task->failed ? 0 : 1;
  }
  task->args = result;
  task->first = 0;
  if (!pushPythonArgs(L, task)) {
    task->failed = true;
    return 0;
  }
  return static_cast<int>(PyTuple_GET_SIZE(result));
}


static int pushError(lua_State *L, Task *task)
{
  pushBox(L, task->value);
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
  task.value = value;
  protect(L, &task, 0);  /* failing, it leaves Lua's own error instead */
  finishTask(&task);
  Py_DECREF(value);
}


int callPython(lua_State *L)
{
  PyObject *callable = *static_cast<PyObject **>(lua_touserdata(L, lua_upvalueindex(1)));
  PyGILState_STATE lock = PyGILState_LOCKED;
  if (takeLock)
    lock = PyGILState_Ensure();
  int busy = setBusy(0);
  if (PyErr_Occurred())
    printNested();

  int count = lua_gettop(L);
  bool simple = true;
  for (int i = 1; simple && i <= count; i++)
    simple = isSimple(lua_type(L, i));
  PyObject *args = nullptr;
  bool raised = false;
  if (simple) {
    args = PyTuple_New(count);
    for (int i = 0; args != nullptr && i < count; i++) {
      PyObject *item = simpleToPython(L, i + 1);
      if (item == nullptr)
        Py_CLEAR(args);
      else
        PyTuple_SET_ITEM(args, i, item);
    }
  }
  else {
    Task task = {};
    task.run = readArguments;
    if (protect(L, &task, count) != 0)
      raised = true;  /* Lua's own error is on top */
    else if (!task.failed) {
      args = task.result;
      task.result = nullptr;
    }
    Py_CLEAR(task.result);
    finishTask(&task);
  }

  int results = 0;
  if (!raised) {
    PyObject *result = args != nullptr ? PyObject_Call(callable, args, nullptr) : nullptr;
    Py_XDECREF(args);
    int top = lua_gettop(L);
    if (result == nullptr) {
      pushException(L);
      raised = true;
    }
    else if (result == Py_None)
      results = 0;
    else if (!PyTuple_Check(result) && isSimplePython(result)) {
      pushSimplePython(L, result);
      results = 1;
    }
    else {
      Task task = {};
      task.run = pushResults;
      task.value = result;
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
  if (takeLock)
    PyGILState_Release(lock);
  if (raised)
    return lua_error(L);
  return results;
}


int boxCollect(lua_State *L)
{
  PyObject **slot = static_cast<PyObject **>(lua_touserdata(L, 1));
  PyObject *object = *slot;
  if (object == nullptr)
    return 0;
  *slot = nullptr;
  PyGILState_STATE lock = PyGILState_LOCKED;
  if (takeLock)
    lock = PyGILState_Ensure();
  if (isBusy())
    deferRelease(object);
  else
    Py_DECREF(object);
  if (takeLock)
    PyGILState_Release(lock);
  return 0;
}


static int pushText(lua_State *L, Task *task)
{
  if (!pushPython(L, task->value, task))
    lua_pushliteral(L, "(a Python object that cannot be shown)");
  return 1;
}


/* An exception prints as Python prints it, with its traceback. */
static PyObject *describe(PyObject *object)
{
  if (!PyExceptionInstance_Check(object))
    return PyObject_Str(object);
  PyObject *module = PyImport_ImportModule("traceback");
  if (module == nullptr)
    return nullptr;
  PyObject *traceback = PyException_GetTraceback(object);
  PyObject *lines = PyObject_CallMethod(module, "format_exception", "OOO", Py_TYPE(object), object,
                                        traceback != nullptr ? traceback : Py_None);
  Py_XDECREF(traceback);
  Py_DECREF(module);
  if (lines == nullptr)
    return nullptr;
  PyObject *empty = PyUnicode_FromString("");
  PyObject *text = empty ? PyUnicode_Join(empty, lines) : nullptr;
  Py_XDECREF(empty);
  Py_DECREF(lines);
  if (text == nullptr)
    return nullptr;
  Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (length > 0 && PyUnicode_READ_CHAR(text, length - 1) == '\n')
    Py_SETREF(text, PyUnicode_Substring(text, 0, length - 1));
  return text;
}


int boxToString(lua_State *L)
{
  PyObject *object = *static_cast<PyObject **>(lua_touserdata(L, 1));
  if (object == nullptr) {
    lua_pushliteral(L, "(a released Python object)");
    return 1;
  }
  PyGILState_STATE lock = PyGILState_LOCKED;
  if (takeLock)
    lock = PyGILState_Ensure();
  int busy = setBusy(0);
  PyObject *pending[3];
  PyErr_Fetch(&pending[0], &pending[1], &pending[2]);
  Task task = {};
  task.run = pushText;
  task.result = describe(object);
  PyErr_Clear();
  task.value = task.result != nullptr ? task.result : Py_None;
  int top = lua_gettop(L);
  int status = protect(L, &task, 0);
  lua_settop(L, top + 1);
  Py_CLEAR(task.result);
  finishTask(&task);
  PyErr_Restore(pending[0], pending[1], pending[2]);
  setBusy(busy);
  if (takeLock)
    PyGILState_Release(lock);
  if (status != 0)
    return lua_error(L);
  return 1;
}


/* --- the types -------------------------------------------------------- */

static PyType_Slot functionSlots[] = {
  {Py_tp_dealloc, reinterpret_cast<void *>(viewDealloc)},
  {Py_tp_hash, reinterpret_cast<void *>(viewHash)},
  {Py_tp_richcompare, reinterpret_cast<void *>(viewCompare)},
  {Py_tp_repr, reinterpret_cast<void *>(viewRepr)},
  {Py_tp_call, reinterpret_cast<void *>(functionCall)},
  {Py_tp_doc, const_cast<char *>("A Lua function: call it with any arguments; several results come as a tuple.")},
  {0, nullptr}
};

PyType_Spec FunctionSpec = {"keshel.Function", sizeof(View), 0, Py_TPFLAGS_DEFAULT, functionSlots};

static PyType_Slot objectSlots[] = {
  {Py_tp_dealloc, reinterpret_cast<void *>(viewDealloc)},
  {Py_tp_hash, reinterpret_cast<void *>(viewHash)},
  {Py_tp_richcompare, reinterpret_cast<void *>(viewCompare)},
  {Py_tp_repr, reinterpret_cast<void *>(viewRepr)},
  {Py_tp_doc, const_cast<char *>("A Lua value Python cannot look into: a userdata or a coroutine.")},
  {0, nullptr}
};

PyType_Spec ObjectSpec = {"keshel.Object", sizeof(View), 0, Py_TPFLAGS_DEFAULT, objectSlots};
