"""The module in applications that embed Lua, as docs/host.md's recipes
set them up ("In other applications"), each where Debian packages it:
every answer that the program gives the application's scripts is checked.
Servers listen on 127.0.0.1 only, on a free port. An application that is
not installed is skipped (./run.sh test installs them)."""

import concurrent.futures
import os
import re
import shutil
import socket
import struct
import subprocess
import time
import urllib.request

import pytest

from conftest import LUA_VERSIONS, PATIENCE, Workdir

# Main answers the calling state's question into its globals.
ANSWERING = """\
import keshel

def Load():
    pass

def Main():
    g = keshel.globals()
    g["answer"] = g["question"] * 3 + 1
"""


def installed(program):
    return pytest.mark.skipif(shutil.which(program) is None,
                              reason=f"{program} is not installed (./run.sh test installs it)")


def application_work(tmp_path, version, core=ANSWERING):
    if version not in LUA_VERSIONS:
        pytest.skip(f"no Lua {version} among the hosts under test")
    work = Workdir(tmp_path, {"5.1": "lua5.1", "5.2": "lua5.2", "5.3": "lua5.3", "5.4": "lua5.4"}[version])
    work.write("AI/Core.py", core)
    return work


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process):
    """Until the server takes connections (or ends)."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline and process.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on 127.0.0.1:{port}")


def ask_all(port, count, path="/?n={n}"):
    """count questions from 8 clients at once: (n, the reply's text)."""
    def ask(n):
        url = f"http://127.0.0.1:{port}" + path.format(n=n)
        with urllib.request.urlopen(url, timeout=PATIENCE) as reply:
            return n, reply.read().decode()
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return list(pool.map(ask, range(1, count + 1)))


# --- sysbench: a Lua state per thread ------------------------------------------

SYSBENCH_SCRIPT = """\
local Vantor = require "lib.Vantor"
function thread_init()
  n, wrong = 0, 0
end
function event()
  n = n + 1
  question = sysbench.tid * 1000000 + n
  Vantor.userMain()
  if answer ~= question * 3 + 1 then wrong = wrong + 1 end
end
function thread_done()
  print(string.format("thread %d: %d events, %d wrong", sysbench.tid, n, wrong))
end
"""


@installed("sysbench")
def test_sysbench_with_four_threads(tmp_path):
    work = application_work(tmp_path, "5.1")
    work.write("answers.lua", SYSBENCH_SCRIPT)
    run = subprocess.run(["sysbench", "answers.lua", "--threads=4", "--events=20000", "--time=0", "run"],
                         cwd=work.path, env=work.environment({}), capture_output=True, timeout=PATIENCE)
    assert run.returncode == 0, run.stderr
    # the threads' lines may run into each other
    counts = re.findall(r"thread (\d+): (\d+) events, (\d+) wrong", run.stdout.decode())
    assert sorted(int(thread) for thread, _, _ in counts) == [0, 1, 2, 3]
    assert [wrong for _, _, wrong in counts] == ["0"] * 4, counts
    assert sum(int(events) for _, events, _ in counts) == 20000
    assert b"total number of events:              20000" in run.stdout


# --- haproxy: nbthread 4, lua-load-per-thread ----------------------------------

HAPROXY_SERVICE = """\
local Vantor = require "lib.Vantor"
core.register_service("answer", "http", function(applet)
  question = tonumber(applet.qs:match("n=(%d+)"))
  Vantor.userMain()
  local body = string.format("%d %d\\n", answer, core.thread)
  applet:set_status(200)
  applet:add_header("content-length", string.len(body))
  applet:start_response()
  applet:send(body)
end)
"""

HAPROXY_CONFIG = """\
global
  nbthread 4
  lua-load-per-thread answer.lua
defaults
  mode http
  timeout client 60s
  timeout server 60s
  timeout connect 5s
frontend answers
  bind 127.0.0.1:{port}
  http-request use-service lua.answer
"""


@installed("haproxy")
def test_haproxy_with_a_lua_state_per_thread(tmp_path):
    work = application_work(tmp_path, "5.3")
    port = free_port()
    work.write("answer.lua", HAPROXY_SERVICE)
    work.write("haproxy.cfg", HAPROXY_CONFIG.format(port=port))
    server = subprocess.Popen(["haproxy", "-db", "-f", "haproxy.cfg"], cwd=work.path,
                              env=work.environment({}), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for_port(port, server)
        replies = ask_all(port, 2000)
    finally:
        server.terminate()
        server.communicate(timeout=PATIENCE)
    wrong = [(n, reply) for n, reply in replies if int(reply.split()[0]) != n * 3 + 1]
    assert wrong == []
    # the requests went to every thread's state
    assert {reply.split()[1] for _, reply in replies} == {"1", "2", "3", "4"}


# --- lighttpd: two mod_magnet scripts, a Lua state each --------------------------

# Each script runs in a table of its own: Main reads and answers there.
SCRIPT_ANSWERING = ANSWERING.replace("keshel.globals()", "keshel.script_globals()")

MAGNET_SCRIPT = """\
local Vantor = require "lib.Vantor"
question = tonumber(lighty.r.req_attr["uri.query"]:match("n=(%d+)"))
Vantor.userMain()
lighty.r.resp_body:set({{tostring(answer) .. " {name}\\n"}})
return 200
"""

LIGHTTPD_CONFIG = """\
server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {port}
server.modules = ("mod_magnet")
$HTTP["url"] =~ "^/one" {{ magnet.attract-raw-url-to = ("{root}/one.lua") }}
$HTTP["url"] =~ "^/two" {{ magnet.attract-raw-url-to = ("{root}/two.lua") }}
"""


@installed("lighttpd")
@pytest.mark.skipif(not os.path.exists("/usr/lib/lighttpd/mod_magnet.so"),
                    reason="lighttpd-modules-lua is not installed (./run.sh test installs it)")
def test_lighttpd_with_two_magnet_scripts(tmp_path):
    work = application_work(tmp_path, "5.4", SCRIPT_ANSWERING)
    port = free_port()
    for name in ("one", "two"):
        work.write(f"{name}.lua", MAGNET_SCRIPT.format(name=name))
    work.write("lighttpd.conf", LIGHTTPD_CONFIG.format(root=work.path, port=port))
    server = subprocess.Popen(["lighttpd", "-D", "-f", "lighttpd.conf"], cwd=work.path,
                              env=work.environment({}), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for_port(port, server)
        replies = ask_all(port, 200, "/one?n={n}") + ask_all(port, 200, "/two?n={n}")
    finally:
        server.terminate()
        server.communicate(timeout=PATIENCE)
    assert [reply for _, reply in replies] == [f"{n * 3 + 1} {name}\n" for name in ("one", "two")
                                               for n in range(1, 201)]


# --- tshark: a Lua script's tap, on a capture the test writes ----------------------

TSHARK_SCRIPT = """\
local Vantor = require "lib.Vantor"
local tap = Listener.new("frame")
function tap.packet(pinfo)
  question = pinfo.number
  Vantor.userMain()
  print(string.format("frame %d: %s", pinfo.number, tostring(answer)))
end
"""


def write_capture(path, frames):
    """A pcap file of Ethernet frames of zeros, one a second."""
    with open(path, "wb") as capture:
        capture.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i in range(frames):
            capture.write(struct.pack("<IIII", 1700000000 + i, 0, 60, 60) + bytes(60))


@installed("tshark")
def test_tshark_with_a_lua_script(tmp_path):
    work = application_work(tmp_path, "5.2", SCRIPT_ANSWERING)
    work.write("answers.lua", TSHARK_SCRIPT)
    write_capture(work.path / "capture.pcap", 100)
    run = subprocess.run(["tshark", "-r", "capture.pcap", "-q", "-X", "lua_script:answers.lua"],
                         cwd=work.path, env=work.environment({}), capture_output=True, timeout=PATIENCE)
    assert run.returncode == 0, run.stderr
    assert run.stdout.decode().splitlines() == [f"frame {n}: {n * 3 + 1}" for n in range(1, 101)]
