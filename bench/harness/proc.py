# SPDX-License-Identifier: ISC
"""Running programs for the benchmark: in a namespace, and ones whose
failure ends the run."""
import subprocess
import sys


def in_ns(ns, *cmd):
    return ["ip", "netns", "exec", ns, *cmd]


def must(env, cmd, what=None, **kw):
    """Runs CMD, which must succeed: when it does not, the run ends with
    its stderr and a line naming WHAT (CMD itself by default)."""
    if "capture_output" not in kw:
        kw.setdefault("stderr", subprocess.PIPE)
    done = subprocess.run(cmd, env=env, check=False, **kw)
    if done.returncode != 0:
        if done.stderr:
            sys.stderr.write(done.stderr if isinstance(done.stderr, str)
                             else done.stderr.decode(errors="replace"))
        sys.exit(f"bench: {what or '`' + ' '.join(cmd) + '`'} failed with {done.returncode}")
    return done


def output(env, cmd):
    return must(env, cmd, stdout=subprocess.PIPE, text=True).stdout
