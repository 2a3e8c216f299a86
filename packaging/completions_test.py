#!/usr/bin/env python3
"""The shell completions.

bash: the completion functions are driven by a bash subprocess, with COMP_LINE and
COMP_POINT set as bash sets them, once with the file sourced on its own and once
loaded on demand by Debian's bash-completion package from an installed layout.
fish: its completions are asked for with `complete -C`. zsh: a syntax check. A
shell that is not installed is skipped with a message.

CTest passes QUARNEL_SOURCE_DIR.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("QUARNEL_SOURCE_DIR", "")
COMPLETIONS = os.path.join(SOURCE_DIR, "packaging", "completions")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"

COMMANDS = ["call", "doctor", "help", "orders", "payments", "quote", "services", "signer",
            "version"]
CALL_OPTIONS = ["--budget-key", "--data", "--data-file", "--file", "--idempotency-key",
                "--journal", "--max-amount-atomic", "--yes"]
MCP_OPTIONS = ["--allow-asset", "--allow-pay-to", "--allow-service", "--base-url", "--budget-atomic",
               "--budget-key", "--budget-window", "--confirm-above-atomic", "--file-root",
               "--help", "--journal", "--max-amount-atomic-per-call",
               "--max-paid-calls-per-minute", "--pause-after-failures", "--profile",
               "--version"]

# (command line up to the cursor, the words offered). {d} is a folder holding the file
# data.json, the file dull.txt and the folder docs.
CASES = [
    ("quarnel ", COMMANDS),
    ("quarnel serv", ["services"]),
    ("quarnel services ", ["describe", "search"]),
    ("quarnel services se", ["search"]),
    ("quarnel services search --", ["--limit"]),
    ("quarnel services search -l", []),
    ("quarnel --", ["--base-url", "--help", "--profile", "--version"]),
    ("quarnel --profile ", ["default"]),
    ("quarnel --profile=de", ["default"]),
    ("quarnel -profile work serv", ["services"]),
    ("quarnel --base-url http://127.0.0.1:8080 --profile work serv", ["services"]),
    ("quarnel --base-url=http://127.0.0.1:8080 ", COMMANDS),
    ("quarnel call file-checksum@1 --", CALL_OPTIONS),
    ("quarnel call file-checksum@1 --max-amount-atomic 5000 --i", ["--idempotency-key"]),
    ("quarnel call file-checksum@1 --max-amount-atomic ", []),
    ("quarnel call --", []),
    ("quarnel call file-checksum@1 --data-file {d}/da", ["{d}/data.json"]),
    ("quarnel call file-checksum@1 --file file={d}/du", ["{d}/dull.txt"]),
    ("quarnel call file-checksum@1 --file=file={d}/da", ["{d}/data.json"]),
    ("quarnel orders ", ["get"]),
    ("quarnel signer ", ["delete", "import", "status"]),
    ("quarnel signer delete --", ["--yes"]),
    ("quarnel quote ", []),
    ("quarnel payments ", ["list", "reconcile"]),
    ("quarnel payments list --", ["--journal", "--since"]),
    ("quarnel payments reconcile --", ["--journal", "--rpc"]),
    ("quarnel payments list --since 24h --j", ["--journal"]),
    ("quarnel call file-checksum@1 --journal ", []),
    ("quarnel call file-checksum@1 --budget-key team --j", ["--journal"]),
    ("quarnel-mcp --", MCP_OPTIONS),
    ("quarnel-mcp --budget-window 24h --allow-", ["--allow-asset", "--allow-pay-to",
                                                  "--allow-service"]),
    ("quarnel-mcp --allow-service ", []),
    ("quarnel-mcp --profile default --file-root {d}/d", ["{d}/docs"]),
    ("quarnel-mcp --file-root={d}/d", ["{d}/docs"]),
]

DRIVER = r"""

# complete_line LINE: what the completion registered for the command offers.
complete_line() {
    COMP_LINE=$1
    COMP_POINT=${#1}
    local command=${1%% *}
    local spec
    spec=$(complete -p "$command" 2>/dev/null) || { echo "no completion for $command" >&2; return 1; }
    local function=${spec#*-F }
    function=${function%% *}
    COMPREPLY=()
    read -r -a COMP_WORDS <<<"$1"
    COMP_CWORD=${#COMP_WORDS[@]}
    "$function" "$command" "" ""
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort -u | tr '\n' '\t'
    printf '\n'
}
"""


def bash_replies(setup, lines):
    script = DRIVER + setup + "\n" + "".join(f"complete_line {shell_quote(l)}\n" for l in lines)
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise AssertionError(f"bash failed ({done.returncode}): {done.stderr}")
    rows = done.stdout.split("\n")[:len(lines)]
    return [[w for w in row.split("\t") if w] for row in rows], done.stderr


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


class CompletionTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quarnel-completion-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        for name in ("data.json", "dull.txt"):
            open(os.path.join(self.dir, name), "w").close()
        os.mkdir(os.path.join(self.dir, "docs"))
        self.cases = [(line.format(d=self.dir), sorted(w.format(d=self.dir) for w in want))
                      for line, want in CASES]

    def check_bash(self, setup):
        lines = [line for line, _ in self.cases]
        replies, stderr = bash_replies(setup, lines)
        self.assertEqual(stderr, "", "the completion wrote to the error stream")
        for (line, want), got in zip(self.cases, replies):
            with self.subTest(line=line):
                self.assertEqual(got, want)

    def test_bash_without_bash_completion(self):
        self.assertIsNotNone(shutil.which("bash"))
        self.check_bash("set -u\n" + f"source {shell_quote(os.path.join(COMPLETIONS, 'quarnel.bash'))}")

    def test_bash_loaded_on_demand_by_bash_completion(self):
        if not os.path.exists(BASH_COMPLETION):
            self.skipTest("the bash-completion package is not installed")
        # The installed layout: one file, under both command names.
        share = os.path.join(self.dir, "share")
        target = os.path.join(share, "bash-completion", "completions")
        os.makedirs(target)
        for name in ("quarnel", "quarnel-mcp"):
            shutil.copy(os.path.join(COMPLETIONS, "quarnel.bash"), os.path.join(target, name))
        setup = (f"export XDG_DATA_DIRS={shell_quote(share)}\n"
                 f"source {BASH_COMPLETION}\n"
                 "complete -p quarnel >/dev/null 2>&1 && { echo 'loaded too early' >&2; exit 1; }\n"
                 "_completion_loader quarnel\n_completion_loader quarnel-mcp\n")
        self.check_bash(setup)

    def test_fish(self):
        fish = shutil.which("fish")
        if not fish:
            self.skipTest("fish is not installed")
        sources = " ".join(shell_quote(os.path.join(COMPLETIONS, f))
                           for f in ("quarnel.fish", "quarnel-mcp.fish"))
        done = subprocess.run([fish, "-n", *sources.replace("'", "").split()],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        cases = [
            ("quarnel serv", ["services"]),
            ("quarnel services ", ["describe", "search"]),
            ("quarnel services search --", ["--limit"]),
            ("quarnel --profile work ", COMMANDS),
            ("quarnel call file-checksum@1 --", CALL_OPTIONS),
            ("quarnel signer ", ["delete", "import", "status"]),
            ("quarnel signer delete --", ["--yes"]),
            ("quarnel --profile ", ["default"]),
            ("quarnel payments ", ["list", "reconcile"]),
            ("quarnel payments list --", ["--journal", "--since"]),
            ("quarnel-mcp --", MCP_OPTIONS),
        ]
        script = "".join(f"source {s}\n" for s in sources.split())
        for line, _ in cases:
            script += (f"for c in (complete -C {shell_quote(line)}); "
                       "echo (string split -f1 \\t -- $c); end; echo '--end--'\n")
        done = subprocess.run([fish, "--no-config", "-c", script], capture_output=True, text=True,
                              timeout=60, env={**os.environ, "HOME": self.dir})
        self.assertEqual(done.returncode, 0, done.stderr)
        blocks = done.stdout.split("--end--\n")
        for (line, want), block in zip(cases, blocks):
            with self.subTest(line=line):
                self.assertEqual(sorted(set(block.split())), sorted(want))

    def test_zsh_syntax(self):
        zsh = shutil.which("zsh")
        if not zsh:
            self.skipTest("zsh is not installed")
        done = subprocess.run([zsh, "-n", os.path.join(COMPLETIONS, "_quarnel")],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(COMPLETIONS, "_quarnel"), encoding="utf-8") as f:
            self.assertEqual(f.readline().strip(), "#compdef quarnel quarnel-mcp")


if __name__ == "__main__":
    unittest.main(verbosity=2)
