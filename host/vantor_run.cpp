/*
** The built-in module vantor_run: compiled from the source built in, and
** imported once, at the latest as Core's import begins.
*/

#include "vantor_run.h"

#include <cstring>

#include "vantor_run_py.h"

// Builds a Python module from source text held in the program and gives the C++ side access to its
// attributes. The opener is registered as a built-in, so the ordinary import machinery runs it and
// the module lands in sys.modules. An audit hook triggers that import when Core's begins; without
// hooks, the first attribute lookup does. Lookups set a pending Python error aside and put it back
// afterwards.
static PyModuleDef runnerDefinition = {PyModuleDef_HEAD_INIT, "vantor_run", nullptr, -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr};


static PyObject *openRunnerModule()
{
  PyObject *module = PyModule_Create(&runnerDefinition);
  if (module == nullptr)
    return nullptr;
  PyObject *names = PyModule_GetDict(module);  /* borrowed */
  PyObject *code = Py_CompileString(RUNNER_PYTHON, "vantor_run.py", Py_file_input);
  PyObject *result = nullptr;
  // The module code and the functions it defines find names such as len through this entry.
  if (code != nullptr && PyDict_SetItemString(names, "__builtins__", PyEval_GetBuiltins()) == 0)
    result = PyEval_EvalCode(code, names, names);
  Py_XDECREF(code);
  // The exception stays set, as the import machinery expects of a null return.
  if (result == nullptr) {
    Py_DECREF(module);
    return nullptr;
  }
  Py_DECREF(result);
  return module;
}


/* Imported once, at the latest as Core's import begins: an import later
** would run Python code where a time limit may strike. */
static PyObject *runnerModule()
{
  // Holds its reference for good; a failed import leaves it null, so the next call tries again.
  static PyObject *module = nullptr;
  if (module == nullptr && Py_IsInitialized()) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    module = PyImport_ImportModule("vantor_run");
    if (module == nullptr)
      PyErr_Clear();
    PyErr_Restore(type, value, traceback);
  }
  return module;
}


bool importsCore(const char *event, PyObject *args)
{
  if (std::strcmp(event, "import") != 0)
    return false;
  PyObject *name = PyTuple_Size(args) > 0 ? PyTuple_GetItem(args, 0) : nullptr;
  bool core = name != nullptr && PyUnicode_Check(name) &&
              PyUnicode_CompareWithASCIIString(name, "Core") == 0;
  // PyTuple_Size sets an error when args is no tuple, which must not leak out of the hook.
  PyErr_Clear();
  return core;
}


#if PY_VERSION_HEX >= 0x03080000
static int importWithCore(const char *event, PyObject *args, void *)
{
  // The nested import raises an event of its own, but its name is not Core, so this does not
  // recurse.
  if (importsCore(event, args))
    runnerModule();
  return 0;
}
#endif


bool prepareRunnerModule()
{
  if (PyImport_AppendInittab("vantor_run", openRunnerModule) != 0)
    return false;
#if PY_VERSION_HEX >= 0x03080000
  PySys_AddAuditHook(importWithCore, nullptr);
#endif
  return true;
}


PyObject *runnerAttribute(const char *name)
{
  PyObject *module = runnerModule();
  if (module == nullptr)
    return nullptr;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  /* the program's error stays pending */
  PyObject *attribute = PyObject_GetAttrString(module, name);
  if (attribute == nullptr)
    PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return attribute;
}


bool inDebugger()
{
  PyObject *check = runnerAttribute("in_debugger");
  if (check == nullptr)
    return false;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject *result = PyObject_CallObject(check, nullptr);
  // Only the True object itself counts: a failed call or another truthy result gives false.
  bool debugging = result == Py_True;
  Py_XDECREF(result);
  Py_DECREF(check);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return debugging;
}
