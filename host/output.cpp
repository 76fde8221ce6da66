/*
** The files' descriptors checked before each write, and the copy of
** standard error.
*/

#include "output.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "text.h"

static int stderrCopy = -1;
static FileId stderrId;
static bool failures = false;
// Set only in a forked child, through the handler that startOutputs registers; from then on the
// writes here do nothing in that process.
static bool forked = false;


static void forkedChild()
{
  forked = true;
}


void startOutputs()
{
  stderrId = fileIdOf(2);
  stderrCopy = duplicateFile(2);
  onFork(forkedChild);
}


bool runnerProcess()
{
  return !forked;
}


bool outputFailed()
{
  return failures;
}


void writeStderr(const char *data, size_t size)
{
  if (forked)
    return;
  /* The copy, while it is one; else the standard error the program has,
  ** while it is still the one the run started with. */
  int fd = stderrCopy;
  // The program may have closed the copy and had its number reused. If neither the copy nor
  // descriptor 2 is still the original file, fd becomes -1 and the text is dropped.
  if (stderrId.known && (fd < 0 || !(fileIdOf(fd) == stderrId)))
    fd = fileIdOf(2) == stderrId ? 2 : -1;
  // With no identity to compare by, the copy is used unchecked, and 2 only when there is no copy.
  if (fd < 0 && !stderrId.known)
    fd = 2;
  if (fd >= 0)
    writeAll(fd, data, size);
}


bool OutputFile::write(const char *data, size_t size)
{
  // Reports success, so a child neither prints a failure nor marks the file as failed.
  if (forked)
    return true;
  if (failed || fd < 0)
    return false;
  if (id.known && !(fileIdOf(fd) == id)) {
    /* fd is someone else's now: left alone */
    fd = openAppending(path.c_str());
    // The new identity is kept, so the next write goes straight to the reopened descriptor.
    id = fd >= 0 ? fileIdOf(fd) : FileId();
  }
  if (fd >= 0 && writeAll(fd, data, size))
    return true;
  // failed silences this file for good, while failures lets outputFailed report it for the whole
  // run.
  failed = failures = true;
  Text line;
  line.add("vantor-run: cannot write ").add(given).add(": ").add(std::strerror(errno)).add("\n");
  writeStderr(line.data, line.size);
  return false;
}


void OutputFile::close()
{
  // A descriptor that now belongs to another file is left open; only the number is forgotten.
  if (fd >= 0 && !forked && (!id.known || fileIdOf(fd) == id))
    closeFile(fd);
  fd = -1;
}


static std::string absolute(const char *path)
{
  std::error_code error;
  std::filesystem::path whole = std::filesystem::absolute(path, error);
  return error ? std::string(path) : whole.string();
}


/* One file under two names: the same file where the platform tells, the
** same path where it cannot. */
static bool oneFile(const OutputFile &a, const OutputFile &b)
{
  // The null device is exempt, so several options may name it at once.
  if (a.id.known && b.id.known)
    return a.id == b.id && !isNullDevice(a.id);
  std::error_code error;
  return std::filesystem::weakly_canonical(a.path, error) ==
         std::filesystem::weakly_canonical(b.path, error);
}


// Takes the whole array: entries not yet opened still have fd -1 and created false, and are passed
// over.
static void giveUp(OutputFile *const files[], size_t count)
{
  for (size_t i = 0; i < count; i++) {
    OutputFile &file = *files[i];
    if (file.fd >= 0)
      closeFile(file.fd);
    file.fd = -1;
    if (file.created)
      removeFile(file.path.c_str());
  }
}


bool openOutputs(OutputFile *const files[], size_t count, std::string *why)
{
  for (size_t i = 0; i < count; i++) {
    OutputFile &file = *files[i];
    if (file.given == nullptr)
      continue;
    file.path = absolute(file.given);
    file.fd = openUntouched(file.given, &file.created);
    if (file.fd < 0) {
      *why = std::string("cannot write ") + file.given + ": " + std::strerror(errno);
      // The message is built first, because the calls in giveUp may change errno.
      giveUp(files, count);
      return false;
    }
    file.id = fileIdOf(file.fd);
    for (size_t j = 0; j < i; j++)
      if (files[j]->given != nullptr && oneFile(*files[j], file)) {
        *why = std::string(files[j]->option) + " and " + file.option + " name one file: " + file.given;
        giveUp(files, count);
        return false;
      }
  }
  // Emptying waits for this second pass, so a name refused in the first one costs no existing file
  // its contents.
  for (size_t i = 0; i < count; i++) {
    OutputFile &file = *files[i];
    if (file.fd >= 0 && !emptyFile(file.fd)) {
      *why = std::string("cannot write ") + file.given + ": " + std::strerror(errno);
      giveUp(files, count);
      return false;
    }
  }
  return true;
}
