/*
** The runner's needs on POSIX systems.
*/

#include "platform.h"

#include <csignal>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "Vantor.h"

const char *const MODULE_SUFFIX = ".so";


void writeAll(int fd, const char *data, size_t size)
{
  size_t done = 0;
  while (done < size) {
    ssize_t wrote = write(fd, data + done, size - done);
    if (wrote <= 0)
      return;
    done += static_cast<size_t>(wrote);
  }
}


void writeAt(int fd, const char *data, size_t size, uint64_t offset)
{
  size_t done = 0;
  while (done < size) {
    ssize_t wrote = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (wrote <= 0)
      return;
    done += static_cast<size_t>(wrote);
  }
}


int openForWriting(const char *path)
{
  return open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
}


void closeFile(int fd)
{
  close(fd);
}


bool changeDirectory(const char *path)
{
  return chdir(path) == 0;
}


bool terminalSize(int fd, int *rows, int *columns)
{
  struct winsize size;
  if (!isatty(fd) || ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row < 2 || size.ws_col < 2)
    return false;
  *rows = size.ws_row;
  *columns = size.ws_col;
  return true;
}


void keepInterruptHandler(void (*handler)(int))
{
  struct sigaction action;
  if (sigaction(SIGINT, nullptr, &action) == 0 && action.sa_handler == handler)
    return;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}


std::string moduleFile()
{
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&Init), &info) && info.dli_fname)
    return info.dli_fname;
  return std::string();
}


InitFunction moduleInit()
{
  return &Init;
}
