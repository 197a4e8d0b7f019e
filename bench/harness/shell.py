# SPDX-License-Identifier: ISC
"""One bash for the whole run, with tests/netns-hosts.sh sourced: the
hosts (with their IPv4 and IPv6 addresses), and the delay line it starts, stay that shell's, and go when it
ends."""
import subprocess
import sys
import uuid


class Shell:
    def __init__(self, root, env):
        self.proc = subprocess.Popen(["bash", "--norc", "--noprofile"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env, cwd=root)
        self.run(f". {root}/tests/netns-hosts.sh")

    def run(self, command, check=True):
        """Runs COMMAND; its standard output, or with CHECK False, the pair
        (status, output).  Its standard error goes to ours."""
        marker = uuid.uuid4().hex
        self.proc.stdin.write(f"{{\n{command}\n}} </dev/null\necho \"\n{marker} $?\"\n")
        self.proc.stdin.flush()
        lines = []
        for line in self.proc.stdout:
            if line.startswith(marker + " "):
                status = int(line.split()[1])
                break
            lines.append(line)
        else:
            sys.exit("bench: the shell ended")
        out = "".join(lines).rstrip("\n")
        if not check:
            return status, out
        if status != 0:
            sys.exit(f"bench: `{command.strip()}` failed with {status}")
        return out

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
