"""The host library as the Python program sees it: values both ways, table
views, functions both ways, errors, lifetime, threads and coroutines. Each
case is a fresh host process whose Main prints what it finds."""

import textwrap

import pytest

from conftest import LUA_OF, errors
from test_module import OWNER_MODES, owned

HEADER = """\
import sys, keshel
from keshel import LuaError

def show(*values):
    print(*values, flush=True)

def Load():
    pass

def Main():
"""


def run_main(work, host, body, script="Vantor.userMain()", env=None):
    """Runs body as Main once (or as script says); its output, as lines."""
    work.write("AI/Core.py", HEADER + textwrap.indent(textwrap.dedent(body), "    "))
    run = work.run(host, script, env=env)
    assert run.returncode == 0, run.stderr.decode()
    return run, run.stdout.decode(errors="surrogateescape").splitlines()


def nil_used(host, action, variable):
    """Lua's own message for using a nil variable, whose words 5.3 changed."""
    if LUA_OF[host] < "5.3":
        return f"attempt to {action} {variable} (a nil value)"
    return f"attempt to {action} a nil value ({variable})"


def test_lua_values_in_python(work, host):
    _, lines = run_main(work, host, """
        for expression in ["nil", "true", "false", "42", "-7", "2^53 + 2",
                           "0.5", "0/0 ~= 0/0", "1/0", "-1/0", "'text'",
                           "'a\\\\0b\\\\255\\\\226\\\\130\\\\172'", "''"]:
            show(expression, repr(keshel.eval(expression)))
        show(type(keshel.eval("0/0")).__name__, keshel.eval("0/0") != keshel.eval("0/0"))
        for expression in ["{}", "print", "coroutine.create(function() end)", "io.stdout"]:
            show(expression, type(keshel.eval(expression)).__name__)
    """)
    assert lines == [
        "nil None", "true True", "false False", "42 42", "-7 -7", "2^53 + 2 9007199254740994.0",
        "0.5 0.5", "0/0 ~= 0/0 True", "1/0 inf", "-1/0 -inf", "'text' 'text'",
        "'a\\0b\\255\\226\\130\\172' 'a\\x00b\\udcff€'", "'' ''",
        "float True",
        "{} Table", "print Function", "coroutine.create(function() end) Object", "io.stdout Object"]


def test_python_values_in_lua(work, host):
    # Lua describes what it got: its type and a faithful text of it
    _, lines = run_main(work, host, """
        describe = keshel.eval('''function(v)
            if type(v) == "string" then return "string " .. table.concat({v:byte(1, -1)}, " ") end
            if type(v) == "number" then return "number " .. string.format("%.17g", v) end
            if type(v) == "table" then
                local keys = {}
                for k, x in pairs(v) do keys[#keys + 1] = tostring(k) .. "=" .. tostring(x) end
                table.sort(keys)
                return "table " .. table.concat(keys, " ")
            end
            return type(v) .. " " .. (type(v) == "boolean" and tostring(v) or "")
        end''')
        for value in [None, True, 0, 1.5, -0.0, float("inf"),
                      "text", "a\\0b", "a\\udcffb", b"\\xff\\x00", [1, "two"], (3,), {"k": 1},
                      {}, len, object()]:
            show(repr(value)[:12], describe(value))
    """)
    assert lines[:14] == [
        "None nil ", "True boolean true", "0 number 0", "1.5 number 1.5", "-0.0 number -0",
        "inf number inf",
        "'text' string 116 101 120 116", "'a\\x00b' string 97 0 98",
        "'a\\udcffb' string 97 255 98", "b'\\xff\\x00' string 255 0",
        "[1, 'two'] table 1=1 2=two", "(3,) table 1=3", "{'k': 1} table k=1", "{} table "]
    assert lines[14:] == ["<built-in fu function ", "<object obje userdata "]


# Numbers at the edges of 2^53 and of 64 bits: up to 5.2 every Lua number is
# a double, and an int goes to Lua only where a double holds it exactly;
# from 5.3 Lua's integers are ints and its floats floats, both ways. Each
# row: the value, what it is before 5.3, what it is from 5.3.
FROM_LUA = [
    ("2^53", "9007199254740992", "9007199254740992.0"),
    ("-2^53", "-9007199254740992", "-9007199254740992.0"),
    ("9007199254740992", "9007199254740992", "9007199254740992"),
    ("9007199254740993", "9007199254740992", "9007199254740993"),
    ("2^53 + 2", "9007199254740994.0", "9007199254740994.0"),
    ("9223372036854775807", "9.223372036854776e+18", "9223372036854775807"),
    ("-9223372036854775807 - 1", "-9.223372036854776e+18", "-9223372036854775808"),
    ("9223372036854775807 + 1", "9.223372036854776e+18", "-9223372036854775808"),
    ("2^63", "9.223372036854776e+18", "9.223372036854776e+18"),
    ("3.0", "3", "3.0"),
    ("-0", "-0.0", "0"),
    ("-0.0", "-0.0", "-0.0"),
]
TO_LUA = [
    (0, "number 0", "integer 0"),
    (2**53, "number 9007199254740992", "integer 9007199254740992"),
    (-2**53, "number -9007199254740992", "integer -9007199254740992"),
    (2**53 + 1, "OverflowError 9007199254740993 cannot be held exactly by a Lua number",
     "integer 9007199254740993"),
    (-(2**53 + 1), "OverflowError -9007199254740993 cannot be held exactly by a Lua number",
     "integer -9007199254740993"),
    (2**63 - 2**11, "number 9223372036854773760", "integer 9223372036854773760"),
    (2**63 - 1, "OverflowError 9223372036854775807 cannot be held exactly by a Lua number",
     "integer 9223372036854775807"),
    (-2**63, "number -9223372036854775808", "integer -9223372036854775808"),
    (2**63, "number 9223372036854775808",
     "OverflowError int too large to be a Lua integer (64 bits)"),
    (-2**63 - 1, "OverflowError int too large to be held exactly by a Lua number",
     "OverflowError int too large to be a Lua integer (64 bits)"),
    (2**70, "number 1180591620717411303424",
     "OverflowError int too large to be a Lua integer (64 bits)"),
    (2**64 + 1, "OverflowError int too large to be held exactly by a Lua number",
     "OverflowError int too large to be a Lua integer (64 bits)"),
    (10**400, "OverflowError int too large to be held exactly by a Lua number",
     "OverflowError int too large to be a Lua integer (64 bits)"),
    (3.0, "number 3", "float 3"),
    (2.0**53, "number 9007199254740992", "float 9007199254740992"),
    (2.0**63, "number 9223372036854775808", "float 9223372036854775808"),
    (-0.0, "number -0", "float -0"),
]


def test_numbers_at_the_edges(work, host):
    integers = LUA_OF[host] >= "5.3"
    _, lines = run_main(work, host, f"""
        for expression in {[row[0] for row in FROM_LUA]!r}:
            show(repr(keshel.eval(expression)))
        describe = keshel.eval('''function(v)
            local kind = math.type and math.type(v) or type(v)
            return kind .. " " .. (kind == "integer" and string.format("%d", v)
                                   or string.format("%.0f", v))
        end''')
        for value in {[row[0] for row in TO_LUA]!r}:
            try:
                show(describe(value))
            except OverflowError as error:
                show("OverflowError", error)
        # the kind is kept both ways: Lua's through Python, Python's through Lua
        echo = keshel.eval("function(f, ...) return f(...) end")
        kinds = keshel.eval("function(...) local t = {{}} for i = 1, select('#', ...) do "
                            "local v = select(i, ...) t[i] = math.type and math.type(v) or type(v) "
                            "end return table.concat(t, ' ') end")
        through_lua = echo(lambda *values: values, 3, 3.0, 2**53, 2.0**53)
        through_python = keshel.eval("(...)(function(...) return ... end, 3, 3.0, 2^53, 2^53 // 1)",
                                     lambda f, *values: f(*values)) if {integers} else ()
        show(kinds(*through_lua), [type(v).__name__ for v in through_lua], kinds(*through_python))
    """)
    assert lines[:len(FROM_LUA)] == [row[2 if integers else 1] for row in FROM_LUA]
    assert lines[len(FROM_LUA):-1] == [row[2 if integers else 1] for row in TO_LUA]
    assert lines[-1] == ("integer float integer float ['int', 'float', 'int', 'float'] "
                         "integer float float float" if integers
                         else "number number number number ['int', 'int', 'int', 'int'] ")


def test_values_come_back_as_themselves(work, host):
    _, lines = run_main(work, host, """
        same = keshel.eval("function(a, b) return rawequal(a, b) end")
        back = keshel.eval("function(...) return ... end")
        for expression in ["{}", "print", "coroutine.create(function() end)", "io.stdout"]:
            value = keshel.eval(expression)
            show(expression, same(value, keshel.eval(expression)), back(value) == value)
        thing, function = object(), lambda: 1
        show("object", back(thing) is thing, "callable", back(function) is function)
        show("nested", keshel.eval("...", [[thing]])[1][1] is thing)
        cycle = []
        cycle.append(cycle)
        shared = [1]
        show("cycle", keshel.eval("(...)[1] == ...", cycle),
             "shared", keshel.eval("(...)[1] == (...)[2]", [shared, shared]))
        show("views", keshel.eval("{}") == keshel.eval("{}"), len({keshel.globals(), keshel.globals()}))
    """)
    assert lines == [
        "{} False True", "print True True", "coroutine.create(function() end) False True",
        "io.stdout True True", "object True callable True", "nested True",
        "cycle True shared True", "views False 1"]


def test_entry_points(work, host):
    _, lines = run_main(work, host, """
        g = keshel.globals()
        g["fromPython"] = 5
        show(keshel.eval("fromPython + ...", 1), g["answer"], keshel.call("add", 2, 3))
        show(keshel.execute("local a, b = ... return b, a", 1, 2), keshel.execute("x = 1"))
        show(keshel.eval("select('#', ...)", None, None), keshel.eval("nil"), keshel.eval("1, 2, 3"))
        t = keshel.table(10, 20, name="units", more=[1])
        show(len(t), t[1], t["name"], t["more"][1], keshel.eval("#(...)", t))
        show(keshel.execute(b"return 'bytes source'"))
    """, script="""
        answer = 42
        function add(a, b) return a + b end
        Vantor.userMain()
    """)
    assert lines == [
        "6 42 5", "(2, 1) None", "2 None (1, 2, 3)", "2 10 units 1 2", "bytes source"]


def test_table_views(work, host):
    _, lines = run_main(work, host, """
        t = keshel.eval("{10, 20, 30, x = 'y'}")
        show(len(t), t[2], t["x"], t["missing"], 2 in t, "z" in t, bool(keshel.table()))
        t["z"] = {"inner": True}
        t[4] = 40
        del t["x"]
        show(sorted(map(str, t)), sorted(map(str, t.keys())), sorted(map(str, t.values()))[:4])
        show(sorted((str(k), v) for k, v in t.items() if k != "z"))
        show(keshel.eval("(...).z.inner", t), len(t))
        # the table's metatable is honoured, raw access goes around it
        p = keshel.execute('''
            local log = {}
            local t = setmetatable({}, {__index = function(t, k) return "default " .. k end,
                                         __newindex = function(t, k, v) log[#log + 1] = k; rawset(t, k, v * 2) end})
            return t, log''')
        proxy, log = p
        show(proxy["a"], proxy.rawget("a"), proxy[1])
        proxy["b"] = 2
        proxy.rawset("c", 3)
        show(proxy["b"], proxy["c"], list(log.values()))
        # a table changed in a way that next() refuses is a clear error
        grow = keshel.table(1)
        try:
            for key in grow:
                grow[key] = None
                for i in range(50):
                    grow["new%d" % i] = i
        except LuaError as error:
            show("LuaError", error)
    """)
    assert lines[:6] == [
        "3 20 y None True False True",
        "['1', '2', '3', '4', 'z'] ['1', '2', '3', '4', 'z'] ['10', '20', '30', '40']",
        "[('1', 10), ('2', 20), ('3', 30), ('4', 40)]",
        "True 4",
        "default a None default 1",
        "4 3 ['b']"]
    assert lines[6:] in ([], ["LuaError invalid key to 'next'"])


def test_views_as_a_lupa_user_expects_them(work, host):
    # A slice is a TypeError, not a key; a missing attribute says that a
    # field is an item; str() is Lua's tostring, __tostring honoured, while
    # repr stays the view's own.
    _, lines = run_main(work, host, """
        t = keshel.eval("{1, 2, 3, speed = 4}")
        for work in [lambda: t[1:2], lambda: t.__setitem__(slice(1, 2), 5),
                     lambda: t.__delitem__(slice(None)), lambda: t.rawget(slice(1))]:
            try:
                show("no", work())
            except TypeError as error:
                show("TypeError", error)
        try:
            t.speed
        except AttributeError as error:
            show("AttributeError", error)
        show(hasattr(t, "speed"), getattr(t, "speed", "default"), hasattr(t, "__array__"), len(t))
        shown = keshel.execute('''
            return setmetatable({}, {__tostring = function() return "a conf" end}),
                   setmetatable({}, {__tostring = function() error("no text", 0) end}),
                   {}, print''')
        conf, raising, plain, function = shown
        show(str(conf), repr(conf).startswith("<Lua table 0x"), "%s" % plain == keshel.eval("tostring(...)", plain))
        show(str(function) == keshel.eval("tostring(print)"), str(function).startswith("function: "))
        try:
            str(raising)
        except LuaError as error:
            show("LuaError", error)
    """)
    assert lines == ["TypeError Lua tables take no slices"] * 4 + [
        "AttributeError 'keshel.Table' object has no attribute 'speed': "
        "a Lua table's fields are items: t['speed']",
        "False default False 3", "a conf True True", "True True", "LuaError no text"]


def test_whole_copies(work, host):
    _, lines = run_main(work, host, """
        copy = keshel.copy
        show(copy(keshel.eval("{}")), copy(keshel.eval("{1, 2, 3}")), copy(keshel.eval("{1, nil, 3}")))
        show(copy(keshel.eval("{[2] = 'b', [1] = 'a'}")), sorted(copy(keshel.eval("{x = 1, y = 2}")).items()))
        flat = copy(keshel.eval("{{1}, k = {2}}"))
        show(type(flat[1]).__name__, type(flat["k"]).__name__)
        deep = copy(keshel.execute('''
            local shared = {"shared"}
            local t = {a = shared, b = shared, list = {shared, {}}}
            t.self = t
            return t'''), recursive=True)
        show(sorted(deep), deep["a"] is deep["b"] is deep["list"][0], deep["self"] is deep,
             deep["list"][1])
        # a sequence part whose tables point back, then a key that makes it no sequence
        mixed = copy(keshel.execute(
            "local t = {{}, {}, x = 1} t[1].up = t t[2].up = t return t"), recursive=True)
        show(sorted(map(str, mixed)), mixed[1]["up"] is mixed is mixed[2]["up"])
        show(copy(keshel.execute("local t = {} for i = 40, 1, -1 do t[i] = i end return t")) ==
             list(range(1, 41)))
        keyed = copy(keshel.eval("{[{}] = 'table key'}"), recursive=True)
        show([type(k).__name__ for k in keyed], list(keyed.values()))
        try:
            copy(keshel.eval("{[1] = 'one', [true] = 'yes'}"))
        except ValueError as error:
            show("ValueError", str(error).split(":")[0])
        for bad in [[1], keshel.eval("print")]:
            try:
                copy(bad)
            except TypeError as error:
                show("TypeError", error)
    """)
    assert lines == [
        "[] [1, 2, 3] {1: 1, 3: 3}",
        "['a', 'b'] [('x', 1), ('y', 2)]",
        "Table Table",
        "['a', 'b', 'list', 'self'] True True []",
        "['1', '2', 'x'] True",
        "True",
        "['Table'] ['table key']",
        "ValueError the Lua table has two keys that are one key in Python",
        "TypeError copy() needs a Lua table, not list",
        "TypeError copy() needs a Lua table, not keshel.Function"]


def test_functions_both_ways(work, host):
    _, lines = run_main(work, host, """
        add = keshel.eval("function(a, b, c) return a + b + c end")
        show(add(1, 2, 3), add(0.5, 1, 1), keshel.eval("function() end")(),
             keshel.eval("function() return 1, nil, 'x', {} end")()[:3])
        call = keshel.eval("function(f, ...) return f(...) end")
        show(call(lambda *a: sum(a), 1, 2, 3), call(lambda: None), call(lambda: (1, "two")),
             call(lambda: ()), keshel.eval("select('#', (...)())", lambda: (1, 2, 3)))
        show(call(lambda t: t["x"] * 2, {"x": 21}), call(lambda: [1, 2])[1], call(len, "four"))
        sort = keshel.eval("function(t, f) table.sort(t, f) return t end")
        show(keshel.copy(sort([3, 1, 2], lambda a, b: a > b)))
        try:
            add(1, 2, 3, extra=4)
        except TypeError as error:
            show("TypeError", error)
    """)
    assert lines == [
        "6 2.5 None (1, None, 'x')",
        "6 None (1, 'two') None 3",
        "42 1 4",
        "[3, 2, 1]",
        "TypeError a Lua function takes no keyword arguments"]


def test_lua_errors_in_python(work, host):
    _, lines = run_main(work, host, """
        for source in ["error({code = 7})", "error('a\\\\0b\\\\255', 0)", "error(42, 0)", "error()",
                       "local x = nil; return x.field", "return 1 +"]:
            try:
                keshel.execute(source)
            except LuaError as error:
                value = keshel.copy(error.value) if isinstance(error.value, keshel.Table) else error.value
                show(repr(str(error)), repr(value), error.traceback.splitlines()[0] if error.traceback else None)
        try:
            keshel.call("outer")
        except LuaError as error:
            show(error, [line.strip() for line in error.traceback.splitlines()][1:3])
        show(isinstance(LuaError("x"), RuntimeError), LuaError("x").value, LuaError("x").traceback)
    """, script="function inner() error('deep down') end function outer() inner() end Vantor.userMain()")
    indexed = repr('[string "local x = nil; return x.field"]:1: ' + nil_used(host, "index", "local 'x'"))
    # 5.2 stopped quoting the end of the source
    unexpected = repr('[string "return 1 +"]:1: unexpected symbol near '
                      + ("'<eof>'" if LUA_OF[host] == "5.1" else "<eof>"))
    assert lines == [
        "'(error object is a table value)' {'code': 7} stack traceback:",
        "'a\\x00b\\udcff' 'a\\x00b\\udcff' stack traceback:",
        "'42' 42 stack traceback:",
        "'(error object is a nil value)' None stack traceback:",
        f"{indexed} {indexed} stack traceback:",
        f"{unexpected} {unexpected} stack traceback:",
        "host.lua:3: deep down [\"[C]: in function 'error'\", \"host.lua:3: in function 'inner'\"]",
        "True None None"]


def test_python_errors_through_lua(work, host):
    # A Python exception raised under Lua is a Lua error that prints as its
    # traceback, and arrives back in Python as the very same object.
    _, lines = run_main(work, host, """
        class Refused(Exception):
            pass
        refusal = Refused("no entry")
        def refuse(*args):
            raise refusal
        caught = keshel.eval("function(f) local ok, e = pcall(f) return ok, tostring(e) end")
        ok, text = caught(refuse)
        show(ok, text.splitlines()[0], text.splitlines()[-1])
        show("raise refusal" in text)
        try:
            keshel.eval("function(f) f() end")(refuse)
        except Refused as error:
            show("back", error is refusal)
        # through two levels of Lua and Python
        def middle():
            keshel.call("pass_through", refuse)
        try:
            keshel.call("pass_through", middle)
        except Refused as error:
            show("twice", error is refusal)
        # a LuaError raised in a callable goes back to Python as itself too
        def lua_fails():
            keshel.execute("error('inner')")
        try:
            keshel.call("pass_through", lua_fails)
        except LuaError as error:
            show("LuaError", error, error.traceback.splitlines()[0])
    """, script="""
        function pass_through(f) f() end
        Vantor.userMain()
        say("host runs")
    """)
    assert lines == [
        "False Traceback (most recent call last): Core.Main.<locals>.Refused: no entry",
        "True", "back True", "twice True",
        "LuaError [string \"error('inner')\"]:1: inner stack traceback:", "host runs"]


def test_lua_host_sees_a_python_error(work, host):
    # uncaught in Lua, a Python error is what the host's own pcall prints
    run, lines = run_main(work, host, """
        def fail():
            raise KeyError("unit 7")
        keshel.globals()["fail"] = fail
    """, script="""
        Vantor.userMain()
        local ok, e = pcall(fail)
        say(tostring(ok), type(e), (tostring(e):gsub("\\n.*\\n", " ... ")))
    """)
    assert lines == ["false userdata Traceback (most recent call last): ... KeyError: 'unit 7'"]


def test_names_and_keys_with_nul(work, host):
    _, lines = run_main(work, host, """
        show(keshel.call("a\\0b"), keshel.call("a"))
        t = keshel.table()
        t["x\\0y"] = 1
        show(keshel.eval("(...)['x\\\\0y'], (...)['x']", t), list(t.keys()))
        show(keshel.eval("'a\\\\0b'") == "a\\0b", keshel.execute("return 'chunk\\\\0'"))
    """, script="""
        _G["a\\0b"] = function() return "exact" end
        function a() return "cut short" end
        Vantor.userMain()
    """)
    assert lines == ["exact cut short", "(1, None) ['x\\x00y']", "True chunk\x00"]


def test_lifetime_of_views_and_callables(work, host):
    # A view keeps its Lua value alive; Lua keeps a Python callable alive
    # until it collects the function; the registry does not grow.
    _, lines = run_main(work, host, """
        import gc, weakref
        # references in use: the registry's free list holds numbers
        count = keshel.eval('''function()
            collectgarbage()
            local n = 0
            for _, v in pairs(debug.getregistry()) do n = n + (type(v) == "number" and 0 or 1) end
            return n
        end''')
        before = count()
        held = keshel.execute("local t = setmetatable({}, {__mode = 'v'}) t[1] = {'kept'} return t[1], t")
        view, weak = held
        del held
        count()
        show("kept", keshel.copy(weak, recursive=True), view[1])
        del view
        gc.collect()
        count()
        show("released", keshel.copy(weak))

        class Callback:
            def __call__(self):
                return "called"
        callback = Callback()
        alive = weakref.ref(callback)
        keshel.globals()["stored"] = callback
        del callback
        gc.collect()
        show("held by Lua", alive() is not None, keshel.call("stored"))
        keshel.globals()["stored"] = None
        count()
        gc.collect()
        show("collected by Lua", alive() is None)

        before = count()
        for i in range(2000):
            keshel.eval("{...}", {"n": i}, lambda: i)[1]
        gc.collect()
        show("registry", count() - before)
    """)
    assert lines == ["kept [['kept']] kept", "released []", "held by Lua True called",
                     "collected by Lua True", "registry 0"]


def test_one_lua_function_per_callable(work, host):
    # While Lua holds the function made for a callable, the callable is that
    # function whenever it crosses again: equal in Lua, a key that finds its
    # value. Once Lua drops it the callable is released as before, and when
    # it crosses again it is a new function that calls it.
    _, lines = run_main(work, host, """
        import gc, weakref
        same = keshel.eval("function(a, b) return rawequal(a, b) end")
        def callback(a):
            return a * 2
        alive = weakref.ref(callback)
        t = keshel.table()
        t[callback] = "found"
        t["f"] = callback
        show(same(callback, callback), t[callback], same(t["f"], callback), same(callback, lambda: 1))
        show(keshel.eval("(...)[select(2, ...)]", t, callback), keshel.eval("(...)(21)", callback))
        del t
        keshel.globals()["stored"] = callback
        keshel.globals()["stored"] = None
        del callback
        keshel.execute("collectgarbage() collectgarbage()")
        gc.collect()
        show("released", alive() is None)
        def again(a):
            return a + 1
        first = keshel.eval("function(f) kept = f return f(1) end")(again)
        keshel.execute("kept = nil collectgarbage() collectgarbage()")
        show("again", first, keshel.eval("(...)(2)", again), same(again, again))
    """)
    assert lines == ["True found True False", "found 42", "released True", "again 2 3 True"]


def test_a_callable_finalized_before_its_function(work, host):
    # Lua finalizes the box of a callable with the finalizer that calls it,
    # the box first (Lua 5.1 then keeps its function one collection longer):
    # new callables made afterwards, at the memory of the released one, are
    # each a function that calls them.
    _, lines = run_main(work, host, """
        keshel.execute("local callable "
                       "together = finalized(function() report('together', select(2, pcall(callable))) end) "
                       "callable = (...)() together = nil", lambda: lambda: "called")
        keshel.execute("collectgarbage()")
        results = [keshel.eval("(...)()", lambda i=i: i) for i in range(200)]
        show(results == list(range(200)))
        keshel.execute("collectgarbage() collectgarbage()")
    """, script=FINALIZED + """
        function report(a, b) io.write(a, " ", tostring(b), "\\n") io.stdout:flush() end
        Vantor.userMain()
    """)
    assert lines == ["together the Python callable was released: Lua collected it", "True"]


def test_python_threads(work, host):
    # Only the host's thread reaches Lua; a view released on another thread
    # is released safely.
    _, lines = run_main(work, host, """
        import threading
        t = keshel.table(1, 2)
        outcome = []
        def elsewhere():
            try:
                keshel.call("print", "from a thread")
            except LuaError as error:
                outcome.append(str(error))
            try:
                t[1]
            except LuaError as error:
                outcome.append(str(error))
        thread = threading.Thread(target=elsewhere)
        thread.start()
        thread.join()
        print(*outcome, sep="\\n", flush=True)
        views = [keshel.table(i) for i in range(100)]
        release = threading.Thread(target=views.clear)
        held = views
        del views
        release.start()
        release.join()
        del held
        show(keshel.eval("1 + 1"), len(t))
    """)
    assert lines == ["the host's Lua can be called only from the host's thread"] * 2 + ["2 2"]


def test_bound_in_a_coroutine(work, host):
    # The first call comes from a coroutine that then dies; calls into Lua
    # work on, and a yield across a call from Python is a clear error.
    _, lines = run_main(work, host, """
        show("main", keshel.eval("1 + 1"), keshel.call("tostring", 3))
        try:
            keshel.eval("coroutine.yield(1)")
        except LuaError as error:
            show("yield", "yield" in str(error))
        inside = keshel.eval("coroutine.wrap(function(f) coroutine.yield(f()) return 'done' end)")
        show("callback in a coroutine", inside(lambda: keshel.eval("'nested'")), inside())
    """, script="""
        local co = coroutine.create(function() Vantor.userMain() error("dies") end)
        say(tostring(coroutine.resume(co)), coroutine.status(co))
        Vantor.userMain()
        say("host runs")
    """)
    assert lines == ["main 2 3", "yield True", "callback in a coroutine nested done", "false dead",
                     "main 2 3", "yield True", "callback in a coroutine nested done", "host runs"]


def test_views_after_the_state_closed(work, host):
    # The module flushes sys.stdout at exit, after the host closed its Lua
    # state: a view used then raises a clear error.
    run = work.write("AI/Core.py", """
import sys, keshel

class Late:
    def write(self, text):
        return sys.__stdout__.write(text)
    def flush(self):
        try:
            self.table[1]
        except keshel.LuaError as error:
            sys.__stdout__.write("after close: %s\\n" % error)
        sys.__stdout__.flush()

def Load():
    late = Late()
    late.table = keshel.table(1)
    sys.stdout = late

def Main():
    print("main", late_value(), flush=False)

def late_value():
    return sys.stdout.table[1]
""")
    run = work.run(host, "Vantor.userMain()")
    assert run.stdout.decode() == "main 1\nafter close: the host's Lua state is closed\n"
    assert run.returncode == 0


def test_nested_error_printed_whatever_the_excepthook(work, host):
    # A nested Main's error is printed when control comes back to Python;
    # an excepthook that exits ends nothing.
    run = work.write("AI/Core.py", """
import sys, keshel

depth = 0

def hook(*args):
    print("hook", args[1], flush=True)
    sys.exit(9)

def Load():
    sys.excepthook = hook

def Main():
    global depth
    depth += 1
    try:
        if depth == 1:
            keshel.call("reenter")
            print("back in Main", flush=True)
        else:
            raise ValueError("nested")
    finally:
        depth -= 1
""")
    run = work.run(host, """
        function reenter() Vantor.userMain() end
        Vantor.userMain()
        say("host runs")
    """)
    assert run.stdout.decode().splitlines() == ["hook nested", "back in Main", "host runs"]
    assert errors(run.stderr) == ["Error in sys.excepthook:", "SystemExit: 9",
                                  "Original exception was:", "ValueError: nested"]
    assert run.returncode == 0


def test_bad_input_is_a_clear_error(work, host):
    # each bad input raises its own error, and the next call works
    _, lines = run_main(work, host, """
        deep_list = []
        for _ in range(100000):
            deep_list = [deep_list]
        cases = [
            lambda: keshel.eval("...", "\\ud800"),
            lambda: keshel.eval("...", {None: 1}),
            lambda: keshel.eval("...", {float("nan"): 1}),
            lambda: keshel.eval("...", deep_list),
            lambda: keshel.copy(keshel.execute(
                "local t = {} for i = 1, 100000 do t = {t} end return t"), recursive=True),
            lambda: keshel.call(42),
            lambda: keshel.call(),
            lambda: keshel.execute(None),
            lambda: keshel.eval("no_such_function()"),
            lambda: keshel.table()["x"]["y"],
        ]
        for case in cases:
            try:
                case()
                show("no error")
            except Exception as error:
                show(type(error).__name__, str(error))
            assert keshel.eval("1 + 1") == 2
    """)
    assert lines == [
        "UnicodeEncodeError 'utf-8' codec can't encode character '\\ud800' in position 0: "
        "surrogates not allowed",
        "LuaError table index is nil",
        "LuaError table index is NaN",
        "LuaError stack overflow (Python values nested too deep for Lua)",
        "LuaError stack overflow (tables nested too deep to copy)",
        "TypeError the name of a Lua function must be str or bytes, not int",
        "TypeError call() needs the name of a Lua function",
        "TypeError Lua source must be str or bytes, not NoneType",
        "LuaError [string \"return no_such_function()\"]:1: "
        + nil_used(host, "call", "global 'no_such_function'"),
        "TypeError 'NoneType' object is not subscriptable"]


# finalized(gc), a value with a finalizer, in Lua of every version: a
# table's __gc is run from 5.2, a userdata's from newproxy before.
FINALIZED = ("function finalized(gc) if newproxy then local proxy = newproxy(true) "
             "getmetatable(proxy).__gc = gc return proxy end "
             "return setmetatable({}, {__gc = gc}) end\n")


def test_lua_errors_from_finalizers(work, host):
    # A Lua finalizer that raises while the library allocates on the Lua
    # side: up to 5.3 the error comes to Python as a LuaError, never across
    # it; 5.4 makes it a warning, which goes where the host's warnings go
    # and leaves the call alone.
    run, lines = run_main(work, host, """
        seen = set()
        g = keshel.globals()
        def disarm():
            while True:
                try:
                    g["armed"] = False
                    return keshel.execute("collectgarbage() return collected")
                except LuaError:
                    pass
        for round in range(200):
            try:
                g["armed"] = True
                keshel.call("litter")
                for i in range(50):
                    keshel.table(i, [i], {"k": str(i)})
                    keshel.eval("...", "text %d" % i)
            except LuaError as error:
                seen.add(str(error))
        show(sorted(seen), disarm() > 0)
    """, script=FINALIZED + """
        collected, armed = 0, false
        function litter()
            for i = 1, 100 do
                finalized(function()
                    collected = collected + 1
                    if armed then error("finalizer fails") end
                end)
            end
        end
        if warn then warn("@on") end
        Vantor.userMain()
        say("host runs")
    """)
    failed = "host.lua:10: finalizer fails"
    if LUA_OF[host] == "5.4":
        assert lines == ["[] True", "host runs"]
        assert set(run.stderr.decode().splitlines()) == {f"Lua warning: error in __gc ({failed})"}
    elif LUA_OF[host] in ("5.2", "5.3"):
        assert lines == [f"['error in __gc metamethod ({failed})'] True", "host runs"]
    else:
        assert lines == [f"['{failed}'] True", "host runs"]


def test_the_library_s_types_refuse_instantiation(work, host):
    # Only the library makes views and iterators: every way Python has of
    # making one of its own is refused, and the host goes on.
    _, lines = run_main(work, host, """
        import copy, pickle
        t = keshel.table(1)
        base = type(t).__base__
        class Derived(base):
            pass
        cases = [keshel.Table, keshel.Function, keshel.Object, type(iter(t)), base, Derived,
                 lambda: object.__new__(keshel.Table), lambda: keshel.Table.__new__(keshel.Table),
                 lambda: copy.copy(t), lambda: pickle.loads(pickle.dumps(t))]
        for case in cases:
            try:
                show("made", repr(case())[:10])
            except TypeError:
                show("TypeError")
        show(base in (keshel.Table.__base__, keshel.Function.__base__, keshel.Object.__base__),
             [name for name in dir(keshel) if name[0].isupper()])
        show(keshel.eval("1 + 1"), t[1])
    """)
    assert lines == ["TypeError"] * 10 + ["True ['Function', 'LuaError', 'Object', 'Table']", "2 1"]


BOX_METAMETHODS = """
    Vantor.userMain()
    local meta = debug.getmetatable(thing)
    -- a userdata with no metatable where newproxy makes one (5.1), another file from 5.2
    local bare = newproxy and newproxy() or io.stderr
    local foreign = {{}, io.stdout, bare, 42, "text", print, coroutine.create(function() end)}
    for _, name in ipairs({"__gc", "__tostring"}) do
        say(name, select(2, pcall(meta[name])))
        for _, value in ipairs(foreign) do
            local ok, message = pcall(meta[name], value)
            say(name, tostring(ok), message)
        end
    end
    say(io.type(io.stdout), tostring(thing))
"""


def test_box_metamethods_check_what_they_are_given(work, host):
    # debug.getmetatable reaches a box's metamethods: given anything but a
    # box, each is a Lua error, and no Lua file is closed by one.
    _, lines = run_main(work, host, """
        class Thing:
            def __str__(self):
                return "a thing"
        keshel.globals()["thing"] = Thing()
    """, script=BOX_METAMETHODS)
    kinds = ["table", "userdata", "userdata", "number", "string", "function", "thread"]
    expected = []
    for name in ["__gc", "__tostring"]:
        expected.append(f"{name} bad argument #1 to '?' (a Python object expected, got no value)")
        expected += [f"{name} false bad argument #1 to '?' (a Python object expected, got {kind})"
                     for kind in kinds]
    assert lines == expected + ["file a thing"]


def test_tostring_of_an_exception_with_a_long_chain(work, host):
    # its first 100 links, as printing shows them, and the chain whole after
    _, lines = run_main(work, host, """
        error = None
        for i in range(100000):
            link = ValueError("link %d" % i)
            link.__context__ = error
            error = link
        text = keshel.call("tostring", error).splitlines()
        shown = [line for line in text if line.startswith("ValueError")]
        show(len(shown), shown[0], shown[-1], text[-1])
        links = 0
        while error is not None:
            links, error = links + 1, error.__context__
        show(links)
    """)
    assert lines == ["100 ValueError: link 99900 ValueError: link 99999 "
                     "(99900 more chained exceptions left out)", "100000"]


def test_tostring_of_an_object_that_cannot_be_shown(work, host):
    # Lua's tostring of a Python object whose __str__ fails raises that
    # error: in Lua a boxed exception, in Python the exception itself.
    _, lines = run_main(work, host, """
        class Mute:
            def __str__(self):
                raise ValueError("no text")
        class Wrong:
            def __str__(self):
                return 42
        show_error = keshel.eval('''function(value)
            local ok, error = pcall(tostring, value)
            return tostring(ok), type(error), (tostring(error):match("%w+Error: [^%c]*"))
        end''')
        for value in [Mute(), Wrong()]:
            show(*show_error(value))
            try:
                keshel.call("tostring", value)
            except Exception as error:
                show("in Python", type(error).__name__)
        show("host runs", keshel.call("tostring", "still"))
    """)
    assert lines == ["false userdata ValueError: no text", "in Python ValueError",
                     "false userdata TypeError: __str__ returned non-string (type int)",
                     "in Python TypeError", "host runs still"]


# A finalizer made before the module loaded, and so run after the module's
# own as the host closes its state.
EARLY_FINALIZER = FINALIZED + (
    'early = finalized(function() '
    'io.write("early ", tostring(select(2, pcall(hello, "early"))), "\\n") io.flush() end)')

CLOSING = FINALIZED + """
    Vantor.userMain()
    local late = finalized(function() say("late", select(2, pcall(hello, "late"))) end)
    keep_late = late
    do  -- a callable that Lua collects with the finalizer that calls it, finalized first
        local callable
        local together = finalized(function() say("together", select(2, pcall(callable))) end)
        callable = make_callable()
    end
    collectgarbage()
    say("host ends")
"""


@pytest.mark.parametrize("ending, status", [("", 0), ('error("the script fails")', 1)],
                         ids=["normal", "error"])
def test_finalizers_call_python_as_the_host_closes_its_state(work, host, ending, status):
    # Lua's finalizers run as the host closes its state, in any order, and
    # call Python callables: with Python running, each call works; what Lua
    # held of Python is released by the end, and the host ends as it would
    # have, with its own status.
    run = work.add("closing").run(host, CLOSING + ending, env={"LUA_INIT": EARLY_FINALIZER})
    assert run.stdout.decode().splitlines() == [
        "together the Python callable was released: Lua collected it", "host ends",
        "Python greets late", "late hello late", "Python greets early", "early hello early",
        "keepsake released"]
    assert run.returncode == status, run.stderr.decode()
    assert ("the script fails" in run.stderr.decode()) == (status == 1)


@pytest.mark.parametrize("mode", OWNER_MODES)
def test_finalizers_call_python_after_an_owner_shut_it_down(work, stock_host, mode):
    # The owner shut Python down before the host closed its state: the call
    # is a Lua error that says so.
    run = owned(work.add("closing"), stock_host, mode, CLOSING + "owner.finalize()")
    assert run.stdout.decode().splitlines() == [
        "together the Python callable was released: Lua collected it", "host ends",
        "late Python has been shut down"]
    assert run.stderr == b""
    assert run.returncode == 0


@pytest.mark.parametrize("mode", OWNER_MODES)
def test_where_python_ran_before(work, stock_host, mode):
    # Another library started Python (and gave its lock back, or kept it):
    # keshel is there all the same, and Lua calling a Python callable, Lua
    # showing or collecting a Python object, between the module's calls,
    # each take the interpreter's lock.
    work.write("AI/Core.py", """
import gc, weakref, keshel

class Thing:
    def __str__(self):
        return "a thing"

calls, ref = 0, None

def Load():
    print("load", keshel.binding()["interpreter_running"], flush=True)

def Main():
    global calls, ref
    calls += 1
    g = keshel.globals()
    if calls == 1:
        thing = Thing()
        ref = weakref.ref(thing)
        g["thing"], g["other"], g["callback"] = thing, Thing(), lambda a, b: a * b
        print("main", keshel.eval("type(thing), type(callback)"), flush=True)
    else:
        gc.collect()
        print("main: the thing was released", ref() is None, flush=True)
""")
    run = owned(work, stock_host, mode, """
        Vantor.userMain()
        say("callback", callback(6, 7), tostring(thing))
        local kept = other
        thing, other = nil, nil
        collectgarbage()
        say("owner", owner.run("result = 6 * 7"))
        Vantor.userMain()
        -- once the owner has shut Python down, what Lua still holds of it is inert
        owner.finalize()
        say("after", tostring(kept), select(2, pcall(callback, 1, 2)))
        kept, callback = nil, nil
        collectgarbage()
        say("host runs")
    """)
    assert run.stdout.decode().splitlines() == [
        "load True", "main ('userdata', 'function')", "callback 42 a thing", "owner 42",
        "main: the thing was released True",
        "after (a released Python object) Python has been shut down", "host runs"]
    assert run.stderr == b""
    assert run.returncode == 0


ROUND_TRIP = """
import math, sys, keshel
from hypothesis import given, settings, strategies as st

EXACT = 2 ** 53
INTEGERS = keshel.eval("math.type ~= nil")  # from 5.3: integers and floats, each its own
back = keshel.eval("function(...) return ... end")


def as_python(value, key=False):
    \"\"\"What a value becomes on its way through Lua and back, copied.\"\"\"
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, bytes):
        return value.decode("utf-8", "surrogateescape")
    if isinstance(value, (int, float)):
        integral = math.isfinite(value) and value == int(value)
        if INTEGERS:
            # Lua keeps a float key that is a whole number as the integer
            return int(value) if key and integral and -2**63 <= value < 2**63 else value
        if integral and abs(value) <= EXACT and not (value == 0 and math.copysign(1, value) < 0):
            return int(value)
        return float(value)
    items = ({as_python(k, True): as_python(v) for k, v in value.items()} if isinstance(value, dict)
             else {i + 1: as_python(v) for i, v in enumerate(value) if v is not None})
    items = {k: v for k, v in items.items() if v is not None}
    keys = sorted(k for k in items if type(k) is int)
    if len(keys) == len(items) and keys == list(range(1, len(keys) + 1)):
        return [items[k] for k in keys]
    return items


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


text = st.text(st.characters(blacklist_categories=["Cs"])) | st.binary().map(
    lambda b: b.decode("utf-8", "surrogateescape"))
integers = st.integers(-2**63, 2**63 - 1) if INTEGERS else st.integers(-EXACT, EXACT)
scalars = st.none() | st.booleans() | integers | st.floats() | text | st.binary()
keys = (st.booleans() | integers | text
        | st.floats(allow_nan=False, allow_infinity=False))
values = st.recursive(scalars, lambda inner: st.lists(inner, max_size=6)
                      | st.tuples(inner, inner) | st.dictionaries(keys, inner, max_size=6),
                      max_leaves=30)

checked = 0


@settings(max_examples=300, derandomize=True, database=None, deadline=None)
@given(values)
def round_trip(value):
    global checked
    result = back(value)
    copied = keshel.copy(result, recursive=True) if isinstance(result, keshel.Table) else result
    assert same(copied, as_python(value)), (value, copied, as_python(value))
    # and once more through Lua: what came back goes back as the same Lua value
    if isinstance(result, keshel.Table):
        assert keshel.eval("rawequal(...)", result, back(result))
    checked += 1


def Load():
    pass


def Main():
    round_trip()
    print("round trips", checked >= 300, flush=True)
"""


def test_random_values_make_the_round_trip(work, host):
    # Random nested Python values through Lua and back (with a fixed seed):
    # each comes back as the table of values says, bytes for bytes.
    work.write("AI/Core.py", ROUND_TRIP)
    run = work.run(host, "Vantor.userMain()", timeout=300)
    assert run.stdout.decode().splitlines() == ["round trips True"], run.stderr.decode()
    assert run.returncode == 0
