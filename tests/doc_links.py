#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Every relative link in the given Markdown files must lead somewhere: to a
file or directory that exists and, with a #fragment, to a heading of that
file, the fragment spelt as GitHub makes it from the heading. Links to other
sites are not followed (the tests touch no network but loopback).

doc_links.py ROOT [FILE...]   (FILEs relative to ROOT, by default README.md,
src/README.md, tests/README.md and every docs/*.md; exit 1 naming each broken
link)."""

import re
import sys
from pathlib import Path

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)[ \t]*#*[ \t]*$")
# [text](target "title") and ![alt](target); the text may hold `code`
# and one level of brackets.
INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?([^\s>]+)>?(?:\s+(?:\"[^\"]*\"|'[^']*'|\([^)]*\)))?\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")


def prose_lines(text):
    """(line number, line) outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        match = FENCE.match(line)
        if fence is None and match:
            fence = match.group(1)
            continue
        if fence is not None:
            if line.strip().startswith(fence[0] * len(fence)) and not line.strip().strip(fence[0]):
                fence = None
            continue
        yield number, line


def slug(heading):
    """GitHub's anchor for a heading: its text as rendered (links and code
    spans reduced to their text), lower case, every character but letters,
    digits, blanks, '-' and '_' dropped, each blank a '-'."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = CODE_SPAN.sub(lambda m: m.group(2).strip(), text)
    text = re.sub(r"<[^>]+>", "", text)
    text = re.sub(r"(\*+|(?<!\w)_+|_+(?!\w))", "", text)
    text = text.lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        for _, line in prose_lines(path.read_text(encoding="utf-8")):
            match = HEADING.match(line)
            if not match:
                continue
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        cache[path] = found
    return cache[path]


def links(text):
    for number, line in prose_lines(text):
        match = REFERENCE.match(line)
        if match:
            yield number, match.group(1)
            continue
        # A link inside a code span is not a link.
        for match in INLINE.finditer(CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)):
            yield number, match.group(1)


def broken(root, name):
    source = root / name
    for number, target in links(source.read_text(encoding="utf-8")):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
            continue  # another site, or mailto:
        file_part, _, fragment = target.partition("#")
        dest = (source.parent / file_part).resolve() if file_part else source
        where = f"{name}:{number}: {target}"
        if not dest.exists():
            yield f"{where}: no such file"
        elif fragment:
            if not dest.is_file() or dest.suffix != ".md":
                yield f"{where}: a fragment into something that is not a Markdown file"
            elif fragment not in anchors(dest):
                yield f"{where}: no heading with that anchor in {dest.relative_to(root)}"


def main():
    if len(sys.argv) < 2:
        print("usage: doc_links.py ROOT [FILE...]", file=sys.stderr)
        return 2
    root = Path(sys.argv[1]).resolve()
    names = sys.argv[2:] or ["README.md", "src/README.md", "tests/README.md"] + sorted(
        str(p.relative_to(root)) for p in (root / "docs").glob("*.md"))
    problems = [p for name in names for p in broken(root, name)]
    for problem in problems:
        print(f"doc_links: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
