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

/* Writes all of it; false with errno set at the first failure. */
bool writeAll(int fd, const char *data, size_t size);

/* Which file a descriptor is open on; unknown where the platform cannot
** tell, or the descriptor is not open. */
struct FileId {
  uint64_t device = 0, inode = 0;
  bool known = false;

  bool operator==(const FileId &other) const
  {
    return known && other.known && device == other.device && inode == other.inode;
  }
};

FileId fileIdOf(int fd);
/* The null device, which any number of outputs may name. */
bool isNullDevice(const FileId &id);

/* Opens a file for writing as it is, made when missing (created then
** true); -1 with errno set on failure. */
int openUntouched(const char *path, bool *created);
/* Empties a regular file; any other kind is left as it is. */
bool emptyFile(int fd);
/* Opens a file for writing at its end, made when missing. */
int openAppending(const char *path);
void closeFile(int fd);
void removeFile(const char *path);

/* A second descriptor of the same open file; -1 on failure. */
int duplicateFile(int fd);

bool changeDirectory(const char *path);

/* The size of the terminal that fd is, or false when it is none. */
bool terminalSize(int fd, int *rows, int *columns);

/* Makes handler the one for that signal unless it is already. */
void keepSignalHandler(int signal, void (*handler)(int));

/* SIGHUP, which a closed terminal or session sends, and SIGPIPE, which a
** write to a pipe or socket without a reader raises; 0 where the platform
** has no such signal. */
extern const int HANG_UP_SIGNAL;
extern const int BROKEN_PIPE_SIGNAL;

/* Whether standard output is a pipe or socket that nobody reads any more.
** Safe in a signal handler. */
bool standardOutputClosed();

/* child runs in the child process of every fork, where there is one. */
void onFork(void (*child)());

/* Ends the process at once: no exit handlers, nothing flushed. Safe in a
** signal handler. */
[[noreturn]] void exitNow(int status);

/* The module's file, lib/Vantor, which require loads, and its Init; null
** when the file cannot be loaded. On Windows the runner does not link the
** module, which would make the copy that require loads a second one: it
** loads it by that path, as require then does, and finds Init by name. */
std::string moduleFile();
typedef void (*InitFunction)(lua_State *L);
InitFunction moduleInit();
/* The module's HoldInterpreter, which the runner calls after each call. */
typedef void (*HoldFunction)();
HoldFunction moduleHold();

#endif
