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


/* bin\vantor-run.exe beside lib\Vantor.dll, in the build folder and once
** installed. */
std::string moduleFile()
{
  char name[MAX_PATH];
  DWORD size = GetModuleFileNameA(nullptr, name, sizeof name);
  std::string path(name, size < sizeof name ? size : 0);
  for (int level = 0; level < 2; level++) {
    std::string::size_type slash = path.find_last_of('\\');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
  return path + "\\lib\\Vantor.dll";
}


/* Init under the name a host built with the Windows toolchain links. */
InitFunction moduleInit()
{
  HMODULE module = LoadLibraryA(moduleFile().c_str());
  if (module == nullptr)
    return nullptr;
  return reinterpret_cast<InitFunction>(
    reinterpret_cast<void *>(GetProcAddress(module, "?Init@@YAXPEAUlua_State@@@Z")));
}
