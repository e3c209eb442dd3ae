"""The tables that several parts of the kit write down, held to one another:
result codes (the C++ layer's, the Python package's, the USB codes of
docs/usb.md) and which library exports what (the CMake declarations, the C
and C++ headers, the README, the Python package)."""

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


@pytest.fixture(scope="module")
def cpp_table():
    # Besides the facilities of the Python table's codes, those of every code
    # a platform layer passes on (WIN32, ITF, RPC, NULL) and the camera's.
    highs = sorted({code >> 16 for code in ostrel.RESULT_CODES} | {0x0000, 0x8000, 0x8001, 0x8004, 0x8007, 0xA000})
    # Every standard PTP response code (their names are a second copy) and
    # codes on either side, positive and unknown codes, and the named ones.
    samples = ([0x00000002, 0x7FFFFFFF, 0x80990001, 0xA0010000, 0xA0002000, 0xA000FFFF]
               + list(range(0xA0002001, 0xA0002022)) + sorted(ostrel.RESULT_CODES))
    out = subprocess.run([os.environ["OSTREL_RESULT_TABLE"]] + ["%X" % h for h in highs] + ["--"] +
                         ["%X" % c for c in samples], check=True, capture_output=True, text=True).stdout
    table = json.loads(out)
    return ({int(k, 16): tuple(v) for k, v in table["known"].items()},
            {int(k, 16): v for k, v in table["messages"].items()})


def test_python_knows_every_code_of_the_cpp_layer_by_the_same_name_and_meaning(cpp_table):
    known, _ = cpp_table
    hexed = lambda table: {"0x%08X" % code: entry for code, entry in table.items()}  # noqa: E731
    assert hexed(ostrel.RESULT_CODES) == hexed(known)


def test_messages_read_the_same_in_both_layers(cpp_table):
    _, messages = cpp_table
    for code, text in messages.items():
        assert ostrel.message(code) == text, "0x%08X" % code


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
