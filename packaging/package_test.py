#!/usr/bin/env python3
"""Installation and the Debian package.

`cmake --install` into a DESTDIR tree lays out exactly the two programs, their manual
pages and the completions. `cpack -G DEB` makes a package with the same files, whose
Depends name the package of every shared library the programs load; unpacked into a
throwaway root, the programs run from there. Missing tools (cpack, dpkg-deb) make the
package test skip (exit status 77) with a message.

CTest passes QUARNEL_BUILD_DIR.
"""
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = os.environ.get("QUARNEL_BUILD_DIR", "")

INSTALLED = {
    "usr/bin/quarnel",
    "usr/bin/quarnel-mcp",
    "usr/share/man/man1/quarnel.1.gz",
    "usr/share/man/man1/quarnel-mcp.1.gz",
    "usr/share/bash-completion/completions/quarnel",
    "usr/share/bash-completion/completions/quarnel-mcp",
    "usr/share/zsh/vendor-completions/_quarnel",
    "usr/share/fish/vendor_completions.d/quarnel.fish",
    "usr/share/fish/vendor_completions.d/quarnel-mcp.fish",
}


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def tree_size(root):
    return sum(os.lstat(os.path.join(root, f)).st_size for f in files_under(root))


def run(*words, **options):
    done = subprocess.run(list(words), capture_output=True, text=True, timeout=240, **options)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(words)} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done.stdout


def check_programs_run(test, root):
    """The installed programs, started from the tree at root, print their version."""
    env = {"PATH": "/usr/bin:/bin", "HOME": root, "QUARNEL_BASE_URL": "not a url"}
    test.assertEqual(run(os.path.join(root, "usr/bin/quarnel"), "version", env=env), "0.1.0\n")
    test.assertEqual(run(os.path.join(root, "usr/bin/quarnel-mcp"), "--version", env=env), "0.1.0\n")
    with gzip.open(os.path.join(root, "usr/share/man/man1/quarnel.1.gz"), "rt") as page:
        test.assertIn(".TH QUARNEL 1", page.read())


def owning_package(library):
    """The Debian package that ships the file library (a resolved path)."""
    for path in (library, os.path.realpath(library)):
        for candidate in {path, re.sub(r"^/usr/lib/", "/lib/", path), re.sub(r"^/lib/", "/usr/lib/", path)}:
            done = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
            if done.returncode == 0:
                return done.stdout.split(":")[0].strip()
    return None


class BuildTreeTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(os.path.join(BUILD_DIR, "cmake_install.cmake")),
                        f"no build tree at {BUILD_DIR!r}; CTest sets QUARNEL_BUILD_DIR")
        self.dir = tempfile.mkdtemp(prefix="quarnel-install-")
        self.addCleanup(shutil.rmtree, self.dir, True)


class InstallTest(BuildTreeTest):
    def test_install_into_destdir(self):
        root = os.path.join(self.dir, "root")
        run("cmake", "--install", BUILD_DIR, "--prefix", "/usr", env={**os.environ, "DESTDIR": root})
        self.assertEqual(files_under(root), INSTALLED)
        check_programs_run(self, root)
        print(f"installed tree: {tree_size(root)} bytes (unstripped)", file=sys.stderr)

    def test_install_into_another_prefix(self):
        prefix = os.path.join(self.dir, "opt")
        run("cmake", "--install", BUILD_DIR, "--prefix", prefix)
        self.assertEqual(files_under(prefix), {f.removeprefix("usr/") for f in INSTALLED})


class DebianPackageTest(BuildTreeTest):
    def test_debian_package(self):
        out = os.path.join(self.dir, "deb")
        run("cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out)
        debs = glob.glob(os.path.join(out, "quarnel_0.1.0_*.deb"))
        self.assertEqual(len(debs), 1, os.listdir(out))
        deb = debs[0]
        print(f"{os.path.basename(deb)}: {os.path.getsize(deb)} bytes", file=sys.stderr)

        listed = {re.sub(r"^\./", "", line.split()[-1]) for line in run("dpkg-deb", "-c", deb).splitlines()
                  if not line.startswith("d")}
        self.assertEqual(listed, INSTALLED)

        fields = {name: run("dpkg-deb", "-f", deb, name).strip()
                  for name in ("Package", "Version", "Architecture", "Depends", "Section")}
        self.assertEqual(fields["Package"], "quarnel")
        self.assertEqual(fields["Version"], "0.1.0")
        self.assertEqual(fields["Architecture"], run("dpkg", "--print-architecture").strip())
        depends = {re.split(r"[\s(]", alternative.strip())[0]
                   for clause in fields["Depends"].split(",") for alternative in clause.split("|")}

        root = os.path.join(self.dir, "root")
        run("dpkg-deb", "-x", deb, root)
        check_programs_run(self, root)
        # Every shared library that the programs link (their NEEDED entries) comes from
        # a package in Depends.
        needed = {}
        for program in ("quarnel", "quarnel-mcp"):
            binary = os.path.join(root, "usr/bin", program)
            sonames = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", binary))
            listing = run("ldd", binary)
            paths = dict(re.findall(r"^\s*(\S+) => (/\S+)", listing, re.M))
            # The dynamic loader is listed by its path alone; a program linked with a
            # static C++ runtime names it among its NEEDED entries.
            paths.update((os.path.basename(path), path)
                         for path in re.findall(r"^\s*(/\S+) \(0x", listing, re.M))
            self.assertTrue(sonames, f"{program} links no shared library")
            for soname in sonames:
                self.assertIn(soname, paths, f"{program} needs {soname}, which ldd cannot find")
                needed[paths[soname]] = program
        # The keyring is spoken to on the session bus directly: neither libsecret nor
        # GLib is linked (nor loaded).
        self.assertFalse(any("libsecret" in path or "libglib" in path for path in needed), needed)
        # So is libpq, by a PostgreSQL payment journal alone.
        self.assertFalse(any("libpq" in path for path in needed), needed)
        for library, program in sorted(needed.items()):
            package = owning_package(library)
            self.assertIsNotNone(package, f"no package ships {library}")
            self.assertIn(package, depends, f"{program} loads {library} from {package}, which "
                                            f"Depends ({fields['Depends']}) does not name")
        for expected in ("libc6", "libcurl4", "libpq5"):
            self.assertIn(expected, depends)


DEB_TOOLS = ("cpack", "dpkg-deb", "dpkg-shlibdeps", "ldd", "readelf")

if __name__ == "__main__":
    # package_test.py DebianPackageTest: the package alone, skipped (status 77) when a
    # tool it needs is missing.
    if "DebianPackageTest" in sys.argv[1:]:
        missing = [tool for tool in DEB_TOOLS if not shutil.which(tool)]
        if missing:
            print(f"SKIP: the Debian package is not built: {', '.join(missing)} not installed "
                  "(apt-get install dpkg-dev cmake)", file=sys.stderr)
            sys.exit(77)
    unittest.main(verbosity=2)
