"""The host library's quick crossings give what its protected ones give and
what Lua code gets for the same work: reads and writes under metatables,
new keys, views, copies and moves given back; from another Python thread,
under a memory error and while a finalizer fails. Each case is a fresh
host process whose Main compares, with keshel.eval, the view's answer with
Lua's own and prints both."""

import textwrap

import pytest

from conftest import LUA_OF, host_build
from test_bridge import FINALIZED, run_main


def allocator(host):
    """The environment in which host finds tests/allocator.so of its build."""
    return {"LUA_CPATH": f"{host_build(host) / 'tests'}/?.so;;"}

# Tables of each kind, made anew by make(kind): metatables whose
# metamethods must run, and whose fields must be read and written raw.
KINDS = """
kinds = {
  plain = function()
    return {x = 1, s = "text", b = false, [1] = "one", [2.5] = "half", ["\\0k"] = "nul",
            ["\\195\\169"] = "e", inner = {1}, f = print}
  end,
  indexed = function()
    return setmetatable({x = 1}, {__index = function(t, k) return "index " .. tostring(k) end})
  end,
  inherited = function() return setmetatable({x = 1}, {__index = {y = "inherited"}}) end,
  guarded = function()
    return setmetatable({x = 1}, {__newindex = function(t, k, v) rawset(t, k, "guarded " .. (type(v) == "table" and "table" or tostring(v))) end})
  end,
  raising = function()
    return setmetatable({x = 1}, {__index = function(t, k) error("no field " .. tostring(k), 0) end,
                                  __newindex = function(t, k) error("read-only " .. tostring(k), 0) end})
  end,
}
function make(kind) return kinds[kind]() end
"""

# Main's helpers: outcome(work) is what work gives, a value's repr (a
# view's shows its Lua value's address) or its error; contents(t) is a
# table's raw contents.
HELPERS = """
def outcome(work):
    try:
        return repr(work())
    except Exception as error:
        return "%s: %s" % (type(error).__name__, error)

def contents(table):
    def shown(value):
        return type(value).__name__ if isinstance(value, keshel.Table) else value
    return repr(sorted(((shown(k), shown(v)) for k, v in table.items()), key=repr))

def compare(name, fast, lua):
    show(name, "|", fast, "|", lua)
"""

READS = HELPERS + """
lua_read = lambda t, k: keshel.eval("(...)[select(2, ...)]", t, k)
lua_raw = lambda t, k: keshel.eval("rawget(...)", t, k)
x = "".join(["x"])  # equal to "x", another object
for kind in ["plain", "indexed", "inherited", "guarded", "raising"]:
    t = keshel.call("make", kind)
    keys = [("", k) for k in ["x", "y", "s", "b", 1, 1.0, 2.5, True, "\\0k", "\\u00e9", "inner", "f"]]
    for label, key in keys + [(" another str", x), (" again", "x")]:
        case = "%s[%r]%s" % (kind, key, label)
        compare(case, outcome(lambda: t[key]), outcome(lambda: lua_read(t, key)))
        compare(case + " raw", outcome(lambda: t.rawget(key)), outcome(lambda: lua_raw(t, key)))
        compare(case + " in", outcome(lambda: key in t), outcome(lambda: lua_read(t, key) is not None))
"""

WRITES = HELPERS + """
lua_write = lambda t, k, v: keshel.execute("local t, k, v = ... t[k] = v", t, k, v)
def fast_write(t, k, v):
    t[k] = v
for kind in ["plain", "indexed", "inherited", "guarded", "raising"]:
    for key in ["x", "fresh", 1, 2.5, True]:
        for value in [7, 0.5, -0.0, None, True, "str", [1], 2**60, 2**53 + 1]:
            mine, theirs = keshel.call("make", kind), keshel.call("make", kind)
            case = "%s[%r] = %r" % (kind, key, value)
            compare(case, outcome(lambda: fast_write(mine, key, value)),
                    outcome(lambda: lua_write(theirs, key, value)))
            compare(case + ", then", contents(mine), contents(theirs))
            # and once more: the key is known now, the value is replaced
            compare(case + ", again", outcome(lambda: fast_write(mine, key, 8)),
                    outcome(lambda: lua_write(theirs, key, 8)))
            compare(case + ", again, then", contents(mine), contents(theirs))
"""


def compared(lines):
    """The lines of compare(), as {case: (fast, lua)}."""
    found = {}
    for line in lines:
        case, fast, lua = line.split(" | ")
        found[case] = (fast, lua)
    return found


def assert_same(found):
    differing = {case: pair for case, pair in found.items() if pair[0] != pair[1]}
    assert differing == {}


@pytest.mark.parametrize("body, cases", [(READS, 5 * 14 * 3), (WRITES, 5 * 5 * 9 * 4)],
                         ids=["reads", "writes"])
def test_views_read_and_write_as_lua_does(work, host, body, cases):
    # Every kind of table, key and value: the view's answer and Lua's, each
    # of its errors included, and a table's contents after a write.
    _, lines = run_main(work, host, body, script=KINDS + "Vantor.userMain()")
    found = compared(lines)
    assert len(found) == cases
    assert_same(found)
    if body is READS:
        assert found["indexed['y']"][0] == "'index y'"
        assert found["raising['y']"][0] == "LuaError: no field y"
        assert found["plain['inner']"][0].startswith("<Lua table 0x")
    else:
        assert found["guarded['fresh'] = 7, then"][0] == "[('fresh', 'guarded 7'), ('x', 1)]"
        assert found["raising['fresh'] = 7"][0] == "LuaError: read-only fresh"
        # from 5.3 a Lua integer holds it
        written = found["plain['x'] = 9007199254740993"][0]
        assert written.startswith("OverflowError") if LUA_OF[host] < "5.3" else written == "None"


# Globals for keshel.call: what each kind of function gives back or raises,
# and globals that are no function.
CALLED = """
function add3(a, b, c) return a + b + c end
function echo(...) return ... end
function nothing() end
shared = {}
function give() return shared, "text", nil, 0.5 end
function raises(message) error(message) end
function apply(f, ...) return f(...) end
number = 5
callable = setmetatable({}, {__call = function(self, a) return "called with " .. tostring(a) end})
"""

CALLS = HELPERS + """
class Failure(Exception):
    pass
raised = []
def failing(*args):
    raised.append(Failure(*args))
    raise raised[-1]
def shown(work):
    try:
        result = work()
    except Failure as error:
        return "Failure %s, the same object %s" % (error, error is raised[-1])
    except Exception as error:
        return "%s: %s" % (type(error).__name__, error)
    values = result if isinstance(result, tuple) else (result,)
    return repr([keshel.copy(v) if isinstance(v, keshel.Table) else v for v in values])
cases = [("add3", (1, 2, 3)), ("add3", (1, 2)), ("echo", ()), ("echo", (None, True, 2.5, "new text")),
         ("echo", ([1, 2], {"a": 1})), ("echo", tuple(range(7))), ("echo", (2**60,)), ("echo", (2**53 + 1,)),
         ("nothing", ()), ("give", ()), ("raises", ("boom",)), ("raises", ({"code": 7},)),
         ("apply", (failing, "failed")), ("apply", (keshel.eval("function(a) return a * 2 end"), 21)),
         ("missing", (1,)), ("number", ()), ("callable", (4,))]
def run_cases(label):
    for i, (name, args) in enumerate(cases):
        for way, key in [("the first time", name), ("again", name), ("bytes", name.encode())]:
            compare("%s %d %s %s" % (label, i, name, way), shown(lambda: keshel.call(key, *args)),
                    shown(lambda: keshel.call(name.encode(), *args)))
run_cases("plain")
keshel.execute("setmetatable(_G, {__index = function(t, k) return function(...) return 'index ' .. k, ... end end})")
cases.append(("ghost", (1, 2)))
run_cases("metatable")
keshel.execute("setmetatable(_G, nil) _G.add3 = function() return 'replaced' end")
run_cases("replaced")
"""


def test_call_by_name_as_the_protected_path(work, host):
    # keshel.call by a str name (quick once the name's Lua string is kept)
    # gives what the protected path by the same name in bytes gives: every
    # result, every error, the same exception object back, under a global
    # table with a metatable and once a global is replaced.
    _, lines = run_main(work, host, CALLS, script=CALLED + "Vantor.userMain()")
    found = compared(lines)
    assert len(found) == (17 + 18 + 18) * 3
    assert_same(found)
    assert found["plain 0 add3 again"][0] == "[6]"
    assert found["plain 4 echo again"][0] == "[[1, 2], {'a': 1}]"
    assert found["plain 9 give again"][0] == "[[], 'text', None, 0.5]"
    assert found["plain 12 apply again"][0] == "Failure failed, the same object True"
    assert found["plain 14 missing again"][0] == "LuaError: attempt to call a nil value"
    assert found["plain 16 callable again"][0] == "['called with 4']"
    assert found["metatable 17 ghost again"][0] == "['index ghost', 1, 2]"
    assert found["replaced 0 add3 again"][0] == "['replaced']"


def test_many_keys_and_views(work, host):
    # More keys and views than any cache holds: each read, write and view
    # still gives Lua's value, and once the views go the registry is as before.
    _, lines = run_main(work, host, HELPERS + textwrap.dedent("""
        count = keshel.eval('''function()
            collectgarbage()
            local n = 0
            for _, v in pairs(debug.getregistry()) do n = n + (type(v) == "number" and 0 or 1) end
            return n
        end''')
        t = keshel.table()
        for i in range(5000):
            t["key %d" % i] = i
        compare("sum", sum(t["key %d" % i] for i in range(5000)),
                keshel.execute("local t, s = ..., 0 for i = 0, 4999 do s = s + t['key ' .. i] end return s", t))
        compare("first", t["key 0"], keshel.eval("(...)['key 0']", t))
        units = keshel.eval("(function() local u = {} for i = 1, 3000 do u[i] = {id = i} end return u end)()")
        before = count()
        views = [units[i] for i in range(1, 3001)]
        compare("views", all(keshel.eval("rawequal((...)[select(2, ...)], select(3, ...))", units, i, v)
                             for i, v in enumerate(views, 1)), True)
        compare("fields", sum(v["id"] for v in views), 3000 * 3001 // 2)
        del views
        compare("registry", count(), before)
    """))
    assert_same(compared(lines))
    assert len(lines) == 5


def test_copies_and_moves_as_lua_sees_them(work, host):
    # Copies of records, of sequences and of tables that look like either,
    # against Lua's own walk over them; a list of moves given back, against
    # Lua's reading of it.
    _, lines = run_main(work, host, HELPERS + textwrap.dedent("""
        walk = keshel.eval('''function(t)
            local keys = {}
            for k, v in pairs(t) do
                keys[#keys + 1] = type(k) .. " " .. tostring(k) .. "=" .. type(v) .. " " .. tostring(v)
            end
            table.sort(keys)
            return table.concat(keys, ";")
        end''')
        def described(copied):
            items = copied.items() if isinstance(copied, dict) else enumerate(copied, 1)
            kinds = {int: "number", float: "number", str: "string", bool: "boolean"}
            def text(v):
                if isinstance(v, bool):
                    return "boolean " + str(v).lower()
                if isinstance(v, (int, float)):
                    return "number %s" % v
                return "%s %s" % (kinds.get(type(v), "table"), v if isinstance(v, str) else "")
            return ";".join(sorted("%s=%s" % (text(k), text(v)) for k, v in items))
        for source in ["{x = 1, y = 2, hp = 3, kind = 'scout'}", "{}", "{1, 2, 3}", "{1, 2, nil, 4}",
                       "{[2] = 'b', [3] = 'c'}", "{1, 2, x = 3}", "{[1] = 1, ['1'] = 2}",
                       "{[1.5] = 1, [2] = 2}", "{true, false, 'text', 0.25}"]:
            t = keshel.eval(source)
            compare(source, described(keshel.copy(t)), walk(t))
        units = keshel.eval('''(function()
            local shared, u = {"shared"}, {}
            for i = 1, 200 do u[i] = {x = i, y = -i, hp = i % 7, kind = i % 2 == 0 and "a" or "b", tag = shared} end
            return u
        end)()''')
        copied = keshel.copy(units, recursive=True)
        compare("recursive", [described({k: v for k, v in u.items() if k != "tag"}) for u in copied],
                [walk(keshel.eval("(function(u) local c = {} for k, v in pairs(u) do if k ~= 'tag' then c[k] = v end end return c end)(...)", u)) for u in units.values()])
        compare("shared", all(u["tag"] is copied[0]["tag"] for u in copied) and copied[0]["tag"] == ["shared"], True)
        flat = keshel.copy(units[1])
        compare("not recursive", flat["tag"] == units[1]["tag"] and isinstance(flat["tag"], keshel.Table), True)
        moves = [[i, i * 2] for i in range(200)]
        compare("moves", keshel.eval('''(function(m)
            local parts = {}
            for i, move in ipairs(m) do parts[i] = move[1] .. "," .. move[2] .. "," .. #move end
            return #m .. ":" .. table.concat(parts, ";")
        end)(...)''', moves), "200:" + ";".join("%d,%d,2" % (i, i * 2) for i in range(200)))
    """))
    found = compared(lines)
    assert len(found) == 13
    assert_same(found)


def test_a_copy_makes_one_str_per_lua_string(work, host):
    # A recursive copy of records makes one str for each Lua string it
    # meets, key or value, however many there are; a string too long to
    # keep, one with bytes that are no UTF-8, and a table met twice or
    # within itself still come out as Lua has them.
    _, lines = run_main(work, host, HELPERS + textwrap.dedent("""
        records = keshel.execute('''
            local fields, records, shared = {}, {}, {"shared"}
            for i = 1, 100 do fields[i] = "field" .. i end
            for r = 1, 300 do
                local record = {kind = r % 2 == 0 and "scout" or "tank", tag = shared,
                                long = string.rep("x", 100), odd = "\\\\255" .. r % 3, self = false}
                for i, name in ipairs(fields) do record[name] = r * i end
                record.self = record
                records[r] = record
            end
            return records''')
        copied = keshel.copy(records, recursive=True)
        first = {key: key for key in copied[0]}
        show("keys", all(key is first[key] for record in copied for key in record))
        kinds = {}
        show("values", all(kinds.setdefault(record["kind"], record["kind"]) is record["kind"] for record in copied))
        show("content", [sorted(record) == sorted(first) for record in copied].count(True),
             all(record["field7"] == (r + 1) * 7 for r, record in enumerate(copied)),
             {record["long"] for record in copied} == {"x" * 100},
             sorted({record["odd"] for record in copied}) == ["\\udcff0", "\\udcff1", "\\udcff2"])
        show("tables", all(record["tag"] is copied[0]["tag"] and record["self"] is record for record in copied))
    """))
    assert lines == ["keys True", "values True", "content 300 True True True", "tables True"]


def test_another_python_thread(work, host):
    # Quick or protected, a crossing from another thread is the same error.
    _, lines = run_main(work, host, HELPERS + textwrap.dedent("""
        import threading
        record = keshel.eval("{x = 1, t = {}}")
        f = keshel.eval("function(a) return a end")
        work = [lambda: record["x"], lambda: record["t"], lambda: record["fresh"],
                lambda: record.__setitem__("x", 2), lambda: record.__setitem__("fresh", 2),
                lambda: keshel.copy(record), lambda: f(1), lambda: len(record)]
        results = []
        thread = threading.Thread(target=lambda: results.extend(outcome(w) for w in work))
        thread.start()
        thread.join()
        for result in results:
            show(result)
        show(record["x"], record["fresh"])
    """))
    assert lines == ["LuaError: the host's Lua can be called only from the host's thread"] * 8 + ["1 None"]


MEMORY = HELPERS + """
allocator = keshel.eval("allocator")
fail, requests = allocator["fail"], allocator["count"]
record = keshel.eval("{x = 1, name = 'n', inner = {}}")
units = keshel.eval("{{id = 1}, {id = 2}, {id = 3}}")
keshel.execute("function echo(...) return ... end")
callback = lambda: 1
keshel.globals()["kept"] = callback  # its Lua function, made while memory lasts
quick = [("read", lambda: record["x"]), ("read string", lambda: record["name"]),
         ("write", lambda: record.__setitem__("x", 2)), ("view", lambda: units[2]),
         ("in", lambda: "x" in record), ("length", lambda: len(units)),
         ("call", lambda: keshel.call("echo", 2, None)), ("callback", lambda: keshel.call("echo", callback)())]
slow = [("new key", lambda: record.__setitem__("fresh", 1)),
        ("new string", lambda: record["never seen before"]),
        ("table", lambda: keshel.table(1, 2))]
for name, work in quick:
    work()
held = [units[1] for _ in range(10)]
del held
before = requests()
fail(0)  # from here on, every request for more memory fails
seen = [(name, outcome(work)) for name, work in quick]
asked = requests() - before
seen += [(name, outcome(work)) for name, work in slow]
fail(None)
for name, result in seen:
    show(name, "|", result)
show("quick crossings asked for memory", int(asked))
show("after", keshel.eval("(...).x", record), keshel.eval("rawget(..., 'fresh')", record),
     units[2] == keshel.eval("(...)[2]", units), record["fresh"])
"""


def test_a_memory_error(work, host):
    # The state's allocator fails every request: the quick crossings need
    # none and give their values; the others raise Lua's memory error, and
    # the host and the library work on once memory comes back.
    _, lines = run_main(work, host, MEMORY, env=allocator(host), script="""
        require "allocator"
        Vantor.userMain()
        say("host runs")
    """)
    assert lines == [
        "read | 2", "read string | 'n'", "write | None", "view | " + lines[3].split(" | ")[1],
        "in | True", "length | 3", "call | (2, None)", "callback | 1",
        "new key | LuaError: not enough memory", "new string | LuaError: not enough memory",
        "table | LuaError: not enough memory",
        "quick crossings asked for memory 0", "after 2 None True None", "host runs"]
    assert lines[3].startswith("view | <Lua table 0x")


def test_a_finalizer_failing_during_crossings(work, host):
    # Finalizers that raise whenever the collector runs them: a crossing
    # that allocates may raise their error, one that does not gives its
    # value; what each wrote is what Lua sees. The slow crossings use no
    # str keys, which could take the place of a quick one's in the keys'
    # cache (by the process's random str hashes) and so make it slow.
    _, lines = run_main(work, host, HELPERS + textwrap.dedent("""
        record = keshel.eval("{x = 1, name = 'n'}")
        units = keshel.eval("{{id = 1}, {id = 2}}")
        # from here on views have their registry slots, and these keys their Lua strings
        units[2]["id"], record["x"], record["name"]
        quick, slow = set(), set()
        for round in range(100):
            slow.add(outcome(lambda: keshel.execute("armed = true")))
            slow.add(outcome(lambda: keshel.call("litter")))
            for i in range(20):
                quick.add(outcome(lambda: (record["x"], record["name"], len(units), "x" in record)))
                quick.add(outcome(lambda: units[2]["id"]))
                quick.add(outcome(lambda: record.__setitem__("x", round)))
                slow.add(outcome(lambda: record.__setitem__(1000 + i, i)))
                slow.add(outcome(lambda: keshel.table(i, i + 1)[2]))
        while True:
            try:
                keshel.execute("armed = false")
                keshel.execute("collectgarbage()")
                break
            except LuaError:
                pass
        show(sorted(quick))
        show(sorted(result for result in slow if not result.isdigit() and result != "None"))
        compare("x", record["x"], keshel.eval("(...).x", record))
        compare("keys", sorted(k for k in keshel.copy(record) if not isinstance(k, str)),
                sorted(keshel.eval("(function(t) local k = {} for key in pairs(t) do "
                                   "if type(key) == 'number' then k[#k + 1] = key end end "
                                   "return k end)(...)", record).values()))
    """), script=FINALIZED + """
        collected, armed = 0, false
        function litter()
            for i = 1, 100 do
                finalized(function()
                    collected = collected + 1
                    if armed then error("finalizer fails") end
                end)
            end
        end
        Vantor.userMain()
        say("host runs")
    """)
    quick, slow = eval(lines[0]), eval(lines[1])
    assert quick and all(result in ("None", "2") or result.startswith("(") for result in quick), quick
    # a finalizer's error is a LuaError up to 5.3 (5.2 and 5.3 wrap its
    # message), a warning in 5.4
    if LUA_OF[host] == "5.4":
        assert slow == [], slow
    else:
        assert slow and all(result.split("finalizer fails")[0].endswith("host.lua:10: ")
                            for result in slow), slow
    assert_same(compared(lines[2:4]))
    assert lines[4] == "host runs"
