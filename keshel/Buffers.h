/*
** Lua memory through the buffer protocol: a LuaJIT FFI array's numbers,
** and a Lua string's bytes.
*/
#ifndef KESHEL_BUFFERS_H
#define KESHEL_BUFFERS_H

#include "Views.h"

/* The view types' bf_getbuffer. */
int viewGetBuffer(PyObject *self, Py_buffer *buffer, int flags);
/* keshel.buffer and keshel.bytes. */
PyObject *keshelBuffer(PyObject *, PyObject *args, PyObject *keywords);
PyObject *keshelBytes(PyObject *, PyObject *args);

#endif
