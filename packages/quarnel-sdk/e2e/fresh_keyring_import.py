#!/usr/bin/env python3
"""Imports a key into several fresh throwaway keyrings, one keyring per run, and checks
that each stored item carries exactly the two attributes "service" and "username".

    fresh_keyring_import.py IMPORT_PROGRAM [RUNS]

IMPORT_PROGRAM is mcp_test_key_import (the library's own Import). Each run starts
scripts/with-test-keyring afresh and calls this file again inside it with --inner.

What is checked, inside each keyring:
  * the CreateItem call on the bus carries exactly the two attributes;
  * the keyring file holds one item whose attribute names are exactly the two (the
    file keeps attribute names in the clear, values hashed) and whose item type is 0,
    the generic secret: the store sent no schema;
  * the item's Attributes property, read straight from the bus, holds the two values.
    gnome-keyring reports one more, "xdg:schema" = "org.freedesktop.Secret.Generic",
    for every item it has read back from its file (it re-reads the file whenever the
    file's modification second differs from the one it saw last); that name is its
    rendering of item type 0 and is not stored as an attribute. `secret-tool search`
    hides that name, so it cannot show the difference.
"""
import os
import re
import struct
import subprocess
import sys
import time

KEY = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80"
PROFILE = "fresh-import"
LOGIN = "/org/freedesktop/secrets/collection/login"
HEADER = b"GnomeKeyring\n\r\0\n"


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def u32(self):
        (value,) = struct.unpack_from(">I", self.data, self.at)
        self.at += 4
        return value

    def string(self):
        size = self.u32()
        if size == 0xFFFFFFFF:
            return None
        text = self.data[self.at:self.at + size].decode()
        self.at += size
        return text

    def skip(self, count):
        self.at += count


def stored_items(path):
    """(type, attribute names) of each item in the clear part of a keyring file."""
    r = Reader(open(path, "rb").read())
    if r.data[:16] != HEADER:
        fail(f"{path} is not a keyring file")
    r.skip(16 + 4)
    r.string()            # label
    r.skip(8 + 8 + 4 + 4 + 4 + 8 + 16)  # times, flags, lock timeout, iterations, salt, reserved
    items = []
    for _ in range(r.u32()):
        r.u32()           # id
        item_type = r.u32()
        names = []
        for _ in range(r.u32()):
            names.append(r.string())
            if r.u32() == 0:
                r.string()
            else:
                r.u32()
        items.append((item_type, sorted(names)))
    return items


def gdbus(path, interface, prop):
    return subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", path,
         "--method", "org.freedesktop.DBus.Properties.Get", interface, prop],
        check=True, capture_output=True, text=True).stdout


def inner(program):
    monitor = subprocess.Popen(["dbus-monitor", "--session", "type=method_call,member=CreateItem"],
                               stdout=subprocess.PIPE, text=True)
    for line in monitor.stdout:  # watching once the monitor's own name is gone
        if "member=NameLost" in line:
            break
    run = subprocess.run([program, PROFILE], input=KEY, capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"import failed: {run.stderr}")
    time.sleep(0.2)
    monitor.terminate()
    sent = re.sub(r"\s+", "", monitor.stdout.read())
    sent = sent[sent.find("member=CreateItem"):]
    attributes = sent[sent.find('"org.freedesktop.Secret.Item.Attributes"'):]
    attributes = attributes[:attributes.find("]")]
    entries = re.findall(r'dictentry\(string"([^"]*)"string"([^"]*)"\)', attributes)
    if sorted(entries) != [("service", "quarnel.evm-signer"), ("username", PROFILE)]:
        fail(f"CreateItem sent attributes {entries}")

    keyring = os.path.join(os.environ["XDG_DATA_HOME"], "keyrings", "login.keyring")
    items = stored_items(keyring)
    if items != [(0, ["service", "username"])]:
        fail(f"the keyring file holds {items}")

    paths = re.findall(LOGIN + r"/\d+", gdbus(LOGIN, "org.freedesktop.Secret.Collection", "Items"))
    if len(paths) != 1:
        fail(f"the login collection holds {paths}")
    reported = dict(re.findall(r"'([^']*)': '([^']*)'",
                               gdbus(paths[0], "org.freedesktop.Secret.Item", "Attributes")))
    if reported.get("xdg:schema") == "org.freedesktop.Secret.Generic":
        del reported["xdg:schema"]  # the daemon's name for item type 0, checked in the file
    if reported != {"service": "quarnel.evm-signer", "username": PROFILE}:
        fail(f"the item reports attributes {reported}")
    print("ok: exactly service and username")


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--inner":
        if not os.environ.get("QUARNEL_THROWAWAY_KEYRING"):
            fail("--inner runs only inside scripts/with-test-keyring")
        return inner(sys.argv[2])
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    for n in range(runs):
        result = subprocess.run([os.path.join(root, "scripts", "with-test-keyring"), sys.executable,
                                 os.path.abspath(__file__), "--inner", program])
        if result.returncode != 0:
            fail(f"run {n + 1} of {runs}")


if __name__ == "__main__":
    main()
