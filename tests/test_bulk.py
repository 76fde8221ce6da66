"""Numbers in bulk: Lua memory through the buffer protocol (LuaJIT FFI
arrays and Lua strings) and typed arrays from tables and back. Each case is
a fresh host process whose Main prints what it finds."""

import pytest

from conftest import LUA_OF
from test_bridge import run_main

# An FFI array of each C number type, the same numbers in each.
FFI_TYPES = """
    local ffi = require "ffi"
    arrays = {}
    for _, name in ipairs{"double", "float", "int8_t", "uint8_t", "int16_t", "uint16_t",
                          "int32_t", "uint32_t", "int64_t", "uint64_t", "bool", "char",
                          "unsigned long", "long long"} do
      arrays[#arrays + 1] = {name, ffi.new(name .. "[3]", {1, 0, 1})}
    end
    Vantor.userMain()
"""


def test_ffi_arrays_of_each_number_type(work):
    _, lines = run_main(work, "luajit", """
        import numpy
        for pair in keshel.globals()["arrays"].values():
            name, array = pair[1], pair[2]
            view = memoryview(array)
            show(name, view.format, view.itemsize, view.shape, view.readonly, view.tolist(),
                 numpy.asarray(array).dtype)
    """, script=FFI_TYPES)
    assert lines == [
        "double d 8 (3,) False [1.0, 0.0, 1.0] float64",
        "float f 4 (3,) False [1.0, 0.0, 1.0] float32",
        "int8_t b 1 (3,) False [1, 0, 1] int8",
        "uint8_t B 1 (3,) False [1, 0, 1] uint8",
        "int16_t h 2 (3,) False [1, 0, 1] int16",
        "uint16_t H 2 (3,) False [1, 0, 1] uint16",
        "int32_t i 4 (3,) False [1, 0, 1] int32",
        "uint32_t I 4 (3,) False [1, 0, 1] uint32",
        "int64_t q 8 (3,) False [1, 0, 1] int64",
        "uint64_t Q 8 (3,) False [1, 0, 1] uint64",
        "bool ? 1 (3,) False [True, False, True] bool",
        "char b 1 (3,) False [1, 0, 1] int8",
        "unsigned long Q 8 (3,) False [1, 0, 1] uint64",
        "long long q 8 (3,) False [1, 0, 1] int64"]


def test_ffi_shapes_writes_and_read_only_views(work):
    # No copy: numpy shares the memory, and Lua sees a write at once. A
    # const cdata is read-only, as is a Lua string.
    _, lines = run_main(work, "luajit", """
        import numpy
        g = keshel.globals()
        for name in ["grid", "cube", "rows", "row", "empty", "constant", "ptr"]:
            view = memoryview(keshel.buffer(g[name], 4) if name == "ptr" else g[name])
            show(name, view.format, view.shape, view.strides, view.readonly, view.c_contiguous)
        grid = numpy.asarray(g["grid"])
        grid[1, 2] = 7.5
        show("grid", keshel.eval("grid[1][2]"), grid.base is not None, grid.flags.writeable)
        rows = numpy.frombuffer(g["rows"], dtype=numpy.int32).reshape(-1, 2)
        rows[2] += 40
        show("rows", keshel.eval("rows[2][0] + rows[2][1]"))
        keshel.buffer(g["ptr"], 4)[3] = 9
        show("ptr", keshel.eval("grid[1][0]"))
        constant = numpy.asarray(g["constant"])
        show("constant", constant.tolist(), constant.flags.writeable)
        for write in [lambda: memoryview(g["constant"]).__setitem__(0, 1),
                      lambda: memoryview(keshel.bytes(g, "text")).__setitem__(0, 1)]:
            try:
                write()
            except TypeError as error:
                show("TypeError", error)
        text = keshel.bytes(g, "text")
        show("text", text.format, text.readonly, bytes(text), type(g["text"]).__name__)
    """, script="""
        local ffi = require "ffi"
        grid = ffi.new("double[2][3]")
        cube = ffi.new("int16_t[2][3][4]")
        rows = ffi.new("int32_t[?][2]", 3)
        row = grid[1]
        empty = ffi.new("float[0]")
        constant = ffi.new("const uint8_t[3]", {1, 2, 3})
        ptr = ffi.cast("double *", grid)
        text = "bytes\\0\\255"
        Vantor.userMain()
    """)
    assert lines == [
        "grid d (2, 3) (24, 8) False True",
        "cube h (2, 3, 4) (24, 8, 2) False True",
        "rows i (3, 2) (8, 4) False True",
        "row d (3,) (8,) False True",
        "empty f (0,) (4,) False True",
        "constant B (3,) (1,) True True",
        "ptr d (4,) (8,) False True",
        "grid 7.5 True True",
        "rows 80",
        "ptr 9",
        "constant [1, 2, 3] False",
        "TypeError cannot modify read-only memory",
        "TypeError cannot modify read-only memory",
        "text B True b'bytes\\x00\\xff' str"]


def test_a_view_keeps_its_cdata_while_a_buffer_is_exported(work):
    # The cdata's finalizer says when Lua collects it: not while a view or
    # an export of it lives, once both are gone.
    _, lines = run_main(work, "luajit", """
        import gc, numpy
        collect = keshel.eval("function() collectgarbage() collectgarbage() return collected end")
        view = keshel.eval("numbers")
        keshel.execute("numbers = nil")
        show("view only", collect(), memoryview(view).tolist())
        exported = numpy.asarray(view)
        del view
        gc.collect()
        show("export only", collect(), exported.sum())
        exported[0] = 5
        show("written", exported.tolist())
        del exported
        gc.collect()
        show("none", collect())
    """, script="""
        local ffi = require "ffi"
        numbers = ffi.gc(ffi.new("double[3]", {1, 2, 3}), function() collected = true end)
        Vantor.userMain()
    """)
    assert lines == ["view only None [1.0, 2.0, 3.0]", "export only None 6.0",
                     "written [5.0, 2.0, 3.0]", "none True"]


def test_cdata_without_a_buffer_is_refused(work):
    _, lines = run_main(work, "luajit", """
        g = keshel.globals()
        cases = [lambda: memoryview(g["struct"]), lambda: memoryview(g["pointers"]),
                 lambda: memoryview(g["scalar"]), lambda: memoryview(g["boxed"]),
                 lambda: memoryview(g["complex"]), lambda: memoryview(g["voidp"]),
                 lambda: memoryview(g["ptr"]), lambda: keshel.buffer(g["null"], 2),
                 lambda: keshel.buffer(g["array"], 2), lambda: keshel.buffer(g["ptr"], -1),
                 lambda: keshel.buffer(g, 1), lambda: memoryview(g["io"]["stdout"]),
                 lambda: memoryview(g), lambda: memoryview(g["print"]),
                 lambda: keshel.bytes(g, "array")]
        for case in cases:
            try:
                case()
                show("no error")
            except Exception as error:
                show(type(error).__name__, error)
        show("empty", keshel.buffer(g["null"], 0).tolist(), memoryview(g["array"]).tolist())
    """, script="""
        local ffi = require "ffi"
        struct = ffi.new("struct { double x, y; }[2]")
        pointers = ffi.new("double *[2]")
        scalar = ffi.new("double", 1)
        boxed = 1LL
        complex = ffi.new("complex[2]")
        voidp = ffi.cast("void *", 0)
        array = ffi.new("double[2]", {1, 2})
        ptr = ffi.cast("double *", array)
        null = ffi.cast("int *", nil)
        Vantor.userMain()
    """)
    only = "only LuaJIT FFI arrays of numbers have one"
    assert lines[0].startswith("TypeError a cdata of type 'struct ") and lines[0].endswith(only)
    assert lines[1:] == [
        f"TypeError a cdata of type 'double *[2]' has no buffer: {only}",
        f"TypeError a cdata of type 'double' has no buffer: {only}",
        f"TypeError a cdata of type 'int64_t' has no buffer: {only}",
        f"TypeError a cdata of type 'complex [2]' has no buffer: {only}",
        f"TypeError a cdata of type 'void *' has no buffer: {only}",
        "TypeError a pointer without a length has no buffer: keshel.buffer(pointer, length) gives it one",
        "ValueError a NULL pointer has no buffer: it points to no numbers",
        "TypeError an array given a length has no buffer: an array's length is its own; "
        "a length is for a pointer",
        "ValueError a buffer's length cannot be negative, as -1 is",
        "TypeError buffer() needs a view of a LuaJIT FFI cdata, not keshel.Table",
        f"TypeError a Lua userdata has no buffer: {only}",
        "TypeError a Lua table has no buffer: keshel.array reads its numbers into an array",
        f"TypeError a Lua function has no buffer: {only}",
        "TypeError bytes() reads a Lua string, and t['array'] is a cdata",
        "empty [] [1.0, 2.0]"]


@pytest.mark.parametrize("host", ["lua5.1", "native"])
def test_no_buffer_without_ffi(work, host):
    # Hosts without LuaJIT's FFI: a userdata has no buffer; strings and
    # arrays from tables work.
    _, lines = run_main(work, host, """
        g = keshel.globals()
        try:
            memoryview(g["io"]["stdout"])
        except TypeError as error:
            show("TypeError", error)
        show(bytes(keshel.bytes(g, "_VERSION")), keshel.array(keshel.eval("{1, 2}")).tolist())
    """)
    assert lines == ["TypeError a Lua userdata has no buffer: only LuaJIT FFI arrays of numbers have one",
                     "b'Lua 5.1' [1.0, 2.0]"]


def test_views_made_and_dropped_leave_the_registry_as_it_was(work):
    _, lines = run_main(work, "luajit", """
        import sys
        count = keshel.eval('''function()
            collectgarbage()
            local n = 0
            for _, v in pairs(debug.getregistry()) do n = n + (type(v) == "number" and 0 or 1) end
            return n
        end''')
        g = keshel.globals()
        memoryview(g["numbers"])  # each path once first: what it keeps for good
        keshel.bytes(g, "text")
        keshel.buffer(g["ptr"], 2)
        before = count()
        for i in range(10000):
            view = memoryview(g["numbers"])
            assert view[i % 4] == i % 4
            assert bytes(keshel.bytes(g, "text")) == b"text"
            assert keshel.buffer(g["ptr"], 2).tolist() == [0.0, 1.0]
            view.release()
        show("registry", count() - before)
        show("numpy imported", "numpy" in sys.modules)
    """, script="""
        local ffi = require "ffi"
        numbers = ffi.new("double[4]", {0, 1, 2, 3})
        ptr = ffi.cast("double *", numbers)
        text = "text"
        Vantor.userMain()
    """)
    assert lines == ["registry 0", "numpy imported False"]


def test_a_view_used_after_the_state_closed(work):
    # The module flushes sys.stdout after the host closed its Lua state:
    # a view whose buffer was learned before raises a clear error then.
    work.write("AI/Core.py", """
import sys, keshel

class Late:
    def write(self, text):
        return sys.__stdout__.write(text)
    def flush(self):
        try:
            memoryview(self.view)
        except keshel.LuaError as error:
            sys.__stdout__.write("after close: %s\\n" % error)
        sys.__stdout__.flush()

def Load():
    late = Late()
    late.view = keshel.execute("return require('ffi').new('double[2]', {1, 2})")
    sys.stdout = late

def Main():
    print("main", memoryview(sys.stdout.view).tolist(), flush=False)
""")
    run = work.run("luajit", "Vantor.userMain()")
    assert run.stdout.decode() == "main [1.0, 2.0]\nafter close: the host's Lua state is closed\n"
    assert run.returncode == 0


# --- arrays from tables and back --------------------------------------------


def test_arrays_from_tables(work, host):
    _, lines = run_main(work, host, """
        import sys
        numbers = keshel.eval("{1, 2.5, -3, 2^53}")
        units = keshel.eval("{{x = 1, y = 10}, {x = 2, y = 20}, {x = 3}}")
        for array in [keshel.array(numbers), keshel.array(numbers, type="float32"),
                      keshel.array(units, "x", type="int16"), keshel.array(units, "y", fill=-1),
                      keshel.array(units, "x", length=2, type="uint8"),
                      keshel.array(units, "x", length=4, fill=0, type="i"),
                      keshel.array(keshel.eval("{true, false, 2}"), type="bool"),
                      keshel.array(keshel.table()), keshel.array(keshel.eval("{{[2] = 5}}"), 2)]:
            show(array.format, array.shape, array.readonly, array.tolist())
        proxy = keshel.eval('''setmetatable({}, {__len = function() return 9 end,
            __index = function(_, i) return {x = i * i} end})''')
        show("metamethods", keshel.array(proxy, "x", length=3).tolist())
        # the largest whole number each Lua holds exactly, there and back
        big = keshel.eval("math.tointeger and math.tointeger(2^62) + 1 or 2^53")
        t = keshel.table(big)
        exact = keshel.array(t, type="int64")
        keshel.store(t, exact)
        show("int64 exactly", exact[0] == big, t[1] == big)
        show("numpy imported", "numpy" in sys.modules)
    """)
    assert lines == [
        "d (4,) False [1.0, 2.5, -3.0, 9007199254740992.0]",
        "f (4,) False [1.0, 2.5, -3.0, 9007199254740992.0]",
        "h (3,) False [1, 2, 3]",
        "d (3,) False [10.0, 20.0, -1.0]",
        "B (2,) False [1, 2]",
        "i (4,) False [1, 2, 3, 0]",
        "? (3,) False [True, False, True]",
        "d (0,) False []",
        "d (1,) False [5.0]",
        "metamethods [1.0, 4.0, 9.0]",
        "int64 exactly True True",
        "numpy imported False"]


def test_element_types_by_name(work):
    _, lines = run_main(work, "lua5.1", """
        import numpy
        t = keshel.eval("{1, 2}")
        for type_ in ["double", "float64", "d", "float", "float32", "int8_t", "uint8", "h",
                      "uint16_t", "int32", "I", "int64_t", "uint64", "l", "bool", "?",
                      numpy.float32, numpy.dtype("uint16"), numpy.bool_, bool]:
            show(keshel.array(t, type=type_).format)
        for type_ in ["int", float, "complex", 3]:
            try:
                keshel.array(t, type=type_)
            except TypeError as error:
                show("TypeError", str(error).split(":")[0])
    """)
    assert lines == ["d", "d", "d", "f", "f", "b", "B", "h", "H", "i", "I", "q", "Q", "q", "?", "?",
                     "f", "H", "?", "?",
                     "TypeError 'int' is not a C number type",
                     "TypeError <class 'float'> is not a C number type",
                     "TypeError 'complex' is not a C number type",
                     "TypeError 3 is not a C number type"]


def test_holes_and_wrong_types_in_tables(work, host):
    # Each error names the index; the next call works.
    _, lines = run_main(work, host, """
        cases = [
            lambda: keshel.array(keshel.eval("{1, nil, 3}"), length=3),
            lambda: keshel.array(keshel.eval("{1, '2', 3}")),
            lambda: keshel.array(keshel.eval("{1, {}, 3}"), fill=0),
            lambda: keshel.array(keshel.eval("{{x = 1}, {y = 2}}"), "x"),
            lambda: keshel.array(keshel.eval("{{x = 1}, {x = true}}"), "x"),
            lambda: keshel.array(keshel.eval("{{x = 1}, 7}"), "x", fill=0),
            lambda: keshel.array(keshel.eval("{{[1] = 'a'}}"), 1),
            lambda: keshel.array(keshel.eval("{{['a b'] = 'a'}}"), "a b"),
            lambda: keshel.array(keshel.eval("{1.5}"), type="int32"),
            lambda: keshel.array(keshel.eval("{0/0}"), type="int64"),
            lambda: keshel.array(keshel.eval("{256}"), type="uint8"),
            lambda: keshel.array(keshel.eval("{-1}"), type="uint32"),
            lambda: keshel.array(keshel.eval("{2^63}"), type="int64"),
            lambda: keshel.array(keshel.eval("{1e300}"), type="float32"),
            lambda: keshel.array(keshel.table(), fill=300, type="uint8"),
            lambda: keshel.array(keshel.table(), fill="x"),
            lambda: keshel.array(keshel.table(), length=-1),
            lambda: keshel.array([1, 2]),
            lambda: keshel.array(keshel.execute(
                "return setmetatable({}, {__index = function() error('no number', 0) end})"), length=1),
        ]
        for case in cases:
            try:
                show("no error", case().tolist())
            except Exception as error:
                show(type(error).__name__, str(error).split("\\n")[0])
            assert keshel.eval("1 + 1") == 2
        show("fill", keshel.array(keshel.eval("{{x = 1}, {}, {x = 'a'}, {x = 4}}"), "x", fill=0).tolist(),
             keshel.array(keshel.eval("{1, nil, 3}"), length=4, fill=float("nan")).tolist())
    """)
    assert lines == [
        "TypeError array(): t[2] is missing (nil), and no fill value was given",
        "TypeError array(): t[2] is a string, not a number",
        "no error [1.0, 0.0, 3.0]",
        "TypeError array(): t[2].x is missing (nil), and no fill value was given",
        "TypeError array(): t[2].x is a boolean, not a number",
        "TypeError array(): t[2] is a number, not a record",
        "TypeError array(): t[1][1] is a string, not a number",
        "TypeError array(): t[1]['a b'] is a string, not a number",
        "ValueError array(): t[1] is 1.5, not a whole number for int32",
        "ValueError array(): t[1] is nan, not a whole number for int64",
        "OverflowError array(): t[1] is 256, out of uint8's range",
        "OverflowError array(): t[1] is -1, out of uint32's range",
        "OverflowError array(): t[1] is 9.223372036854776e+18, out of int64's range",
        "OverflowError array(): t[1] is 1e+300, out of float32's range",
        "OverflowError array(): the fill value 300 is no uint8",
        "TypeError array(): the fill value must be a number, not str",
        "ValueError a length from 0 to 2^31 - 1, not -1",
        "TypeError array() reads a Lua table, not list",
        "LuaError no number",
        "fill [1.0, 0.0, 0.0, 4.0] [1.0, nan, 3.0, nan]"]


def test_records_in_one_pass(work, host):
    # A tuple of fields gives a row a record; errors name the record and the field.
    _, lines = run_main(work, host, """
        units = keshel.eval("{{x = 1, y = 10, hp = 5}, {x = 2, y = 20, hp = 6}, {x = 3, y = 30}}")
        for array in [keshel.array(units, ("x", "y"), type="int32"),
                      keshel.array(units, ("hp", "x"), fill=-1),
                      keshel.array(units, ("y",), type="uint8"),
                      keshel.array(units, ("x", "y"), length=2, type="int8"),
                      keshel.array(units, ("y", "x"), length=4, fill=0, type="int16"),
                      keshel.array(keshel.eval("{{[1] = 7, k = 8}}"), (1, "k"), type="float32"),
                      keshel.array(keshel.table(), ("x", "y"))]:
            show(array.format, array.shape, array.tolist())
        proxy = keshel.eval("setmetatable({}, {__index = function(_, i) return {x = i, y = -i} end})")
        show("metamethods", keshel.array(proxy, ("y", "x"), length=2).tolist())
        for case in [lambda: keshel.array(units, ("x", "hp")),
                     lambda: keshel.array(keshel.eval("{{x = 1}, 5}"), ("x", "y"), fill=0),
                     lambda: keshel.array(keshel.eval("{{x = 1, y = 1.5}}"), ("x", "y"), type="int8"),
                     lambda: keshel.array(keshel.eval("{{x = 1, y = 'a'}}"), ("x", "y")),
                     lambda: keshel.array(units, ())]:
            try:
                show("no error", case().tolist())
            except Exception as error:
                show(type(error).__name__, error)
    """)
    assert lines == [
        "i (3, 2) [[1, 10], [2, 20], [3, 30]]",
        "d (3, 2) [[5.0, 1.0], [6.0, 2.0], [-1.0, 3.0]]",
        "B (3, 1) [[10], [20], [30]]",
        "b (2, 2) [[1, 10], [2, 20]]",
        "h (4, 2) [[10, 1], [20, 2], [30, 3], [0, 0]]",
        "f (1, 2) [[7.0, 8.0]]",
        "d (0, 2) []",
        "metamethods [[-1.0, 1.0], [-2.0, 2.0]]",
        "TypeError array(): t[3].hp is missing (nil), and no fill value was given",
        "TypeError array(): t[2] is a number, not a record",
        "ValueError array(): t[1].y is 1.5, not a whole number for int8",
        "TypeError array(): t[1].y is a string, not a number",
        "ValueError array(): a tuple of fields names at least one"]


def test_arrays_into_a_given_buffer(work, host):
    # out= writes into the buffer given and returns it; a buffer that does
    # not fit is refused before anything is written.
    _, lines = run_main(work, host, """
        import array, numpy
        units = keshel.eval("{{x = 1, y = 10}, {x = 2, y = 20}, {x = 3, y = 30}}")
        observations = numpy.zeros((2, 3, 2), dtype=numpy.float32)
        row = observations[1]
        show("rows", keshel.array(units, ("x", "y"), out=row) is row, observations.tolist())
        xs = numpy.full(3, -1, dtype=numpy.int64)
        show("field", keshel.array(units, "x", out=xs, type="int64") is xs, xs.tolist())
        raw = bytearray(32)
        keshel.array(units, "y", out=memoryview(raw)[8:].cast("d"))
        show("slice", array.array("d", bytes(raw)).tolist())
        items = array.array("h", [0, 0])
        show("items", keshel.array(keshel.eval("{4, 5}"), out=items).tolist())
        short = numpy.zeros(4, dtype=numpy.uint8)
        keshel.array(units, "x", out=short, length=4, fill=9)
        show("length", short.tolist())
        targets = [(bytes(24), {}), (numpy.zeros(6)[::2], {}), (numpy.zeros(3, dtype=complex), {}),
                   (numpy.zeros(3, dtype=numpy.int64), {"type": "float64"}),
                   (numpy.zeros(3, dtype=numpy.int64), {"type": "int"}),
                   (numpy.zeros(4), {}), (numpy.zeros(3), {"length": 2}), (numpy.zeros((3, 1)), {}),
                   (numpy.zeros((3, 3)), {"field": ("x", "y")}), (numpy.zeros(3), {"field": ("x", "y")}),
                   (numpy.zeros(3), {"fill": "a"}), (5, {})]
        for target, options in targets:
            before = None if isinstance(target, int) else bytes(memoryview(target).tobytes())
            try:
                keshel.array(units, options.pop("field", "x"), out=target, **options)
                show("no error")
            except (TypeError, ValueError) as error:
                untouched = before is None or memoryview(target).tobytes() == before
                show(type(error).__name__, str(error).replace("array(): ", "").split(": name")[0], untouched)
    """)
    assert lines == [
        "rows True [[[0.0, 0.0], [0.0, 0.0], [0.0, 0.0]], [[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]]]",
        "field True [1, 2, 3]",
        "slice [0.0, 10.0, 20.0, 30.0]",
        "items [4, 5]",
        "length [1, 2, 3, 9]",
        "TypeError out is read-only True",
        "ValueError out must be C-contiguous True",
        "TypeError out's format 'Zd' holds no C number type True",
        "TypeError type 'float64' disagrees with out's format 'l' (int64) True",
        "TypeError 'int' is not a C number type True",
        "ValueError out holds 4 numbers, the table has 3 (length= reads as many as out holds, with fill= "
        "for the missing ones) True",
        "ValueError out holds 3 numbers, the table has 2 (length= reads as many as out holds, with fill= "
        "for the missing ones) True",
        "ValueError out must be one-dimensional, not of 2 dimensions True",
        "ValueError out must be of shape (records, 2) for 2 fields, not of 2 dimensions and another width True",
        "ValueError out must be of shape (records, 2) for 2 fields, not of 1 dimensions True",
        "TypeError the fill value must be a number, not str True",
        "TypeError a bytes-like object is required, not 'int' True"]


def test_arrays_back_into_tables(work, host):
    _, lines = run_main(work, host, """
        import array, numpy
        units = keshel.eval("{{x = 1, y = 10}, {x = 2, y = 20}, {x = 3, y = 30}}")
        keshel.store(units, numpy.array([0.5, 1.5, 2.5]), "x")
        keshel.store(units, array.array("i", [-1, -2, -3]), field="y")
        keshel.store(units, [True, False, True], "alive")
        show("records", keshel.copy(units[2]) == {"x": 1.5, "y": -2, "alive": False})
        xs = keshel.array(units, "x")
        keshel.store(units, xs, "x")
        keshel.store(units, numpy.arange(6)[::2], "id")
        show("ids", keshel.array(units, "id").tolist())
        sequence = keshel.table()
        keshel.store(sequence, numpy.array([1, 2, 2**53], dtype=numpy.uint64))
        keshel.store(sequence, [numpy.int64(4), numpy.float32(0.5), 6])
        show("sequence", keshel.copy(sequence))
        proxy, written = keshel.execute('''local written = {}
            return setmetatable({}, {__newindex = function(_, k, v) written[k] = v * 2 end}), written''')
        keshel.store(proxy, [1, 2])
        show("metamethods", keshel.copy(written))
        for case in [lambda: keshel.store(units, [1, 2], "x"),
                     lambda: keshel.store(sequence, [1, 2]),
                     lambda: keshel.store(units, [1, 2, 2**64 + 1], "x"),
                     lambda: keshel.store(units, numpy.array([1, 2, 2**64 - 1], dtype=numpy.uint64), "x"),
                     lambda: keshel.store(units, [1, "2", 3], "x"),
                     lambda: keshel.store(units, numpy.zeros((3, 1)), "x"),
                     lambda: keshel.store(units, numpy.zeros(3, dtype=complex), "x"),
                     lambda: keshel.store(keshel.eval("{{}, 5, {}}"), [1, 2, 3], "x"),
                     lambda: keshel.store(units, 5, "x")]:
            try:
                case()
                show("no error")
            except Exception as error:
                show(type(error).__name__, error)
        show("unchanged", keshel.array(units, "x").tolist(), keshel.copy(sequence))
    """)
    assert lines == [
        "records True",
        "ids [0.0, 2.0, 4.0]",
        "sequence [4, 0.5, 6]",
        "metamethods [2, 4]",
        "ValueError store(): 2 values for a table of length 3",
        "ValueError store(): 2 values for a table of length 3 (a sequence takes as many, "
        "or an empty table any number)",
        "OverflowError store(): values[2] cannot be held exactly by a Lua number",
        "OverflowError store(): values[2] cannot be held exactly by a Lua number",
        "TypeError store(): values[1] is a str, not a number",
        "ValueError store() writes a one-dimensional array, not one of 2 dimensions",
        "TypeError store(): an array of format 'Zd' holds no C number type",
        "TypeError store(): t[2] is a number, not a record",
        "TypeError store() writes an array or a sequence of numbers",
        "unchanged [0.5, 1.5, 2.5] [4, 0.5, 6]"]


def test_records_back_in_one_pass(work, host):
    # A tuple of fields writes a row into each record; every length and
    # value is checked before the first write.
    _, lines = run_main(work, host, """
        import array, numpy
        units = keshel.eval("{{x = 1, y = 10}, {x = 2, y = 20}, {x = 3, y = 30}}")
        keshel.store(units, numpy.array([[5, 50], [6, 60], [7, 70]], dtype=numpy.int32), ("x", "y"))
        show("buffer", keshel.array(units, ("x", "y")).tolist())
        keshel.store(units, [(0.5, True), [1.5, False], numpy.array([2.5, 0.25])], ("x", "alive"))
        show("rows", [sorted(keshel.copy(units[i]).items()) for i in (1, 2, 3)])
        keshel.store(units, numpy.arange(12.0).reshape(3, 4)[:, ::2], ("x", "y"))
        show("strided", keshel.array(units, ("x", "y")).tolist())
        keshel.store(units, keshel.array(units, ("y", "x")), ("x", "y"))
        show("swapped", keshel.array(units, ("x", "y")).tolist())
        keshel.store(keshel.table(), [], ("x",))
        for case in [lambda: keshel.store(units, [[1, 2]] * 2, ("x", "y")),
                     lambda: keshel.store(units, [[1, 2], [3], [5, 6]], ("x", "y")),
                     lambda: keshel.store(units, [[1, 2], 3, [5, 6]], ("x", "y")),
                     lambda: keshel.store(units, [[1, 2], [3, "4"], [5, 6]], ("x", "y")),
                     lambda: keshel.store(units, [[1, 2], [3, 4], [5, 2**64 + 1]], ("x", "y")),
                     lambda: keshel.store(units, numpy.zeros((3, 3)), ("x", "y")),
                     lambda: keshel.store(units, numpy.zeros(3), ("x", "y")),
                     lambda: keshel.store(units, numpy.zeros((3, 2), dtype=complex), ("x", "y")),
                     lambda: keshel.store(units, numpy.array([[1, 2], [3, 4], [5, 2**64 - 1]],
                                                            dtype=numpy.uint64), ("x", "y")),
                     lambda: keshel.store(keshel.eval("{{}, 5, {}}"), [[1, 2]] * 3, ("x", "y")),
                     lambda: keshel.store(units, 5, ("x", "y")),
                     lambda: keshel.store(units, [], ())]:
            try:
                case()
                show("no error")
            except Exception as error:
                show(type(error).__name__, error)
        show("unchanged", keshel.array(units, ("x", "y")).tolist())
    """)
    assert lines == [
        "buffer [[5.0, 50.0], [6.0, 60.0], [7.0, 70.0]]",
        "rows [[('alive', True), ('x', 0.5), ('y', 50)], [('alive', False), ('x', 1.5), ('y', 60)], "
        "[('alive', 0.25), ('x', 2.5), ('y', 70)]]",
        "strided [[0.0, 2.0], [4.0, 6.0], [8.0, 10.0]]",
        "swapped [[2.0, 0.0], [6.0, 4.0], [10.0, 8.0]]",
        "ValueError store(): 2 values for a table of length 3",
        "ValueError store(): 2 fields, and values[1] has 1 values",
        "TypeError store(): values[1] (int) is no row of numbers",
        "TypeError store(): values[1][1] is a str, not a number",
        "OverflowError store(): values[2][1] cannot be held exactly by a Lua number",
        "ValueError store(): 2 fields, and rows of 3 values",
        "ValueError store() writes a two-dimensional array, not one of 1 dimensions",
        "TypeError store(): an array of format 'Zd' holds no C number type",
        "OverflowError store(): values[2][1] cannot be held exactly by a Lua number",
        "TypeError store(): t[2] is a number, not a record",
        "TypeError store() writes a two-dimensional array or a sequence of rows of numbers",
        "ValueError store(): a tuple of fields names at least one",
        "unchanged [[2.0, 0.0], [6.0, 4.0], [10.0, 8.0]]"]


def test_a_sequence_changed_while_it_is_stored(work, host):
    # An item's __index__ or __float__ empties the list being stored (and,
    # in rows, the row): the store converts what the list held when it
    # was given. A list this long frees its items' block back to the system.
    _, lines = run_main(work, host, """
        class Emptying:
            def __init__(self, value):
                self.value, self.lists = value, []

            def empty(self):
                for values in self.lists:
                    values.clear()

            def __index__(self):
                self.empty()
                return self.value

        class EmptyingFloat:
            __init__, empty = Emptying.__init__, Emptying.empty

            def __float__(self):
                self.empty()
                return self.value + 0.5

        for kind in [Emptying, EmptyingFloat]:
            item = kind(7)
            values = [item] + [i + 0.5 for i in range(100_000)]
            item.lists.append(values)
            t = keshel.table()
            keshel.store(t, values)
            show(kind.__name__, len(values), len(t), t[1], t[100_001])
            records = keshel.eval("(function() local t = {} for i = 1, 1000 do t[i] = {} end return t end)()")
            item = kind(3)
            row = [1, item]
            rows = [row] + [[i, -i] for i in range(1, 1000)]
            item.lists += [rows, row]
            keshel.store(records, rows, ("x", "y"))
            show(kind.__name__, "rows", len(rows), len(row), records[1]["y"], records[1000]["y"])
    """)
    assert lines == ["Emptying 0 100001 7 99999.5", "Emptying rows 0 0 3 -999",
                     "EmptyingFloat 0 100001 7.5 99999.5", "EmptyingFloat rows 0 0 3.5 -999"]


def test_a_pointers_buffer_whose_size_overflows(work):
    _, lines = run_main(work, "luajit", """
        g = keshel.globals()
        for length in [2**59, 2**60, 2**61, 2**63 - 1]:
            try:
                show(length, keshel.buffer(g["pointer"], length).nbytes)
            except OverflowError as error:
                show(length, "OverflowError", error)
        show("after", keshel.buffer(g["pointer"], 2).tolist())
    """, script="""
        local ffi = require "ffi"
        numbers = ffi.new("double[2]", {1, 2})
        pointer = ffi.cast("double *", numbers)
        Vantor.userMain()
    """)
    assert lines == [
        "576460752303423488 4611686018427387904",
        "1152921504606846976 OverflowError buffer(): 1152921504606846976 numbers of 8 bytes each are more "
        "bytes than a buffer holds",
        "2305843009213693952 OverflowError buffer(): 2305843009213693952 numbers of 8 bytes each are more "
        "bytes than a buffer holds",
        "9223372036854775807 OverflowError buffer(): 9223372036854775807 numbers of 8 bytes each are more "
        "bytes than a buffer holds",
        "after [1.0, 2.0]"]


def test_bulk_lengths_are_those_of_len(work, host):
    # #t as len(view) reads it: __len from 5.2, the raw length in 5.1.
    _, lines = run_main(work, host, """
        proxy, records = keshel.execute('''
            local records = {{x = 1}, {x = 2}}
            local proxy = setmetatable({}, {__len = function() return 2 end,
                                            __index = function(_, i) return records[i] end})
            return proxy, records''')
        for case in [lambda: keshel.array(proxy, "x").tolist(),
                     lambda: keshel.array(proxy, ("x", "x")).tolist(),
                     lambda: keshel.store(proxy, [5, 6], "x"),
                     lambda: keshel.store(proxy, [(7,), (8,)], ("x",))]:
            try:
                show(len(proxy), case(), keshel.array(records, "x").tolist())
            except ValueError as error:
                show(len(proxy), "ValueError", error)
        for length in ["-1", "'many'", "error('no length', 0)"]:
            odd = keshel.eval("setmetatable({}, {__len = function() return %s end})" % length)
            for case in [lambda: keshel.array(odd), lambda: keshel.store(odd, [1])]:
                try:
                    case()
                    show("no error")
                except (ValueError, keshel.LuaError) as error:
                    show(type(error).__name__, str(error).split("\\n")[0])
    """)
    if LUA_OF[host] >= "5.2":
        not_a_length = "not a number" if LUA_OF[host] == "5.2" else "not an integer"
        assert lines == ["2 [1.0, 2.0] [1.0, 2.0]", "2 [[1.0, 1.0], [2.0, 2.0]] [1.0, 2.0]",
                         "2 None [5.0, 6.0]", "2 None [7.0, 8.0]",
                         "ValueError array(): the table's __len gave -1, not a length",
                         "ValueError store(): the table's __len gave -1, not a length",
                         f"LuaError object length is {not_a_length}",
                         f"LuaError object length is {not_a_length}",
                         "LuaError no length", "LuaError no length"]
    else:
        assert lines == ["0 [] [1.0, 2.0]", "0 [] [1.0, 2.0]",
                         "0 ValueError store(): 2 values for a table of length 0",
                         "0 ValueError store(): 2 values for a table of length 0",
                         "no error", "no error", "no error", "no error", "no error", "no error"]


def test_an_array_from_a_table_costs_the_array_and_a_constant(work, host):
    _, lines = run_main(work, host, """
        import tracemalloc
        numbers = keshel.eval("(function() local t = {} for i = 1, 100000 do t[i] = i end return t end)()")
        units = keshel.eval("(function() local t = {} for i = 1, 10000 do t[i] = {x = i} end return t end)()")
        for table, field in [(numbers, None), (units, "x")]:
            keshel.array(table, field)
            tracemalloc.start()
            array = keshel.array(table, field)
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            show(len(array), peak - array.nbytes < 4096)
    """)
    assert lines == ["100000 True", "10000 True"]
