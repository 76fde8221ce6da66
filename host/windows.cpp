/*
** The runner's needs on Windows. No status line: the console is left as
** it is.
*/

#include "platform.h"

#include <cerrno>
#include <csignal>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

const char *const MODULE_SUFFIX = ".dll";


bool writeAll(int fd, const char *data, size_t size)
{
  size_t done = 0;
  while (done < size) {
    int wrote = _write(fd, data + done, static_cast<unsigned>(size - done));
    if (wrote <= 0) {
      if (wrote == 0)
        errno = EIO;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}


/* A file's index is not what _fstat gives: the runner tells files apart
** by their paths alone here. */
FileId fileIdOf(int)
{
  return FileId();
}


bool isNullDevice(const FileId &)
{
  return false;
}


int openUntouched(const char *path, bool *created)
{
  *created = false;
  int fd = _open(path, _O_WRONLY | _O_BINARY);
  if (fd >= 0 || errno != ENOENT)
    return fd;
  fd = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  *created = fd >= 0;
  return fd;
}


bool emptyFile(int fd)
{
  struct _stat64 status;
  return _fstat64(fd, &status) != 0 || (status.st_mode & _S_IFREG) == 0 || _chsize_s(fd, 0) == 0;
}


int openAppending(const char *path)
{
  return _open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
}


void closeFile(int fd)
{
  _close(fd);
}


void removeFile(const char *path)
{
  _unlink(path);
}


/* In binary mode, as the interpreter sets the standard streams: the
** runner writes its own line ends. */
int duplicateFile(int fd)
{
  int copy = _dup(fd);
  if (copy >= 0)
    _setmode(copy, _O_BINARY);
  return copy;
}


bool changeDirectory(const char *path)
{
  return _chdir(path) == 0;
}


bool terminalSize(int, int *, int *)
{
  return false;
}


void keepSignalHandler(int signal, void (*handler)(int))
{
  std::signal(signal, handler);
}


/* Neither a hang-up nor a broken pipe is a signal here: a write to a pipe
** without a reader fails, and that is all. */
const int HANG_UP_SIGNAL = 0;
const int BROKEN_PIPE_SIGNAL = 0;


bool standardOutputClosed()
{
  return false;
}


/* No fork here. */
void onFork(void (*)())
{
}


void exitNow(int status)
{
  _exit(status);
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


HoldFunction moduleHold()
{
  HMODULE module = LoadLibraryA(moduleFile().c_str());
  if (module == nullptr)
    return nullptr;
  return reinterpret_cast<HoldFunction>(
    reinterpret_cast<void *>(GetProcAddress(module, "?HoldInterpreter@@YAXXZ")));
}
