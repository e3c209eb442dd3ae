"""Checks the relative links of Markdown documents: each names a file that
exists beside the document (relative to its folder), and an anchor names a
heading of the document it points into. Links in fenced code blocks and to
URLs are not looked at.

    doc_links.py FILE...                    the documents given
    doc_links.py --installed BUILD DOCDIR   the documents the build installs:
                                            `cmake --install BUILD` into a
                                            folder of its own, then every
                                            document in DOCDIR there
"""

import os
import re
import subprocess
import sys
import tempfile

LINK = re.compile(r"\[[^\]]*\]\(([^) ]+)\)")


def slug(heading):
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def outside_code(text):
    parts = text.split("```")
    return "".join(parts[0::2])


def anchors(path):
    with open(path, encoding="utf-8") as f:
        return {slug(m.group(1)) for m in re.finditer(r"^#+\s+(.*)$", outside_code(f.read()), re.M)}


def broken_links(path):
    with open(path, encoding="utf-8") as f:
        text = outside_code(f.read())
    for target in LINK.findall(text):
        if re.match(r"^[a-z]+:", target):
            continue
        name, _, anchor = target.partition("#")
        where = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
        if not os.path.exists(where):
            yield "%s: the link %s names no file" % (path, target)
        elif anchor and where.endswith(".md") and anchor not in anchors(where):
            yield "%s: the link %s names no heading of %s" % (path, target, name or "itself")


def main(argv):
    if argv[:1] == ["--installed"]:
        build, docdir = argv[1], argv[2]
        # The whole install goes into a folder of its own, removed afterwards
        # whatever the outcome.
        with tempfile.TemporaryDirectory(prefix="ostrel-docs-") as prefix:
            subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
            folder = os.path.join(prefix, docdir)
            files = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".md"))
            problems = [p for f in files for p in broken_links(f)]
    else:
        files = argv
        problems = [p for f in files for p in broken_links(f)]
    for p in problems:
        print(p)
    print("%d documents, %d broken links" % (len(files), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
