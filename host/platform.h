/*
** What the runner needs of the operating system, one function per need.
** posix.cpp and windows.cpp each define all of them; nothing else in the
** runner knows which platform it is on.
*/
#ifndef PLATFORM_H
#define PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>

struct lua_State;

/* The file name suffix of a loadable Lua module. */
extern const char *const MODULE_SUFFIX;

/* Writes all of it, or gives up at the first failure; safe in a signal
** handler. */
void writeAll(int fd, const char *data, size_t size);

/* Writes all of it at that offset of the file, or gives up at the first
** failure; safe in a signal handler. */
void writeAt(int fd, const char *data, size_t size, uint64_t offset);

/* Creates or empties a file for writing; -1 with errno set on failure. */
int openForWriting(const char *path);
void closeFile(int fd);

bool changeDirectory(const char *path);

/* The size of the terminal that fd is, or false when it is none. */
bool terminalSize(int fd, int *rows, int *columns);

/* Makes handler the one for Ctrl-C unless it is already. */
void keepInterruptHandler(void (*handler)(int));

/* The module's file, lib/Vantor, which require loads, and its Init; null
** when the file cannot be loaded. On Windows the runner does not link the
** module, which would make the copy that require loads a second one: it
** loads it by that path, as require then does, and finds Init by name. */
std::string moduleFile();
typedef void (*InitFunction)(lua_State *L);
InitFunction moduleInit();

#endif
