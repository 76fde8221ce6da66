"""The module built against every shared CPython on this machine: the
system's own and each one in pyenv's versions folder. Each is built into a
folder of its own, and the host cases that concern the interpreter run
against that build in lua5.1 and luajit; conftest prints the table."""

import json
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from conftest import PATIENCE, ROOT, cache_value

SUPPORTED = ["3.6", "3.7", "3.8", "3.9", "3.10", "3.11", "3.12", "3.13"]
BUILDS = ROOT / "build-pythons"

# The cases of test_module.py and test_bridge.py that concern the
# interpreter, each run in the stock hosts (and the defaults comparison,
# which has a host of its own).
CASES = [
    # start-up, the search path and the start-up messages
    "test_load_once_then_main_on_every_call",
    "test_core_only_in_the_lib_folder_beside_the_working_directory",
    "test_the_lib_folder_works_wherever_it_is_copied",
    "test_start_up_keeps_the_defaults_of_py_initialize",
    "test_a_core_that_cannot_be_imported",
    "test_an_interpreter_that_cannot_start",
    # extension modules, and the right Python whatever PATH says
    "test_extension_modules_import_from_load",
    "test_a_foreign_python3_first_on_path",
    "test_pythonhome_set_by_the_user_still_counts",
    # errors printed one call late
    "test_load_raising_is_reported_before_the_first_main",
    "test_main_raising_on_every_call_is_reported_one_call_late",
    "test_missing_or_uncallable_entry_points",
    "test_a_long_chain_of_exceptions_prints_cut",
    # the lookup and the call, whatever Main is
    "test_main_rebinding_main",
    "test_main_may_be_any_callable",
    "test_a_main_that_the_module_finds_through_getattr",
    # a process whose Python a library of the host started
    "test_an_owner_s_python_interleaved_with_usermain",
    "test_an_owner_s_threads_run_before_between_and_after_calls",
    "test_calls_from_another_thread_of_the_host",
    "test_an_owner_that_shuts_python_down_first",
    # output at exit
    "test_buffered_output_and_the_last_error_survive_exit",
    "test_exit_never_hangs_or_crashes",
    "test_exit_from_another_thread_leaves_the_interpreter_alone",
    # the host library: values, views, functions and errors both ways
    "test_lua_values_in_python",
    "test_python_values_in_lua",
    "test_values_come_back_as_themselves",
    "test_table_views",
    "test_whole_copies",
    "test_functions_both_ways",
    "test_lua_errors_in_python",
    "test_python_errors_through_lua",
    "test_bad_input_is_a_clear_error",
    "test_the_library_s_types_refuse_instantiation",
    "test_box_metamethods_check_what_they_are_given",
    "test_tostring_of_an_object_that_cannot_be_shown",
    "test_tostring_of_an_exception_with_a_long_chain",
    "test_finalizers_call_python_as_the_host_closes_its_state",
    "test_finalizers_call_python_after_an_owner_shut_it_down",
    "test_lifetime_of_views_and_callables",
    "test_python_threads",
    "test_where_python_ran_before",
]

PROBE = ("import sys, sysconfig; print(sys.version.split()[0], sys.base_prefix, "
         "bool(sysconfig.get_config_var('Py_ENABLE_SHARED')))")

# Which libpython and which host library the process has mapped.
MAPPED = """
import os
def Load():
    paths = {line.split()[-1] for line in open("/proc/self/maps") if ".so" in line}
    for name in ("libpython", "libKeshel"):
        print(name, *sorted(os.path.realpath(p) for p in paths if name in p), flush=True)
def Main():
    pass
"""


def describe(executable):
    """(version, prefix, shared) of a Python, or None if it does not run."""
    try:
        run = subprocess.run([str(executable), "-c", PROBE], capture_output=True, text=True,
                             timeout=PATIENCE)
    except OSError:
        return None
    if run.returncode != 0:
        return None
    version, prefix, shared = run.stdout.split()
    return version, prefix, shared == "True"


def library_folder(folder):
    """The folder of the libpython the build in folder links."""
    return os.path.dirname(os.path.realpath(cache_value("_Python3_LIBRARY_RELEASE", folder)))


def check_loading(module, python_libraries, root):
    """Loads module in lua5.1 from where it is, with no library path set,
    and has the runner installed beside it load it too: each must map the
    libpython in python_libraries and the host library beside the module."""
    work = root / "work"
    (work / "AI").mkdir(parents=True)
    (work / "AI" / "Core.py").write_text(MAPPED)
    script = (f'assert(package.loadlib("{module}", "luaopen_lib_Vantor"))() '
              'Vantor.userMain()')
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith("PYTHON") and k != "LD_LIBRARY_PATH"}
    hosts = [["lua5.1", "-e", script]]
    runner = Path(module).parent.parent / "bin" / "vantor-run"
    if Path(module).parent.name == "lib" and runner.exists():
        hosts.append([str(runner), "--ticks", "1"])
    python = os.path.realpath(python_libraries)
    here = os.path.dirname(os.path.realpath(module))
    for host in hosts:
        run = subprocess.run(host, cwd=work, env=environment,
                             capture_output=True, text=True, timeout=PATIENCE)
        lines = run.stdout.splitlines()
        assert run.returncode == 0 and len(lines) == 2, host[0] + ": " + run.stdout + run.stderr
        assert lines[0].startswith("libpython " + python + "/") and len(lines[0].split()) == 2, lines
        assert lines[1] == f"libKeshel {here}/libKeshel.so", lines


def pyenv_versions():
    """pyenv's versions folder, if this machine has pyenv."""
    root = None
    if shutil.which("pyenv"):
        run = subprocess.run(["pyenv", "root"], capture_output=True, text=True)
        if run.returncode == 0 and run.stdout.strip():
            root = Path(run.stdout.strip())
    if root is None and (Path.home() / ".pyenv").is_dir():
        root = Path.home() / ".pyenv"
    return root / "versions" if root is not None else None


def minor(version):
    return ".".join(version.split(".")[:2])


def discover():
    """One row per Python found, and one per supported version not found.
    A row: name, version, prefix, the CMake option or None, why it is not
    built (or None)."""
    rows = []
    system = describe("/usr/bin/python3")
    if system is not None:
        rows.append(("system", system[0], system[1], None, None if system[2] else "not shared"))
    versions = pyenv_versions()
    if versions is not None and versions.is_dir():
        for prefix in sorted(versions.iterdir()):
            found = describe(prefix / "bin" / "python3")
            if found is None:
                continue  # not a CPython 3, such as a 2.7
            version, home, shared = found
            reason = None
            if minor(version) not in SUPPORTED:
                reason = "unsupported version"
            elif not shared:
                reason = "not shared"
            rows.append(("pyenv", version, home, f"-DPython3_ROOT_DIR={prefix}", reason))
    seen = {minor(row[1]) for row in rows if row[4] is None}
    rows += [("absent", version, "", None, "absent") for version in SUPPORTED
             if version not in seen]
    return rows


ROWS = discover()


def build(name, version, option):
    """Builds into a folder of its own; the number of jobs leaves room for
    the other test workers."""
    folder = BUILDS / f"{name}-{version}"
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    jobs = max(1, (os.cpu_count() or 1) // workers)
    configure = ["cmake", "-S", str(ROOT), "-B", str(folder), "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
    output = ""
    for command in (configure + ([option] if option else []),
                    ["cmake", "--build", str(folder), "--clean-first", "-j", str(jobs)]):
        run = subprocess.run(command, capture_output=True, text=True)
        output += run.stdout + run.stderr
        assert run.returncode == 0, f"{' '.join(command)}:\n{output}"
    return folder, output


def run_cases(folder):
    """Runs CASES against the build in folder: (passed, failed, report)."""
    results = folder / "cases.xml"
    selection = "(" + " or ".join(CASES) + ") and not native"
    environment = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    environment["VANTOR_BUILD"] = str(folder)
    environment["VANTOR_HOSTS"] = "lua5.1 luajit"  # the matrix is that of the Lua 5.1 build
    run = subprocess.run([sys.executable, "-m", "pytest", str(ROOT / "tests" / "test_module.py"),
                          str(ROOT / "tests" / "test_bridge.py"), "-k", selection, "-p", "no:cacheprovider", "-q", "-rf",
                          f"--basetemp={folder / 'cases'}", f"--junitxml={results}"],
                         cwd=ROOT, env=environment, capture_output=True, text=True)
    assert results.exists(), run.stdout + run.stderr
    cases = list(ElementTree.parse(results).getroot().iter("testcase"))
    ran = {case.get("name").split("[")[0] for case in cases}
    assert ran == set(CASES), f"cases not found: {set(CASES) - ran}"
    outcomes = [next((child.tag for child in case
                      if child.tag in ("failure", "error", "skipped")), "passed")
                for case in cases]
    passed = outcomes.count("passed")
    failed = [case.get("name") for case, outcome in zip(cases, outcomes) if outcome != "passed"]
    # the failed cases first: the first line is what the run's summary shows
    named = f"not passed with this build: {', '.join(failed)}\n" if failed else ""
    return passed, len(outcomes) - passed, named + run.stdout + run.stderr


def linked_python(folder):
    """(version, prefix, shared) of the Python the build in folder links."""
    return describe(cache_value("_Python3_EXECUTABLE", folder))


def install(folder, prefix):
    """Installs the build under prefix: the installed module, or None when
    the build installs none."""
    run = subprocess.run(["cmake", "--install", str(folder), "--prefix", str(prefix)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    return next(iter(sorted(prefix.rglob("Vantor.so"))), None)


@pytest.mark.parametrize("name, version, prefix, option, reason", ROWS,
                         ids=[f"{row[0]}-{row[1]}" for row in ROWS])
def test_python(name, version, prefix, option, reason, record_property, tmp_path):
    # The row goes to the table even when the build fails or is skipped.
    row = {"version": version, "prefix": prefix, "origin": name, "note": reason or "",
           "counted": reason is None, "passed": 0, "failed": 0}
    try:
        if reason is not None:
            pytest.skip(f"CPython {version}: {reason}" + (f" ({prefix})" if prefix else ""))
        row["note"] = "build failed"
        folder, output = build(name, version, option)
        assert "warning" not in output.lower(), output
        assert linked_python(folder) == (version, prefix, True)
        row["note"] = ""
        row["passed"], row["failed"], report = run_cases(folder)
        # and loading, in the build folder and installed, with no library path
        modules = {"built": folder / "lib" / "Vantor.so",
                   "installed": install(folder, tmp_path / "prefix")}
        if modules["installed"] is None:
            del modules["installed"]
            row["note"] = "installed copy not checked: the build installs no Vantor.so"
        for where, module in modules.items():
            try:
                check_loading(module, library_folder(folder), tmp_path / where)
                row["passed"] += 1
            except AssertionError as error:
                row["failed"] += 1
                report += f"\nloading the {where} copy: {error}"
        assert row["failed"] == 0 and row["passed"] > 0, report
    finally:
        record_property("python-row", json.dumps(row))


def configure(folder, *options):
    return subprocess.run(["cmake", "-S", str(ROOT), "-B", str(folder), *options],
                          capture_output=True, text=True)


def test_a_prefix_without_python_stops_the_build_naming_what_was_found(tmp_path):
    empty = tmp_path / "no-python"
    (empty / "bin").mkdir(parents=True)
    run = configure(tmp_path / "build", f"-DPython3_ROOT_DIR={empty}")
    assert run.returncode != 0
    message = " ".join(run.stderr.split())
    assert f"Python3_ROOT_DIR is {empty}, but CMake found " in message, run.stderr
    assert "which is not under it" in message


def test_the_interpreter_named_is_the_one_built_against(tmp_path):
    # the newest Python found, by its interpreter rather than its prefix
    built = [row for row in ROWS if row[4] is None]
    _, version, prefix, option, _ = max(
        built, key=lambda row: [int(part) for part in row[1].split(".")])
    executable = ("/usr/bin/python3" if option is None
                  else option.split("=", 1)[1] + "/bin/python3")
    folder = tmp_path / "build"
    run = configure(folder, f"-DPython3_EXECUTABLE={executable}")
    assert run.returncode == 0, run.stdout + run.stderr
    assert linked_python(folder) == (version, prefix, True)
    libraries = subprocess.run(
        [executable, "-c", "import sysconfig; print(sysconfig.get_config_var('LIBDIR'))"],
        capture_output=True, text=True, check=True).stdout.strip()
    assert library_folder(folder) == os.path.realpath(libraries)
