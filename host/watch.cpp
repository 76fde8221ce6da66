/*
** Change detection by looking at the files' sizes and times, which costs
** the calls nothing (the host thread reads one flag) and works the same on
** every platform; the reload itself is vantor_run.reload_package.
*/

#include "watch.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Printer.h"
#include "calls.h"
#include "errors.h"
#include "vantor_run.h"

namespace fs = std::filesystem;

static const auto LOOK_EVERY = std::chrono::milliseconds(250);

struct Stamp {
  uintmax_t size;
  fs::file_time_type time;
  bool operator!=(const Stamp &other) const { return size != other.size || time != other.time; }
};

static std::vector<fs::path> folders;  /* absolute, as sys.path has them */
static std::atomic<bool> changedFlag{false};
static std::mutex changedLock;
static std::vector<std::string> changed;  /* relative to the working directory */


static std::map<fs::path, Stamp> scanFiles()
{
  std::map<fs::path, Stamp> files;
  std::error_code error;
  for (const fs::path &folder : folders) {
    fs::recursive_directory_iterator entry(folder, error), end;
    for (; !error && entry != end; entry.increment(error)) {
      if (entry->path().extension() != ".py" || !entry->is_regular_file(error))
        continue;
      Stamp stamp{entry->file_size(error), entry->last_write_time(error)};
      if (!error)
        files[entry->path()] = stamp;
    }
    error.clear();
  }
  return files;
}


/* A change counts once two looks in a row find the files the same: a file
** caught while it is being written is not taken for the new version. */
static void watchFiles(std::map<fs::path, Stamp> seen)
{
  std::vector<std::string> unsettled;
  for (;;) {
    std::this_thread::sleep_for(LOOK_EVERY);
    std::map<fs::path, Stamp> now = scanFiles();
    std::vector<std::string> differ;
    for (const auto &[path, stamp] : now) {
      auto before = seen.find(path);
      if (before == seen.end() || before->second != stamp)
        differ.push_back(path.lexically_relative(fs::current_path()).generic_string());
    }
    for (const auto &[path, stamp] : seen)
      if (now.count(path) == 0)
        differ.push_back(path.lexically_relative(fs::current_path()).generic_string());
    seen.swap(now);
    if (!differ.empty()) {
      for (const std::string &path : differ)
        if (std::find(unsettled.begin(), unsettled.end(), path) == unsettled.end())
          unsettled.push_back(path);
      continue;
    }
    if (unsettled.empty())
      continue;
    std::lock_guard<std::mutex> hold(changedLock);
    for (const std::string &path : unsettled)
      if (std::find(changed.begin(), changed.end(), path) == changed.end())
        changed.push_back(path);
    unsettled.clear();
    changedFlag = true;
  }
}


void startWatch()
{
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  folders = {cwd / "AI", cwd / ".." / "lib"};
  /* The first look is taken before the program loads, not whenever the
  ** thread first runs: an edit made once the program runs is never taken
  ** for the files as they were. */
  std::thread(watchFiles, scanFiles()).detach();
}


static std::string joined(const std::vector<std::string> &names)
{
  std::string text;
  for (const std::string &name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}


/* The error a failed reload returns, printed as a pending one is. */
static void printReturned(PyObject *error)
{
  Py_INCREF(error);
  Py_INCREF(Py_TYPE(error));
  PyErr_Restore(reinterpret_cast<PyObject *>(Py_TYPE(error)), error, PyException_GetTraceback(error));
  printError();
}


/* The error the last call left is due now, before what the reload and
** Load may raise. */
static void printPending()
{
  if (!checkPending())
    return;
  printError();
  pendingPrinted();
}


static void append(PyObject *list, const std::string &text)
{
  PyObject *item = PyUnicode_DecodeFSDefault(text.c_str());
  if (item != nullptr)
    PyList_Append(list, item);
  Py_XDECREF(item);
}


/* The reload's arguments: the folders and the files that changed. */
static PyObject *reloadArguments(const std::vector<std::string> &files)
{
  PyObject *where = PyList_New(0), *what = PyList_New(0);
  for (const fs::path &folder : folders)
    append(where, folder.string());
  for (const std::string &file : files)
    append(what, file);
  PyObject *arguments = PyTuple_Pack(2, where, what);
  Py_DECREF(where);
  Py_DECREF(what);
  return arguments;
}


/* Load again, as at start-up: what it raises is reported by the next call. */
static void runLoad()
{
  PyObject *core = PyDict_GetItemString(PyImport_GetModuleDict(), "Core");  /* borrowed */
  PyObject *load = core != nullptr ? PyObject_GetAttrString(core, "Load") : nullptr;
  if (load != nullptr)
    Py_XDECREF(PyObject_CallObject(load, nullptr));
  Py_XDECREF(load);
}


void reloadIfChanged()
{
  if (!changedFlag.load(std::memory_order_relaxed) || !Py_IsInitialized())
    return;
  std::vector<std::string> files;
  {
    std::lock_guard<std::mutex> hold(changedLock);
    files.swap(changed);
    changedFlag = false;
  }
  std::string what = " (changed: " + joined(files) + ")";
  printPending();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  /* a SystemExit, kept for the next call */

  PyObject *reload = runnerAttribute("reload_package");
  PyObject *arguments = reloadArguments(files);
  PyObject *names = reload != nullptr && arguments != nullptr ? PyObject_CallObject(reload, arguments)
                                                              : nullptr;
  Py_XDECREF(reload);
  Py_XDECREF(arguments);
  std::string line;
  if (names == nullptr) {  /* the runner's own Python failed */
    PyErr_Print();
    line = "vantor-run: could not reload" + what;
  }
  else if (PyExceptionInstance_Check(names)) {
    printReturned(names);
    line = "vantor-run: the reload failed, the code loaded before runs on" + what;
  }
  else if (names == Py_None)
    line = "vantor-run: Core did not load at start-up: restart to load it" + what;
  else {
    std::vector<std::string> reloaded;
    for (Py_ssize_t i = 0; i < PyList_Size(names); i++) {
      const char *name = PyUnicode_AsUTF8(PyList_GetItem(names, i));
      reloaded.push_back(name != nullptr ? name : "?");
    }
    PyErr_Clear();
    line = "vantor-run: reloaded " + joined(reloaded) + what;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  bool reloadedNow = names != nullptr && PyList_Check(names);
  reloaded(reloadedNow, line);
  if (reloadedNow) {
    CallStart start = callStarts(LOAD);
    runLoad();
    callEnds(start);
  }
  Py_XDECREF(names);

  if (PyErr_Occurred() == nullptr)
    PyErr_Restore(type, value, traceback);
  else {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
  checkPending();
}
