#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The link checker on fixtures: every good link passes, and every broken
one is reported, by line, and nothing else."""

import subprocess
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
checker = here / "doc_links.py"


def run(name):
    result = subprocess.run([sys.executable, str(checker), str(here / "doc-links"), name],
                            capture_output=True, text=True, check=False)
    return result.returncode, result.stderr


failures = []
status, output = run("good.md")
if status != 0 or output:
    failures.append(f"good.md: status {status}, expected 0 and silence:\n{output}")

# Each line of bad.md below its title is one broken link (the reference
# definition's line is where the broken one is reported).
status, output = run("bad.md")
expected = {3, 4, 5, 6, 7, 8, 9, 12}
reported = {int(line.split(":")[2]) for line in output.splitlines() if line.startswith("doc_links: bad.md:")}
if status != 1 or reported != expected:
    failures.append(f"bad.md: status {status}, lines {sorted(reported)}; expected 1, lines {sorted(expected)}:\n{output}")

for failure in failures:
    print(f"doc_links_test: {failure}", file=sys.stderr)
sys.exit(1 if failures else 0)
