"""The tables of the kit and what every part makes of them: each result code
of the result table (the library ostrel_results) as the Python package, the
program, the C++ layer and the server name it, the USB codes of docs/usb.md;
and which library exports what (the CMake declarations, the C and C++
headers, the README, the Python package)."""

import ctypes
import glob
import json
import os
import re
import subprocess

import pytest

import ostrel

SOURCE = os.environ["OSTREL_SOURCE_DIR"]


def read(*path):
    with open(os.path.join(SOURCE, *path), encoding="utf-8") as f:
        return f.read()


def hexed(code):
    return "0x%08X" % (code & 0xFFFFFFFF)


def signed(code):
    return code - (1 << 32) if code >= 0x80000000 else code


@pytest.fixture(scope="module")
def library():
    """The result table itself, its exports typed."""
    lib = ctypes.CDLL(os.environ["OSTREL_RESULTS_LIBRARY"])
    lib.ostrel_result_name.restype = lib.ostrel_result_message.restype = ctypes.c_char_p
    lib.ostrel_result_name.argtypes = lib.ostrel_result_message.argtypes = (ctypes.c_int32,)
    lib.ostrel_result_text.restype = ctypes.c_uint32
    lib.ostrel_result_text.argtypes = (ctypes.c_int32, ctypes.c_char_p, ctypes.c_uint32)
    lib.ostrel_result_list.restype = ctypes.c_int32
    lib.ostrel_result_list.argtypes = (ctypes.POINTER(ctypes.c_int32), ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint32))
    return lib


@pytest.fixture(scope="module")
def table(library):
    """code -> (name, meaning, whole text) for every named code and for codes
    the table names by rule: every standard PTP response code and codes on
    either side, positive and unknown platform codes."""
    count = ctypes.c_uint32()
    assert library.ostrel_result_list(None, 0, ctypes.byref(count)) == 0
    codes = (ctypes.c_int32 * count.value)()
    assert library.ostrel_result_list(codes, count.value, ctypes.byref(count)) == 0
    named = [c & 0xFFFFFFFF for c in codes]
    samples = ([0x00000002, 0x7FFFFFFF, 0x80990001, 0xA0010000, 0xA0002000, 0xA000FFFF]
               + list(range(0xA0002001, 0xA0002022)))

    def row(code):
        text = ctypes.create_string_buffer(1024)
        length = library.ostrel_result_text(signed(code), text, len(text))
        assert length < len(text)
        return (library.ostrel_result_name(signed(code)).decode(), library.ostrel_result_message(signed(code)).decode(),
                text.value.decode())

    return named, {code: row(code) for code in named + samples}


def test_the_table_names_each_code_once_and_every_outcome_of_the_layers(table):
    named, rows = table
    assert len(named) >= 30 and len(set(named)) == len(named)
    names = [rows[c][0] for c in named]
    assert len(set(names)) == len(names), "a name of two codes"
    # Every Errc of the C++ layer and every E_ constant of the package has its row.
    errc = read("include", "ostrel", "ostrel.hpp")
    errc = errc[errc.index("enum class Errc"):]
    errc = [int(v, 16) for v in re.findall(r"= (0x[0-9A-F]{8})u,", errc[:errc.index("};")])]
    assert errc and set(errc) <= set(named)
    for attribute in dir(ostrel):
        if attribute.startswith("E_"):
            assert rows[getattr(ostrel, attribute)][0] == attribute


def test_the_texts_are_cut_to_the_room_given_and_bad_arguments_refused(library, table):
    _, rows = table
    whole = rows[0x80004002][2]
    for size in (1, 5, len(whole), len(whole) + 1):
        room = ctypes.create_string_buffer(b"#" * (size + 4))
        assert library.ostrel_result_text(signed(0x80004002), room, size) == len(whole)
        assert room.raw[:size] == whole.encode()[:size - 1] + b"\0" and room.raw[size:size + 4] == b"####"
    assert library.ostrel_result_text(0, None, 0) == len(rows[0][2])
    count = ctypes.c_uint32(7)
    assert library.ostrel_result_list(None, 1, ctypes.byref(count)) & 0xFFFFFFFF == 0x80004003
    assert count.value == 7
    assert library.ostrel_result_list(None, 0, None) & 0xFFFFFFFF == 0x80004003


def test_python_names_every_code_from_the_table(table):
    named, rows = table
    assert dict(ostrel.RESULT_CODES) == {c: rows[c][:2] for c in named}
    for code, (name, meaning, text) in rows.items():
        assert ostrel.message(code) == ostrel.message(signed(code)) == text, hexed(code)
        assert ostrel.describe(code) == tuple(text.split(" (%s): " % hexed(code), 1)), hexed(code)
        assert ostrel.Error(code, "call").name == ostrel.describe(code)[0]


def test_the_program_names_every_code_from_the_table(table):
    named, rows = table

    def results(*codes):
        run = subprocess.run([os.environ["OSTREL_PROGRAM"], "result"] + list(codes) + ["--json"],
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        return {r["code"] & 0xFFFFFFFF: (r["name"], r["meaning"], r["message"], r["hex"], r["code"])
                for r in json.loads(run.stdout)["results"]}

    every = results()
    assert list(every) == named
    given = results(*[hexed(c) for c in rows])
    for code, (name, meaning, text) in rows.items():
        assert given[code] == (name, meaning, text, hexed(code), signed(code)), hexed(code)
        if code in every:
            assert every[code] == given[code]
    # Decimal codes, signed or not, are the same codes.
    assert results(str(0x80004002), str(signed(0x80004002))) == {0x80004002: given[0x80004002]}


def test_the_cpp_layer_and_the_server_name_every_code_from_the_table(table):
    _, rows = table
    out = subprocess.run([os.environ["OSTREL_RESULT_DOCUMENTS"], os.environ["OSTREL_KIT_DIR"]] +
                         ["%X" % c for c in rows], check=True, capture_output=True, text=True).stdout
    seen = {int(k, 16): v for k, v in json.loads(out).items()}
    assert set(seen) == set(rows)
    for code, (name, meaning, text) in rows.items():
        cpp = seen[code]
        assert (cpp["name"], cpp["meaning"], cpp["category_message"], cpp["error_name"]) == (name, meaning, text, name)
        error = json.loads(cpp["server_body"])["error"]
        assert (error["code"], error["name"], error["message"]) == (
            signed(code), name, "osl_GetCamStatus2 failed: " + text), hexed(code)


def test_the_usb_codes_of_the_usb_guide_are_the_tables():
    rows = re.findall(r"^\|[^|]+\|([^|]+)\|", read("docs", "usb.md"), re.M)
    pairs = [re.search(r"`(?:HRESULT_FROM_WIN32\()?([A-Z_]+)\)?` `0x([0-9A-F]{8})`", r) for r in rows]
    pairs = [(m.group(1), int(m.group(2), 16)) for m in pairs if m]
    assert len(pairs) >= 8, "the USB guide's result-code table was not found"
    for name, code in pairs:
        assert code in ostrel.RESULT_CODES, "%s 0x%08X is in the USB guide only" % (name, code)
        assert ostrel.RESULT_CODES[code][0] == name, "0x%08X" % code


def declared():
    with open(os.environ["OSTREL_KIT_EXPORTS"], encoding="utf-8") as f:
        return {library: tuple(exports) for library, exports in json.load(f).items()}


def in_cpp_headers():
    table = {}
    for path in sorted(glob.glob(os.path.join(SOURCE, "include", "ostrel", "*.hpp"))):
        with open(path, encoding="utf-8") as f:
            for library, export in re.findall(r'\{\s*"(OSTREL_\w+)",\s*"(osl_\w+)"', f.read()):
                table.setdefault(library, ())
                table[library] += (export,)
    return table


def in_markdown_table(text, cell):
    table = {}
    for library, exports in re.findall(r"^\s*\*?\s*\| `(OSTREL_\w+)` \| ([^|]+) \|", text, re.M):
        table[library] = tuple(re.findall(cell, exports))
    return table


@pytest.mark.parametrize("where, table", [
    ("include/ostrel/*.hpp (the loader)", in_cpp_headers),
    ("include/ostrel/ostrel.h", lambda: in_markdown_table(read("include", "ostrel", "ostrel.h"), r"(osl_\w+)\(\)")),
    ("README.md", lambda: in_markdown_table(read("README.md"), r"`(osl_\w+)`")),
    ("the Python package", lambda: dict(ostrel._LIBRARIES)),
])
def test_every_export_table_is_the_cmake_declaration(where, table):
    want = declared()
    assert len(want) == 9
    assert table() == want, where
