/*
** keshel.store: numbers from a typed array or a sequence into a table's
** items, or into a field of each of its records.
*/
#ifndef KESHEL_STORES_H
#define KESHEL_STORES_H

#include "State.h"

PyObject *keshelStore(PyObject *, PyObject *args, PyObject *keywords);

#endif
