#!/usr/bin/env python3
"""The manual pages against the programs they describe.

Every command that `quarnel help` lists has a section of its own in quarnel(1), and
every option that a usage listing prints (`quarnel -h`, `quarnel services search -h`,
`quarnel call REF -h`, `quarnel-mcp -h`, ...) is documented where its option set
belongs: the global and quarnel-mcp options under .SH OPTIONS, a command's options as
.TP items under its .SS heading. Both pages render without a groff warning.

CTest passes QUARNEL_SOURCE_DIR, QUARNEL_CLI and QUARNEL_MCP.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("QUARNEL_SOURCE_DIR", "")
PROGRAMS = {"quarnel": os.environ.get("QUARNEL_CLI", ""),
            "quarnel-mcp": os.environ.get("QUARNEL_MCP", "")}
# An option that no usage listing prints: the option reader answers -h and -help itself.
HELP_OPTIONS = {"h", "help"}
# Commands handled before any option set is read; the help text does not list them.
BUILTIN_COMMANDS = {"help", "version"}


def page_path(program):
    return os.path.join(SOURCE_DIR, "packaging", program + ".1")


def run(program, words, home):
    """Runs a program far from anything real: no marketplace, no keyring, no journal."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "XDG_STATE_HOME": os.path.join(home, "state"),
        "QUARNEL_BASE_URL": "http://127.0.0.1:1",
        "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-bus"),
    }
    return subprocess.run([PROGRAMS[program], *words], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


def usage_listing(stderr):
    """(set name, option names) of the usage listing in stderr, or None."""
    lines = stderr.splitlines()
    for i, line in enumerate(lines):
        match = re.fullmatch(r"Usage of (.+):", line)
        if match:
            options = {m.group(1) for m in (re.match(r"  -([^\s]+)", l) for l in lines[i + 1:]) if m}
            return match.group(1), options
    return None


def help_commands(help_text):
    """[(command words, operand placeholders)] from the Usage lines of `quarnel help`."""
    commands = []
    for line in help_text.splitlines():
        if not line.startswith("  quarnel "):
            continue
        words = re.sub(r"\[[^\]]*\]", " ", line).split()[1:]
        names = []
        for word in words:
            if word.startswith(("<", "-")):
                break
            names.append(word)
        operands = []
        for word in words[len(names):]:
            if not re.fullmatch(r"<[^>]+>", word):
                break
            operands.append(word.strip("<>"))
        *head, last = names
        for alternative in last.split("|"):
            commands.append((" ".join(head + [alternative]), operands))
    return commands


def page_sections(text):
    """The options under .SH OPTIONS and, per .SS of .SH COMMANDS, that command's options."""
    global_options, commands = set(), {}
    section, command, after_tp = "", None, False
    for line in text.splitlines():
        if line.startswith(".SH "):
            section, command = line[4:].strip().strip('"'), None
        elif line.startswith(".SS ") and section == "COMMANDS":
            command = line[4:].strip().strip('"').replace("\\-", "-")
            commands[command] = set()
        elif line.startswith(".TP"):
            after_tp = True
            continue
        elif after_tp:
            names = set(re.findall(r"(?<![\w-])--?([A-Za-z0-9][A-Za-z0-9-]*)", line.replace("\\-", "-")))
            if section == "OPTIONS":
                global_options |= names
            elif section == "COMMANDS" and command is not None:
                commands[command] |= names
        after_tp = False
    return global_options, commands


def compare(page, where, how, listed, documented):
    """The lines that say what differs between a usage listing and a page's section."""
    problems = []
    for name in sorted(listed - documented):
        problems.append(f"{page} does not document the option --{name}, which `{how}` prints: "
                        f"add a .TP item for --{name} under {where}")
    for name in sorted(documented - listed - HELP_OPTIONS):
        problems.append(f"{page} documents the option --{name} under {where}, but `{how}` "
                        f"prints no such option: remove it from the page")
    return problems


class ManPagesTest(unittest.TestCase):
    def setUp(self):
        for program, path in PROGRAMS.items():
            if not path or not os.access(path, os.X_OK):
                self.fail(f"the program {program} to compare with is missing ({path!r}); "
                          "CTest sets QUARNEL_CLI and QUARNEL_MCP")
        self.home = tempfile.mkdtemp(prefix="quarnel-man-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def read_page(self, program):
        with open(page_path(program), encoding="utf-8") as f:
            return f.read()

    def test_pages_render_without_warnings(self):
        groff = shutil.which("groff")
        if not groff:
            self.skipTest("groff is not installed")
        for program in PROGRAMS:
            with self.subTest(page=program):
                done = subprocess.run([groff, "-man", "-ww", "-z", page_path(program)],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr, "", f"groff warns about {program}.1")

    def test_quarnel_page_documents_every_command_and_option(self):
        page = "quarnel(1) (packaging/quarnel.1)"
        global_options, sections = page_sections(self.read_page("quarnel"))
        problems = []

        done = run("quarnel", ["-h"], self.home)
        listing = usage_listing(done.stderr)
        self.assertIsNotNone(listing, f"`quarnel -h` printed no usage listing: {done.stderr}")
        problems += compare(page, ".SH OPTIONS", "quarnel -h", listing[1], global_options)

        help_text = run("quarnel", ["help"], self.home).stdout
        commands = help_commands(help_text)
        self.assertIn("services search", [c for c, _ in commands], help_text)
        for command, operands in commands:
            if command not in sections:
                problems.append(f"{page} has no section for the command `quarnel {command}`, "
                                f"which `quarnel help` lists: add '.SS {command}' under .SH COMMANDS")
            how = " ".join(["quarnel", command, *operands, "-h"])
            found = usage_listing(run("quarnel", how.split()[1:], self.home).stderr)
            if found is None:
                listed = set()
            else:
                self.assertEqual(found[0], command, f"`{how}` lists another option set")
                listed = found[1]
            problems += compare(page, f"'.SS {command}'", how, listed, sections.get(command, set()))
        for command in sorted(set(sections) - {c for c, _ in commands} - BUILTIN_COMMANDS):
            problems.append(f"{page} has a section '.SS {command}', but `quarnel help` lists no "
                            f"such command: remove the section or add the command to the help text")
        if problems:
            self.fail("the manual page has drifted from the program:\n" + "\n".join(problems))

    def test_quarnel_mcp_page_documents_every_option(self):
        page = "quarnel-mcp(1) (packaging/quarnel-mcp.1)"
        options, _ = page_sections(self.read_page("quarnel-mcp"))
        done = run("quarnel-mcp", ["-h"], self.home)
        self.assertEqual(done.returncode, 0, done.stderr)
        listing = usage_listing(done.stderr)
        self.assertIsNotNone(listing, f"`quarnel-mcp -h` printed no usage listing: {done.stderr}")
        self.assertIn("file-root", listing[1])
        problems = compare(page, ".SH OPTIONS", "quarnel-mcp -h", listing[1], options)
        if problems:
            self.fail("the manual page has drifted from the program:\n" + "\n".join(problems))


class ParsingTest(unittest.TestCase):
    """The readers above on small fixtures, so that a change of layout cannot make the
    comparison vacuous."""

    def test_help_lines_give_commands_and_operands(self):
        text = ("Usage:\n"
                "  quarnel [--base-url URL] [--profile NAME] services search [query]\n"
                "  quarnel [--base-url URL] call <serviceRef> --max-amount-atomic N [--data JSON]\n"
                "  quarnel [--profile NAME] signer import|status|delete\n"
                "  quarnel doctor\n")
        self.assertEqual(help_commands(text), [
            ("services search", []), ("call", ["serviceRef"]), ("signer import", []),
            ("signer status", []), ("signer delete", []), ("doctor", [])])

    def test_listing_and_page_sections(self):
        listing = ("flag provided but not defined: -x\nUsage of call:\n  -data string\n"
                   "    \trequest parameters (default \"{}\")\n  -yes\n    \tskip\n")
        self.assertEqual(usage_listing(listing), ("call", {"data", "yes"}))
        page = (".SH OPTIONS\n.TP\n.BI \\-\\-base\\-url \" URL\"\ntext \\-\\-not\\-this\n"
                ".SH COMMANDS\n.SS call\n.TP\n.B \\-\\-yes\nConfirm.\n.SS doctor\n"
                ".SH FILES\n.TP\n.I \\-\\-nothing\n")
        self.assertEqual(page_sections(page), ({"base-url"}, {"call": {"yes"}, "doctor": set()}))

    def test_differences_name_what_is_missing(self):
        problems = compare("p(1)", "'.SS call'", "quarnel call REF -h", {"yes", "journal"}, {"yes", "old"})
        self.assertEqual(len(problems), 2)
        self.assertIn("does not document the option --journal, which `quarnel call REF -h` prints", problems[0])
        self.assertIn("under '.SS call'", problems[0])
        self.assertIn("documents the option --old under '.SS call'", problems[1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
