#!/usr/bin/env python3
"""Runs every sample session of the README and the manual pages against the
built programs, and fails when one shows what the programs do not print.

A session is a ```console block of a Markdown file, or an .EX/.EE block of a
manual page source whose first line begins with "$ ". Its "$ " lines are
commands, every other line is what the commands before print (standard
output and standard error, as one stream through a pipe). A comment right
before a block, "<!-- session setup: CMD -->" in Markdown or
'.\\" session setup: CMD' in a page, is run first, unseen; a block whose
comment says "session: new" starts in a fresh directory. All the sessions
of a file otherwise run one after the other, in one scratch directory, so a
later one sees what an earlier one did.

The programs are found first on PATH and under build/gcc/ in the scratch
directory, as the sessions name them. Paths under /tmp/demo are moved into
the scratch directory; process ids and the times that ls prints are
compared as placeholders.

  sessions.py --vorlwal P --vorlrepair P --walgen P --expect FILE=N ...
              [--update] FILE...

--expect gives the number of sessions that FILE must hold, so that a
session that stops being found fails too. --update writes what the
programs print into the files instead of comparing.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

MARK = "\x1e"
DEMO = "/tmp/demo"


class Session:
    def __init__(self, path, start, end, setup, new, lines):
        self.path = path  # the file
        self.start = start  # index of the first line of the body
        self.end = end  # index one past its last line
        self.setup = setup  # hidden commands
        self.new = new  # starts in a fresh directory
        self.lines = lines  # the body, unescaped and joined


def roff_unescape(line):
    line = line.replace("\\-", "-").replace("\\(dq", '"').replace("\\e", "\\")
    return line[2:] if line.startswith("\\&") else line


def roff_escape(line):
    out = line.replace("\\", "\\e").replace("-", "\\-").replace('"', "\\(dq")
    return "\\&" + out if out.startswith((".", "'")) else out


def parse_comment(text, setup):
    """Reads one session comment into `setup`; returns True for "new"."""
    m = re.match(r"session setup: (.*)$", text)
    if m:
        setup.append(m.group(1))
        return False
    if text.strip() == "session: new":
        return True
    raise SystemExit(f"unknown session comment: {text!r}")


def markdown_sessions(path, text):
    lines = text.split("\n")
    out = []
    i = 0
    while i < len(lines):
        if lines[i] != "```console":
            i += 1
            continue
        setup, new = [], False
        j = i - 1
        while j >= 0 and lines[j].startswith("<!-- session"):
            m = re.match(r"<!-- (.*) -->$", lines[j])
            new |= parse_comment(m.group(1), setup)
            j -= 1
        setup.reverse()
        k = i + 1
        while lines[k] != "```":
            k += 1
        out.append(Session(path, i + 1, k, setup, new, lines[i + 1:k]))
        i = k + 1
    return out


def man_sessions(path, text):
    lines = text.split("\n")
    out = []
    i = 0
    while i < len(lines):
        if lines[i] != ".EX" or not lines[i + 1].startswith("$ "):
            i += 1
            continue
        setup, new = [], False
        j = i - 1
        while j >= 0 and (lines[j] in (".RS 4", ".PP") or lines[j].startswith('.\\" session')):
            if lines[j].startswith('.\\" session'):
                new |= parse_comment(lines[j][4:], setup)
            j -= 1
        setup.reverse()
        k = i + 1
        while lines[k] != ".EE":
            k += 1
        body, cur = [], ""
        for raw in lines[i + 1:k]:
            if raw.endswith("\\e") and not raw.endswith("\\e\\e"):
                cur += raw[:-2]
                continue
            body.append(roff_unescape(cur + raw))
            cur = ""
        out.append(Session(path, i + 1, k, setup, new, body))
        i = k + 1
    return out


def steps(session):
    """The commands of a session, each with the lines it is shown to print."""
    out = []
    for line in session.lines:
        if line.startswith("$ "):
            out.append([line[2:], []])
        elif not out:
            raise SystemExit(f"{session.path}:{session.start + 1}: output before any command")
        else:
            out[-1][1].append(line)
    return out


def demo(scratch):
    return scratch + "-demo"


def unplace(text, scratch):
    return text.replace(demo(scratch), DEMO).replace(scratch, "<scratch>")


def normalise(text, scratch):
    text = unplace(text, scratch)
    text = re.sub(r"\bpid \d+", "pid N", text)
    text = re.sub(r"\b[A-Z][a-z]{2} [ \d]\d (\d\d:\d\d| \d{4})\b", "<time>", text)
    return text


def run(session, scratch, bindir):
    cmds = steps(session)
    script = ["exec 2>&1", "set +e"]
    for s in session.setup:
        script.append(f"( {s.replace(DEMO, demo(scratch))} ) >/dev/null 2>&1 </dev/null")
    for n, (cmd, _) in enumerate(cmds):
        script.append(cmd.replace(DEMO, demo(scratch)))
        script.append(f"__s=$?; printf '{MARK}%d\\n' {n}; (exit $__s)")
    env = dict(os.environ)
    env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
    env["LC_ALL"] = "C"
    env.pop("CDPATH", None)
    p = subprocess.Popen(["bash", "--norc", "--noprofile"], cwd=scratch, env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True,
                         text=True, errors="backslashreplace")
    try:
        out, _ = p.communicate("\n".join(script) + "\n", timeout=120)
    finally:
        # What a session left running (a lock holder) goes with it.
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()
    parts = out.split(MARK)
    got = []
    for n, (cmd, _) in enumerate(cmds):
        chunk = parts[n] if n < len(parts) else ""
        if n > 0:
            chunk = chunk.split("\n", 1)[1] if "\n" in chunk else ""
        got.append(unplace(chunk, scratch).split("\n")[:-1] if chunk else [])
    return cmds, got


def wrap_man(line, width=72):
    """A long line broken at blanks with a continuation, as the pages show it."""
    out = []
    while len(line) > width:
        cut = line.rfind(" ", 20, width)
        if cut < 0:
            break
        out.append(roff_escape(line[:cut + 1]) + "\\e")
        line = line[cut + 1:]
    out.append(roff_escape(line))
    return out


def render(session, cmds, got):
    man = not session.path.endswith(".md")
    out = []
    for (cmd, _), lines in zip(cmds, got):
        for line in ["$ " + cmd] + lines:
            out.extend(wrap_man(line) if man else [line])
    return out


def main():
    ap = argparse.ArgumentParser()
    for prog in ("vorlwal", "vorlrepair", "walgen"):
        ap.add_argument("--" + prog, required=True, help="the built program")
    ap.add_argument("--expect", action="append", default=[], help="FILE=N")
    ap.add_argument("--update", action="store_true")
    ap.add_argument("files", nargs="+")
    a = ap.parse_args()
    expect = {}
    for e in a.expect:
        name, n = e.rsplit("=", 1)
        expect[name] = int(n)
    top = tempfile.mkdtemp(prefix="vorl-sessions-")
    bindir = os.path.join(top, "bin")
    os.mkdir(bindir)
    for prog in ("vorlwal", "vorlrepair", "walgen"):
        os.symlink(os.path.abspath(getattr(a, prog)), os.path.join(bindir, prog))
    failed = 0
    total = 0
    for path in a.files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        found = (markdown_sessions if path.endswith(".md") else man_sessions)(path, text)
        base = os.path.basename(path)
        if base in expect and len(found) != expect[base]:
            print(f"{path}: {len(found)} sessions found, {expect[base]} expected")
            failed += 1
        lines = text.split("\n")
        scratch = None
        edits = []
        for s in found:
            total += 1
            if scratch is None or s.new:
                if scratch is not None:
                    shutil.rmtree(scratch, ignore_errors=True)
                    shutil.rmtree(demo(scratch), ignore_errors=True)
                scratch = tempfile.mkdtemp(prefix="cwd-", dir=top)
                os.mkdir(demo(scratch))
            # The programs where the sessions that run them from the top of
            # the repository find them.
            if any("build/gcc/" in line for line in s.lines) and not os.path.exists(
                    os.path.join(scratch, "build")):
                for prog, sub in (("vorlwal", "vorlwal"), ("vorlrepair", "vorlrepair"),
                                  ("walgen", "tools")):
                    os.makedirs(os.path.join(scratch, "build/gcc", sub))
                    os.symlink(os.path.join(bindir, prog),
                               os.path.join(scratch, "build/gcc", sub, prog))
            cmds, got = run(s, scratch, bindir)
            drifted = [(cmd, want, have) for (cmd, want), have in zip(cmds, got)
                       if [normalise(w, scratch) for w in want] !=
                       [normalise(h, scratch) for h in have]]
            if a.update:
                # A session that still holds is left as it is written.
                if drifted:
                    edits.append((s, render(s, cmds, got)))
                continue
            for cmd, want, have in drifted:
                failed += 1
                print(f"{path}:{s.start}: the session drifted at: $ {cmd}")
                print("  shown:")
                print("".join(f"    {w}\n" for w in want), end="")
                print("  printed:")
                print("".join(f"    {h}\n" for h in have), end="")
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)
            shutil.rmtree(demo(scratch), ignore_errors=True)
        if a.update and edits:
            for s, body in reversed(edits):
                lines[s.start:s.end] = body
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines))
    shutil.rmtree(top, ignore_errors=True)
    print(f"{total} sessions run, {failed} failures")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
