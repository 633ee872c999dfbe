"""Every Python block of the README and of docs/*.md runs as written, so the documents cannot
drift from the module: each in a folder of its own, on a private copy of the built examples
(QEL_EXAMPLES_DIR), as a script, or with pytest when its first line names a test file."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import case_dirs

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
DOCUMENTS = [SOURCE_DIR / "README.md", *sorted((SOURCE_DIR / "docs").glob("*.md"))]


def blocks():
    found = []
    for document in DOCUMENTS:
        text = document.read_text()
        for number, match in enumerate(re.finditer(r"^```python\n(.*?)^```", text, re.DOTALL | re.MULTILINE)):
            line = text.count("\n", 0, match.start()) + 1
            found.append(pytest.param(match.group(1), id=f"{document.relative_to(SOURCE_DIR)}:{line}"))
    return found


def test_the_documents_have_python_blocks():
    assert {param.id.split(":")[0] for param in blocks()} >= {"README.md", "docs/python.md", "docs/examples.md"}


@pytest.mark.parametrize("code", blocks())
def test_a_documents_python_block_runs_as_written(code, tmp_path):
    examples = tmp_path / "examples"
    shutil.copytree(case_dirs.examples_dir(), examples, symlinks=False)
    first = code.splitlines()[0]
    named = re.fullmatch(r"# (test_\w+\.py)", first)
    script = tmp_path / (named.group(1) if named else "snippet.py")
    script.write_text(code)
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(script)] if named else \
        [sys.executable, str(script)]
    done = subprocess.run(command, cwd=tmp_path, env=case_dirs.quiet_env(QEL_EXAMPLES_DIR=str(examples)),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
