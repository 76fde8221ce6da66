/*
** keshel.array: a table's numbers, or a field of each of its records, as
** a typed memoryview.
*/
#ifndef KESHEL_ARRAYS_H
#define KESHEL_ARRAYS_H

#include "State.h"

PyObject *keshelArray(PyObject *, PyObject *args, PyObject *keywords);

#endif
