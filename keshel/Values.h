/*
** Values both ways, quick and full. The quick conversions here make no
** Lua allocation and need no protected call; the full ones (Values.cpp)
** run inside one, on behalf of a Task that owns what they make.
**
** Each converter says what it takes and gives: "stack" is the Lua stack
** of L, "new" a new Python reference, "borrowed" one the caller keeps.
**
** Values.cpp and Functions.cpp are tied, the one tie among these files: a
** Lua function becomes a view that Functions.cpp calls, and a Python
** callable a C closure over Functions.cpp's callPython, while every call
** either way converts its arguments and results here.
*/
#ifndef KESHEL_VALUES_H
#define KESHEL_VALUES_H

#include <cmath>

#include "Boxes.h"
#include "Keys.h"
#include "Views.h"

#define EXACT_INTEGERS 9007199254740992.0  /* 2^53: up to it, every integer is a double */


/* --- Lua to Python ---------------------------------------------------- */

/* Nil, booleans, numbers and strings: converted with no Lua allocation. */
inline bool isSimple(int type)
{
  return type == LUA_TNIL || type == LUA_TBOOLEAN || type == LUA_TNUMBER || type == LUA_TSTRING;
}

#if defined(VANTOR_LUA_INTEGERS)
/* Stack: the number at index, left there. Gives a new int for an integer,
** a new float for a float, whatever its value. */
inline PyObject *numberToPython(lua_State *L, int index)
{
  if (lua_isinteger(L, index))
    return PyLong_FromLongLong(static_cast<long long>(lua_tointeger(L, index)));
  return PyFloat_FromDouble(lua_tonumber(L, index));
}
#else
/* Stack: the number at index, left there. Gives a new int where it is one
** that a double holds exactly (not -0), a new float otherwise. */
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

/* Stack: the value at index, left there; type is lua_type's, one that
** isSimple. Gives a new None, bool, int, float or str (a string's bytes
** decoded as UTF-8 with surrogateescape); null with a Python error. */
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

/* Stack: the value at index, of lua_type type (not isSimple), left there;
** no Lua allocation and so no protected call. Gives a new reference: the
** Python object of a box or of a callPython closure, else a view in a
** spare registry slot. Null with *slow set and no Python error where no
** slot or no room on the stack is left; null with a Python error. */
PyObject *quickToObject(lua_State *L, int index, int type, bool *slow);
/* Any value at index, as simpleToPython or quickToObject take and give. */
inline PyObject *quickToPython(lua_State *L, int index, bool *slow)
{
  int type = lua_type(L, index);
  return isSimple(type) ? simpleToPython(L, index, type) : quickToObject(L, index, type, slow);
}
/* Stack: any value at index, left there; inside a protected call. The new
** reference goes to *slot (null before) ahead of any Lua allocation;
** false with a Python error. */
bool toPython(lua_State *L, int index, PyObject **slot);
/* Stack: the values from first to the top, left there; inside a protected
** call. Puts None, the one value or a tuple of them in task->owned.result
** (null before); false with a Python error. */
bool readResults(lua_State *L, int first, Task *task);
/* Stack: the value at index, left there; inside a protected call. A new
** view of type, whatever the value's Lua type, goes to *slot (null
** before); false with a Python error. */
bool viewOf(PyTypeObject *type, lua_State *L, int index, PyObject **slot);
/* Stack: the error value on top (wrapped with its traceback, or not),
** left there; status is lua_pcall's. Sets the Python error it stands for:
** a Python exception that Lua carried, as itself; any other value as a
** LuaError with its value and traceback. */
void raiseFromLua(lua_State *L, int status);


/* --- Python to Lua ---------------------------------------------------- */

/* value borrowed. Stack: pushes nil, a boolean, or the number of a float
** or of an int that a Lua number holds (64 bits from 5.3, up to 2^53
** before), with no Lua allocation; false, pushing nothing and with no
** Python error, for any other value. */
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

/* callable borrowed. Stack: pushes, with no Lua allocation, the Lua
** function made for it by pushPython while Lua still holds that function
** (one function per callable, kept as a weak value by its address, so
** that Lua sees one function however often it crosses); false, pushing
** nothing, where there is none. */
bool pushKnownFunction(lua_State *L, PyObject *callable);

/* value borrowed, a key or a value. Stack: pushes it with no Lua
** allocation where it is plain, a str with a kept Lua string, a view (its
** Lua value) or a callable with a Lua function (of a callable str, say,
** pushPython made none); false, pushing nothing and with no Python error,
** otherwise. */
inline bool pushQuick(lua_State *L, PyObject *value)
{
  if (pushPlain(L, value) || pushCachedKey(L, value))
    return true;
  if (isView(value)) {
    if (!isCallingView(value))
      return false;
    lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(value));
    return true;
  }
  return PyCallable_Check(value) && pushKnownFunction(L, value);
}

/* value borrowed; inside a protected call. Stack: pushes its Lua value: a
** container as a new table (its tables made once each, through
** task->tables), a callable as its callPython closure (pushKnownFunction),
** anything else not plain as a box, which takes a reference to it. False with a Python
** error (an int that no Lua number holds, a str that does not encode). */
bool pushPython(lua_State *L, PyObject *value, Task *task);
/* The items of arguments, borrowed, pushed as pushPython pushes each. */
bool pushArguments(lua_State *L, const Arguments &arguments, Task *task);
/* key borrowed, any key; inside a protected call. Stack: pushes it as
** pushPython does, keeping a str's Lua string for the next time. */
bool pushKey(lua_State *L, PyObject *key, Task *task);
#if !defined(VANTOR_LUA_INTEGERS)
/* value, an int, borrowed: the Lua number that holds it exactly, in
** *number; false with an OverflowError (or another Python error). */
bool integerToLua(PyObject *value, lua_Number *number);
#endif

#endif
