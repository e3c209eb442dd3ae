#!/usr/bin/env python3
"""Fails when code reaches into another component's private folder.

A component keeps its private code in its src/ folder (cmd/src, discovery/src,
ops/<operation>/src, cli/src, platform/standin/src, ...): only the component
itself, its own tests (tests/<component>/) and, for the answer decoders of
ops/ and ptp/, their fuzz targets (fuzz/) may include from there. Everyone else uses
what the component publishes (its include/ folder, its library).

Two ways in are checked: an include path of a compiled file (from the build's
compile_commands.json) that names another component's src/, and an
#include "..." whose relative path leads into one.

    private_folders.py SOURCE_DIR COMPILE_COMMANDS

Prints each breach and exits 1; exits 0 when there is none.
"""
import json
import os
import re
import shlex
import sys

INCLUDE_FLAG = re.compile(r'^(?:-I|-isystem|/I)(.*)$')
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = ('.c', '.cc', '.cpp', '.h', '.hpp')


def private_owner(path):
    """The component whose private folder holds `path` (relative to the
    source tree, '/'-separated), or None."""
    parts = path.split('/')
    if 'src' not in parts:
        return None
    return '/'.join(parts[:parts.index('src')]) or None


def may_use(user, owner):
    """Whether the file `user` may use the private folder of `owner`."""
    if user.startswith(owner + '/'):
        return True
    names = owner.split('/')
    for name in (names[0], names[-1]):
        if user.startswith('tests/' + name + '/'):
            return True
    return user.startswith('fuzz/') and names[0] in ('ops', 'ptp')


def relative(path, root):
    rel = os.path.relpath(os.path.normpath(path), root).replace(os.sep, '/')
    return None if rel.startswith('../') or rel == '..' else rel


def include_dirs(entry):
    args = entry.get('arguments') or shlex.split(entry.get('command', ''))
    directory = entry.get('directory', '.')
    dirs, take_next = [], False
    for arg in args:
        if take_next:
            dirs.append(arg)
            take_next = False
        elif arg in ('-I', '-isystem', '/I'):
            take_next = True
        else:
            match = INCLUDE_FLAG.match(arg)
            if match and match.group(1):
                dirs.append(match.group(1))
    return [d if os.path.isabs(d) else os.path.join(directory, d) for d in dirs]


def breaches(root, commands):
    found = set()
    for entry in commands:
        source = os.path.join(entry.get('directory', '.'), entry['file'])
        user = relative(source, root)
        if user is None or user.startswith('build/'):
            continue
        for directory in include_dirs(entry):
            rel = relative(directory, root)
            owner = private_owner(rel) if rel else None
            if owner and not may_use(user, owner):
                found.add(f'{user}: include path {rel} is private to {owner}/')
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith('.') and d != 'build' and
                   not (top == root and d.startswith('build'))]
        for name in files:
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(top, name)
            user = relative(path, root)
            with open(path, encoding='utf-8', errors='replace') as f:
                text = f.read()
            for included in QUOTED_INCLUDE.findall(text):
                if '..' not in included.split('/'):
                    continue
                rel = relative(os.path.join(top, included), root)
                owner = private_owner(rel) if rel else None
                if owner and not may_use(user, owner):
                    found.add(f'{user}: #include "{included}" reaches into {owner}/src')
    return sorted(found)


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    root = os.path.realpath(sys.argv[1])
    with open(sys.argv[2], encoding='utf-8') as f:
        commands = json.load(f)
    found = breaches(root, commands)
    for line in found:
        print(f'private folder used: {line}')
    if found:
        return 1
    print(f'no private folder used from outside its component ({len(commands)} compiled files)')
    return 0


if __name__ == '__main__':
    sys.exit(main())
