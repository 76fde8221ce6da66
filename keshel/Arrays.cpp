/*
** Numbers in bulk from Lua tables into typed arrays, in one protected
** call and with no Python object per number:
**
**   keshel.array(t, field=None, *, type="float64", length=None, fill=None)
**       t[1] .. t[n] (or t[i][field] of each record), each read as Lua's
**       t[k] reads it, into a memoryview of a new bytearray of one C
**       number type; n is #t unless given
*/

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "Arrays.h"
#include "Bulk.h"
#include "Functions.h"


/* --- one number, Lua's to C's ----------------------------------------- */

enum Problem { FINE, MISSING, NOT_A_NUMBER, FRACTION, RANGE };

template <typename T>
static inline Problem fromNumber(lua_Number number, T *out)
{
  if constexpr (std::is_same<T, double>::value)
    *out = number;
  else if constexpr (std::is_same<T, float>::value) {
    if (std::isfinite(number) && std::fabs(number) > FLT_MAX)
      return RANGE;
    *out = static_cast<float>(number);
  }
  else if constexpr (std::is_same<T, bool>::value)
    *out = number != 0;
  else {
    /* the integers: whole numbers from -2^digits (or 0) up to 2^digits, less one */
    const lua_Number top = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (number != std::floor(number))
      return FRACTION;  /* NaN too */
    if (!(number >= (std::numeric_limits<T>::is_signed ? -top : 0) && number < top))
      return RANGE;
    *out = static_cast<T>(number);
  }
  return FINE;
}


template <typename T>
static inline Problem fromLua(lua_State *L, int index, T *out)
{
  int type = lua_type(L, index);
#if defined(VANTOR_LUA_INTEGERS)
  if constexpr (std::is_integral<T>::value && !std::is_same<T, bool>::value) {
    if (type == LUA_TNUMBER && lua_isinteger(L, index)) {
      /* an integer is exact: compared as one, not through a double */
      lua_Integer integer = lua_tointeger(L, index);
      if (std::numeric_limits<T>::is_signed ? (integer < static_cast<lua_Integer>(std::numeric_limits<T>::min()) ||
                                               integer > static_cast<lua_Integer>(std::numeric_limits<T>::max()))
                                            : (integer < 0 || static_cast<unsigned long long>(integer) >
                                                              std::numeric_limits<T>::max()))
        return RANGE;
      *out = static_cast<T>(integer);
      return FINE;
    }
  }
#endif
  if (type == LUA_TNUMBER)
    return fromNumber<T>(lua_tonumber(L, index), out);
  if constexpr (std::is_same<T, bool>::value) {
    if (type == LUA_TBOOLEAN) {
      *out = lua_toboolean(L, index) != 0;
      return FINE;
    }
  }
  return type == LUA_TNIL ? MISSING : NOT_A_NUMBER;
}


/* --- where a number is, for an error ---------------------------------- */

/* t[i], or t[i].field (t[i][field] for a key that is no name) */
static PyObject *place(Py_ssize_t i, PyObject *field)
{
  if (field == nullptr)
    return PyUnicode_FromFormat("t[%zd]", i);
  if (PyUnicode_Check(field) && PyUnicode_IsIdentifier(field))
    return PyUnicode_FromFormat("t[%zd].%U", i, field);
  return PyUnicode_FromFormat("t[%zd][%R]", i, field);
}


static void describeProblem(lua_State *L, int index, Problem problem, Py_ssize_t i, const ArrayInput &in)
{
  PyObject *where = place(i, in.field);
  if (where == nullptr)
    return;
  const char *kind = ELEMENTS[in.kind].names[1];
  /* the number as Python shows it: an int when it is whole and exact */
  char number[40] = "";
  if (problem == FRACTION || problem == RANGE) {
    double value = static_cast<double>(lua_tonumber(L, index));
    char *shown = nullptr;
    if (value == std::floor(value) && std::fabs(value) <= EXACT_INTEGERS)
      PyOS_snprintf(number, sizeof number, "%lld", static_cast<long long>(value));
    else if ((shown = PyOS_double_to_string(value, 'r', 0, 0, nullptr)) != nullptr) {
      PyOS_snprintf(number, sizeof number, "%s", shown);
      PyMem_Free(shown);
    }
  }
  if (problem == MISSING)
    PyErr_Format(PyExc_TypeError, "array(): %U is missing (nil), and no fill value was given", where);
  else if (problem == NOT_A_NUMBER)
    PyErr_Format(PyExc_TypeError, "array(): %U is a %s, not a number", where,
                 lua_typename(L, lua_type(L, index)));
  else if (problem == FRACTION)
    PyErr_Format(PyExc_ValueError, "array(): %U is %s, not a whole number for %s", where, number, kind);
  else
    PyErr_Format(PyExc_OverflowError, "array(): %U is %s, out of %s's range", where, number, kind);
  Py_DECREF(where);
}


/* --- tables into arrays ----------------------------------------------- */

/* A value that is not a number of T: the fill value, or a Python error. */
template <typename T>
static bool problem(lua_State *L, Problem problem, Py_ssize_t i, const ArrayInput &in, T *out)
{
  if ((problem == MISSING || problem == NOT_A_NUMBER) && in.fill != nullptr) {
    std::memcpy(out, in.fill, sizeof *out);
    return true;
  }
  if (PyErr_Occurred())
    printError();
  describeProblem(L, -1, problem, i + 1, in);
  return false;
}


/* Stack: 1 the table, 2 the field's key (when there is one). The loops
** run not busy: they make no Python object, and a metamethod may call
** Python. */
template <typename T>
static bool readItems(lua_State *L, const ArrayInput &in, bool raw)
{
  T *out = reinterpret_cast<T *>(in.data);
  Py_ssize_t count = in.count;
  for (Py_ssize_t i = 0; i < count; i++) {
    if (i % CHUNK == 0)
      nextChunk(L, 1);
    pushItem(L, raw, i);
    Problem found = fromLua<T>(L, -1, &out[i]);
    if (found != FINE && !problem(L, found, i, in, &out[i]))
      return false;
  }
  return true;
}


template <typename T>
static bool readFields(lua_State *L, const ArrayInput &in, bool raw)
{
  T *out = reinterpret_cast<T *>(in.data);
  Py_ssize_t count = in.count;
  for (Py_ssize_t i = 0; i < count; i++) {
    if (i % CHUNK == 0)
      nextChunk(L, 2);
    pushItem(L, raw, i);
    int type = lua_type(L, -1);
    if (type != LUA_TNIL) {
      if (!isRecord(L, type)) {
        notARecord(L, "array", i + 1, type);
        return false;
      }
      lua_pushvalue(L, 2);
      lua_gettable(L, -2);
    }
    Problem found = fromLua<T>(L, -1, &out[i]);
    if (found != FINE && !problem(L, found, i, in, &out[i]))
      return false;
  }
  return true;
}


template <typename T>
static int readArray(lua_State *L, Task *task)
{
  const ArrayInput &in = task->in.array;
  bool raw = !lua_getmetatable(L, 1);
  luaL_checkstack(L, 2 * CHUNK + CROSSING_SLOTS, "no room on the Lua stack for the numbers");
  setBusy(0);
  if (!(in.field != nullptr ? readFields<T>(L, in, raw) : readItems<T>(L, in, raw))) {
    task->failed = true;
    return 0;
  }
  nextChunk(L, 1);
  Py_INCREF(Py_None);
  task->owned.result = Py_None;
  return 0;
}


template <typename T>
static Problem fromPython(PyObject *value, T *out)
{
  if (PyBool_Check(value))
    return fromNumber<T>(value == Py_True ? 1 : 0, out);
  double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred())
    return NOT_A_NUMBER;
  if constexpr (std::is_integral<T>::value && !std::is_same<T, bool>::value) {
    if (PyLong_Check(value) && std::fabs(number) >= EXACT_INTEGERS) {
      /* past 2^53, the double may be off by a little: take the int itself */
      int overflow;
      if constexpr (std::numeric_limits<T>::is_signed) {
        long long exact = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow || exact < std::numeric_limits<T>::min() || exact > std::numeric_limits<T>::max())
          return RANGE;
        *out = static_cast<T>(exact);
      }
      else {
        unsigned long long exact = PyLong_AsUnsignedLongLong(value);
        if (PyErr_Occurred()) {
          PyErr_Clear();
          return RANGE;
        }
        if (exact > std::numeric_limits<T>::max())
          return RANGE;
        *out = static_cast<T>(exact);
      }
      return FINE;
    }
  }
  return fromNumber<T>(number, out);
}


typedef int (*ArrayRun)(lua_State *L, Task *task);
typedef Problem (*FillConverter)(PyObject *value, void *out);

template <typename T>
static Problem convertFill(PyObject *value, void *out)
{
  return fromPython<T>(value, static_cast<T *>(out));
}

static const ArrayRun READERS[KINDS] = {
  readArray<double>, readArray<float>, readArray<int8_t>, readArray<uint8_t>, readArray<int16_t>,
  readArray<uint16_t>, readArray<int32_t>, readArray<uint32_t>, readArray<int64_t>, readArray<uint64_t>,
  readArray<bool>,
};

static const FillConverter FILLS[KINDS] = {
  convertFill<double>, convertFill<float>, convertFill<int8_t>, convertFill<uint8_t>, convertFill<int16_t>,
  convertFill<uint16_t>, convertFill<int32_t>, convertFill<uint32_t>, convertFill<int64_t>,
  convertFill<uint64_t>, convertFill<bool>,
};


static int readTable(lua_State *L, Task *task)
{
  const ArrayInput &in = task->in.array;
  if (!pushTableAndField(L, task, in.table, in.field))
    return 0;
  return READERS[in.kind](L, task);
}


/* A length that Lua's integer indices reach: None, or an int from 0. */
static bool lengthOf(PyObject *length, Py_ssize_t *count)
{
  if (length == Py_None)
    return true;
  *count = PyNumber_AsSsize_t(length, PyExc_OverflowError);
  if (*count == -1 && PyErr_Occurred())
    return false;
  if (*count < 0 || *count > INT32_MAX) {
    PyErr_Format(PyExc_ValueError, "a length from 0 to 2^31 - 1, not %zd", *count);
    return false;
  }
  return true;
}


PyObject *keshelArray(PyObject *, PyObject *args, PyObject *keywords)
{
  static const char *names[] = {"table", "field", "type", "length", "fill", nullptr};
  PyObject *table, *field = Py_None, *type = nullptr, *length = Py_None, *fill = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "O|O$OOO:array", const_cast<char **>(names),
                                   &table, &field, &type, &length, &fill))
    return nullptr;
  if (Py_TYPE(table) != TableType)
    return PyErr_Format(PyExc_TypeError, "array() reads a Lua table, not %.200s", Py_TYPE(table)->tp_name);
  int kind = type != nullptr ? kindOfType(type) : FLOAT64;
  Py_ssize_t count = -1;
  if (kind < 0 || !lengthOf(length, &count))
    return nullptr;
  const Element &element = ELEMENTS[kind];
  unsigned char fillValue[8];
  if (fill != Py_None) {
    Problem problem = FILLS[kind](fill, fillValue);
    if (problem == NOT_A_NUMBER && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return PyErr_Format(PyExc_TypeError, "array(): the fill value must be a number, not %.200s",
                          Py_TYPE(fill)->tp_name);
    }
    if (problem != FINE) {
      if (!PyErr_Occurred())
        PyErr_Format(problem == RANGE ? PyExc_OverflowError : PyExc_ValueError,
                     "array(): the fill value %R is no %s", fill, element.names[1]);
      return nullptr;
    }
  }
  if (count < 0) {
    int top;
    lua_State *L = enter(&top);
    if (L == nullptr)
      return nullptr;
    lua_rawgeti(L, LUA_REGISTRYINDEX, viewRef(table));
    size_t size = lua_rawlen(L, -1);
    lua_pop(L, 1);
    count = static_cast<Py_ssize_t>(size < INT32_MAX ? size : INT32_MAX);
  }
  PyObject *bytes = PyByteArray_FromStringAndSize(nullptr, count * element.size);
  if (bytes == nullptr)
    return nullptr;

  Task task = {};
  task.run = readTable;
  task.in.array = {table, field != Py_None ? field : nullptr, kind, PyByteArray_AS_STRING(bytes), count,
                   fill != Py_None ? fillValue : nullptr};
  PyObject *done = cross(&task);
  if (done == nullptr) {
    Py_DECREF(bytes);
    return nullptr;
  }
  Py_DECREF(done);
  PyObject *memory = PyMemoryView_FromObject(bytes);
  Py_DECREF(bytes);
  if (memory == nullptr || kind == UINT8)
    return memory;
  PyObject *typed = PyObject_CallMethod(memory, "cast", "s", element.names[2]);
  Py_DECREF(memory);
  return typed;
}
