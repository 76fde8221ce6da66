/*
** Printing a Python error as the interpreter would, without ever ending
** the host. The module, the host library and the runner each build this
** file in, hidden: none of them exports it, so a host's own Keshel can
** stand in for the project's.
*/
#ifndef VANTOR_PRINTER_H
#define VANTOR_PRINTER_H

/* Prints and clears the pending error, with the interpreter's lock held. */
void printError();

#endif
