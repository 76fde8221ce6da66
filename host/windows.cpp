/*
** The runner's needs on Windows. No status line: the console is left as
** it is.
*/

#include "platform.h"

#include <csignal>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <lua.hpp>

/* imported, so that its address is the module's own, not a stub's */
__declspec(dllimport) void Init(lua_State *L);

const char *const MODULE_SUFFIX = ".dll";


void writeAll(int fd, const char *data, size_t size)
{
  size_t done = 0;
  while (done < size) {
    int wrote = _write(fd, data + done, static_cast<unsigned>(size - done));
    if (wrote <= 0)
      return;
    done += static_cast<size_t>(wrote);
  }
}


void writeAt(int fd, const char *data, size_t size, uint64_t offset)
{
  if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) >= 0)
    writeAll(fd, data, size);
}


int openForWriting(const char *path)
{
  return _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}


void closeFile(int fd)
{
  _close(fd);
}


bool changeDirectory(const char *path)
{
  return _chdir(path) == 0;
}


bool terminalSize(int, int *, int *)
{
  return false;
}


void keepInterruptHandler(void (*handler)(int))
{
  std::signal(SIGINT, handler);
}


std::string moduleFile()
{
  HMODULE handle = nullptr;
  char name[MAX_PATH];
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(&Init), &handle) &&
      GetModuleFileNameA(handle, name, sizeof name) > 0)
    return name;
  return std::string();
}
