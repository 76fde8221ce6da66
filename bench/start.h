/*
** The module's start-up without Lua: the same interpreter home and
** sys.executable, the three search-path statements and the import of Core
** from the working directory. What the benchmark's own embedders measure against.
*/
#ifndef BENCH_START_H
#define BENCH_START_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>


/* Returns Core, or null with the error printed. */
static PyObject *startCore()
{
#if defined(VANTOR_PYTHON_HOME)
  const char *userHome = std::getenv("PYTHONHOME");
  bool setHome = userHome == nullptr || *userHome == '\0';
#endif
#if PY_VERSION_HEX >= 0x03080000
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.parse_argv = 0;
  preconfig.coerce_c_locale = 0;
  preconfig.coerce_c_locale_warn = 0;
  preconfig.utf8_mode = 0;
  if (PyStatus_Exception(Py_PreInitialize(&preconfig)))
    return nullptr;

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;
  config.configure_c_stdio = 0;
  config.install_signal_handlers = 1;
#if defined(VANTOR_PYTHON_HOME)
  if (setHome)
    PyConfig_SetBytesString(&config, &config.home, VANTOR_PYTHON_HOME);
  PyConfig_SetBytesString(&config, &config.executable, VANTOR_PYTHON_EXECUTABLE);
#endif
  Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
#else
#if defined(VANTOR_PYTHON_HOME)
  if (setHome)
    Py_SetPythonHome(Py_DecodeLocale(VANTOR_PYTHON_HOME, nullptr));
  Py_SetProgramName(Py_DecodeLocale(VANTOR_PYTHON_EXECUTABLE, nullptr));
#endif
  Py_Initialize();
#endif
  if (!Py_IsInitialized())
    return nullptr;

  PyRun_SimpleStringFlags("import sys,os", nullptr);
  PyRun_SimpleStringFlags("sys.path.append(os.path.join(os.getcwd(),'AI'))", nullptr);
  PyRun_SimpleStringFlags("sys.path.append(os.path.join(os.path.join(os.getcwd(),'..'),'lib'))", nullptr);
  PyObject *core = PyImport_ImportModule("Core");
  if (core == nullptr)
    PyErr_Print();
  return core;
}


/* Fetches name from Core and calls it, as a dispatch call does. */
static bool callCore(PyObject *core, const char *name)
{
  PyObject *function = PyObject_GetAttrString(core, name);
  PyObject *result = function != nullptr ? PyObject_CallObject(function, nullptr) : nullptr;
  bool ok = result != nullptr;
  if (!ok)
    PyErr_Print();
  Py_XDECREF(result);
  Py_XDECREF(function);
  return ok;
}

#endif
