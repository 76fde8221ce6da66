/*
** Printing and formatting a Python error as the interpreter would, without
** ever ending the host. The module, the host library and the runner each
** build this file in, hidden: none of them exports it, so a host's own
** Keshel can stand in for the project's.
*/
#ifndef VANTOR_PRINTER_H
#define VANTOR_PRINTER_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* An exception's chain of causes and contexts is shown to this many links,
** then a line says how many more were left out: the interpreter walks it
** in C, one level of the stack a link, and a program may make it as long
** as it likes. */
#define CHAIN_SHOWN 100

/* Prints and clears the pending error, with the interpreter's lock held. */
void printError();

/* The exception's traceback as Python prints it, a new str; or null with
** a Python error. */
PyObject *formatError(PyObject *exception);

#endif
