/*
** The runner's needs on POSIX systems.
*/

#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Vantor.h"

// Implements platform.h with POSIX calls, mostly one small wrapper per need and without state of
// its own. Failures come back as false, -1 or an empty string, usually with errno left by the
// system call for the caller to report.
const char *const MODULE_SUFFIX = ".so";


bool writeAll(int fd, const char *data, size_t size)
{
  size_t done = 0;
  while (done < size) {
    ssize_t wrote = write(fd, data + done, size - done);
    // A signal that arrives before anything was written is no failure; the same piece is tried
    // again.
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0) {
      // A write that returns 0 sets no errno, so one is supplied for the caller's message.
      if (wrote == 0)
        errno = EIO;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}


FileId fileIdOf(int fd)
{
  FileId id;
  struct stat status;
  if (fstat(fd, &status) == 0) {
    id.device = static_cast<uint64_t>(status.st_dev);
    id.inode = static_cast<uint64_t>(status.st_ino);
    id.known = true;
  }
  return id;
}


bool isNullDevice(const FileId &id)
{
  struct stat status;
  return stat("/dev/null", &status) == 0 && id.known &&
         id.device == static_cast<uint64_t>(status.st_dev) &&
         id.inode == static_cast<uint64_t>(status.st_ino);
}


int openUntouched(const char *path, bool *created)
{
  *created = false;
  int fd = open(path, O_WRONLY);
  if (fd >= 0 || errno != ENOENT)
    return fd;
  // O_EXCL makes created true only if this call made the file; if another process makes it between
  // the two opens, this one fails with EEXIST.
  fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  *created = fd >= 0;
  return fd;
}


bool emptyFile(int fd)
{
  struct stat status;
  return fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || ftruncate(fd, 0) == 0;
}


int openAppending(const char *path)
{
  return open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
}


void closeFile(int fd)
{
  close(fd);
}


void removeFile(const char *path)
{
  unlink(path);
}


int duplicateFile(int fd)
{
  // Takes the lowest free descriptor, closed on exec so that programs started later do not inherit
  // it.
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}


bool changeDirectory(const char *path)
{
  return chdir(path) == 0;
}


bool terminalSize(int fd, int *rows, int *columns)
{
  struct winsize size;
  // A terminal reporting fewer than 2 rows or columns counts as none, and the results stay unset.
  if (!isatty(fd) || ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row < 2 || size.ws_col < 2)
    return false;
  *rows = size.ws_row;
  *columns = size.ws_col;
  return true;
}


void keepSignalHandler(int signal, void (*handler)(int))
{
  struct sigaction action;
  if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == handler)
    return;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}


const int HANG_UP_SIGNAL = SIGHUP;
const int BROKEN_PIPE_SIGNAL = SIGPIPE;


bool standardOutputClosed()
{
  struct pollfd output = {STDOUT_FILENO, POLLOUT, 0};
  // The timeout of 0 makes poll return at once; it reports POLLERR and POLLHUP without being asked
  // for them.
  return poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}


void onFork(void (*child)())
{
  pthread_atfork(nullptr, nullptr, child);
}


void exitNow(int status)
{
  _exit(status);
}


std::string moduleFile()
{
  Dl_info info;
  // Finds the shared object that contains Init, and so the path it was loaded from.
  if (dladdr(reinterpret_cast<void *>(&Init), &info) && info.dli_fname)
    return info.dli_fname;
  return std::string();
}


InitFunction moduleInit()
{
  return &Init;
}


HoldFunction moduleHold()
{
  return &HoldInterpreter;
}
