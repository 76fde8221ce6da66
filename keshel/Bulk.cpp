/*
** The C number types by name and by buffer format, and what the walks of
** keshel.array and keshel.store share.
*/

#include <cstdint>
#include <cstring>

#include "Bulk.h"


const Element ELEMENTS[KINDS] = {
  {{"double", "float64", "d"}, 'd', 8},
  {{"float", "float32", "f"}, 'f', 4},
  {{"int8_t", "int8", "b"}, 'b', 1},
  {{"uint8_t", "uint8", "B"}, 'B', 1},
  {{"int16_t", "int16", "h"}, 'h', 2},
  {{"uint16_t", "uint16", "H"}, 'H', 2},
  {{"int32_t", "int32", "i"}, 'i', 4},
  {{"uint32_t", "uint32", "I"}, 'I', 4},
  {{"int64_t", "int64", "q"}, 'q', 8},
  {{"uint64_t", "uint64", "Q"}, 'Q', 8},
  {{"bool", "bool_", "?"}, '?', 1},
};

/* A buffer's format: one native number, maybe with '@', '=' or '<' (on a
** little-endian machine) before it. The kind, or -1. */
int kindOfFormat(const char *format)
{
  if (format == nullptr)
    return UINT8;
  bool standard = false;
  const uint16_t one = 1;
  bool little = *reinterpret_cast<const unsigned char *>(&one) == 1;
  if (*format == '@')
    format++;
  else if (*format == '=' || (*format == '<' && little)) {
    standard = true;
    format++;
  }
  if (format[0] == '\0' || format[1] != '\0')
    return -1;
  char code = format[0];
  /* long, ssize_t and size_t: by their size here, or by the standard one */
  if (code == 'l' || code == 'L' || code == 'n' || code == 'N') {
    if (standard && (code == 'n' || code == 'N'))
      return -1;
    size_t size = standard ? 4 : code == 'l' || code == 'L' ? sizeof(long) : sizeof(size_t);
    bool sign = code == 'l' || code == 'n';
    code = size == 8 ? (sign ? 'q' : 'Q') : (sign ? 'i' : 'I');
  }
  for (int kind = 0; kind < KINDS; kind++) {
    if (ELEMENTS[kind].format == code)
      return kind;
  }
  return -1;
}


/* type=: a name of ELEMENTS, a numpy dtype (its name) or numpy scalar type
** (its __name__); -1 with a Python error for any other. */
int kindOfType(PyObject *type)
{
  PyObject *name = nullptr;
  if (PyUnicode_Check(type)) {
    name = type;
    Py_INCREF(name);
  }
  else {
    name = PyObject_GetAttrString(type, PyType_Check(type) ? "__name__" : "name");
    if (name == nullptr)
      PyErr_Clear();
    else if (!PyUnicode_Check(name) || (PyType_Check(type) && PyUnicode_CompareWithASCIIString(name, "float") == 0))
      Py_CLEAR(name);  /* Python's float names no C type */
  }
  const char *text = name != nullptr ? PyUnicode_AsUTF8(name) : nullptr;
  int found = -1;
  for (int kind = 0; text != nullptr && found < 0 && kind < KINDS; kind++) {
    for (const char *known : ELEMENTS[kind].names) {
      if (std::strcmp(text, known) == 0)
        found = kind;
    }
  }
  if (found < 0 && text != nullptr && text[0] != '\0' && text[1] == '\0')
    found = kindOfFormat(text);
  Py_XDECREF(name);
  if (found < 0 && !PyErr_Occurred())
    PyErr_Format(PyExc_TypeError, "%R is not a C number type: name one as C, numpy or struct "
                 "name it ('double', 'float32', 'int64_t', 'uint8', 'i', 'bool', ...)", type);
  return found;
}


void notARecord(lua_State *L, const char *call, Py_ssize_t i, int type)
{
  PyErr_Format(PyExc_TypeError, "%s(): t[%zd] is a %s, not a record", call, i, lua_typename(L, type));
}


int pushTableAndFields(lua_State *L, Task *task, PyObject *table, PyObject *const *fields, Py_ssize_t width)
{
  if (!pushView(L, table)) {
    task->failed = true;
    return 0;
  }
  luaL_checkstack(L, static_cast<int>(fields != nullptr ? width : 0) + CROSSING_SLOTS, "too many fields for Lua");
  for (Py_ssize_t j = 0; fields != nullptr && j < width; j++) {
    if (!pushPython(L, fields[j], task)) {
      task->failed = true;
      return 0;
    }
  }
  return 1;
}


Py_ssize_t bulkLength(lua_State *L, int index, const char *call)
{
#if LUA_VERSION_NUM >= 502
  lua_Integer length = luaL_len(L, index);
  if (length < 0) {
    PyErr_Format(PyExc_ValueError, "%s(): the table's __len gave %lld, not a length", call,
                 static_cast<long long>(length));
    return -1;
  }
#else
  (void)call;  /* 5.1's #t of a table calls no metamethod, and is never negative */
  size_t length = lua_rawlen(L, index);
#endif
  return static_cast<Py_ssize_t>(length < INT32_MAX ? length : INT32_MAX);
}
