"""The documentation's examples run: the shell sessions of docs/command-line.md (each `$ `
command through bash with the installed `jolvan` first on PATH, its output compared with the
lines that follow it) and the README's Python quick start. The Python examples of docs/ run as
doctests through pytest's --doctest-glob (pyproject.toml)."""

import doctest
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs"
CONSOLE_BLOCK = re.compile(r"^```console\n(.*?)^```", re.MULTILINE | re.DOTALL)


def console_sessions(path):
    """(command, expected output) pairs of every ```console block of a Markdown file."""
    pairs = []
    for block in CONSOLE_BLOCK.findall(path.read_text(encoding="utf-8")):
        for chunk in re.split(r"^\$ (?=\S)", block, flags=re.MULTILINE)[1:]:
            command, _, output = chunk.partition("\n")
            pairs.append((command, output))
    return pairs


SESSIONS = console_sessions(GUIDE / "command-line.md")


def test_the_command_line_guide_has_sessions():
    assert len(SESSIONS) >= 15
    assert {command.split("|")[-1].split()[0] for command, _ in SESSIONS} >= {"jolvan", "head"}


@pytest.mark.parametrize("command, expected", SESSIONS, ids=[c for c, _ in SESSIONS])
def test_command_line_session(command, expected, tmp_path):
    # The sessions run from the repository's root; files they write land in a scratch folder
    # that sees the repository's tests/ folder.
    (tmp_path / "tests").symlink_to(ROOT / "tests")
    env = dict(os.environ, PATH=f"{pathlib.Path(sys.executable).parent}:{os.environ['PATH']}",
               COLUMNS="100")
    done = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env, capture_output=True,
                          timeout=120)
    assert done.stdout.decode() == expected, done.stderr.decode()


def test_readme_quick_start(monkeypatch):
    monkeypatch.chdir(ROOT)
    failures, tests = doctest.testfile(str(ROOT / "README.md"), module_relative=False,
                                       optionflags=doctest.ELLIPSIS)
    assert tests >= 5 and failures == 0
