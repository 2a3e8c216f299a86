#!/usr/bin/env python3
"""Helpers of scripts/demo.

  demo_helper.py import QUARNEL         make a demo key and type it at `quarnel signer import`
                                        through a pseudo-terminal, once echo is off
  demo_helper.py ledger BASE_URL        print the demo marketplace's ledger
  demo_helper.py field FILE KEY         print one top-level field of a JSON document
  demo_helper.py paid BEFORE AFTER BUYER PRICE
                                        show the buyer's balance before and after; fail
                                        unless it fell by exactly PRICE
"""
import json
import os
import pty
import secrets
import select
import sys
import termios
import time
import urllib.request

# secp256k1's group order: a private key is a number from 1 to ORDER - 1.
ORDER = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
# The demo marketplace opens every buyer's account with 10 USDC (atomic units) and
# lists an account in its ledger only once it has been used.
OPENING_BALANCE = 10_000_000


def fresh_key():
    while True:
        key = secrets.token_bytes(32)
        if 0 < int.from_bytes(key, "big") < ORDER:
            return bytearray(key.hex().encode())


def read_some(fd, timeout):
    ready, _, _ = select.select([fd], [], [], timeout)
    if not ready:
        return b""
    try:
        return os.read(fd, 4096) or None
    except OSError:  # EIO: the program has ended and closed the terminal
        return None


def import_key(quarnel):
    key = fresh_key()
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(quarnel, [quarnel, "signer", "import"])
    shown = b""
    deadline = time.monotonic() + 60
    # Type only once the prompt is there and the terminal no longer echoes.
    while b"private key" not in shown or termios.tcgetattr(fd)[3] & termios.ECHO:
        chunk = read_some(fd, 0.05)
        if chunk is None or time.monotonic() > deadline:
            sys.exit("quarnel signer import did not ask for the key:\n" + shown.decode(errors="replace"))
        shown += chunk
    os.write(fd, bytes(key) + b"\n")
    while (chunk := read_some(fd, 60)) is not None:
        shown += chunk
    _, status = os.waitpid(pid, 0)
    leaked = bytes(key).lower() in shown.lower()
    for i in range(len(key)):
        key[i] = 0
    if leaked:
        sys.exit("the key appeared on the terminal; stopping")
    sys.stdout.write(shown.replace(b"\r\n", b"\n").decode(errors="replace"))
    sys.stdout.flush()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(code)


def ledger(base_url):
    with urllib.request.urlopen(base_url + "/_demo/ledger", timeout=30) as response:
        print(json.dumps(json.load(response), indent=2))


def field(path, key):
    with open(path, encoding="utf-8") as f:
        print(json.load(f)[key])


def balance(path, address):
    """The account's balance, and whether the ledger lists the account yet."""
    with open(path, encoding="utf-8") as f:
        balances = json.load(f)["balances"]
    return int(balances.get(address, OPENING_BALANCE)), address in balances


def paid(before_path, after_path, buyer, price):
    before, listed = balance(before_path, buyer)
    after, _ = balance(after_path, buyer)
    opening = "" if listed else " (the opening balance of an account not used yet)"
    print(f"buyer {buyer}")
    print(f"  balance before: {before} atomic units{opening}")
    print(f"  balance after:  {after} atomic units")
    print(f"  paid:           {before - after} atomic units; quoted price {price}")
    if before - after != int(price):
        sys.exit("the buyer's balance did not fall by exactly the quoted price")
    print("The balance fell by exactly the quoted price.")


def main(argv):
    commands = {"import": (import_key, 1), "ledger": (ledger, 1), "field": (field, 2), "paid": (paid, 4)}
    if len(argv) < 2 or argv[1] not in commands or len(argv) - 2 != commands[argv[1]][1]:
        sys.exit(__doc__)
    command, _ = commands[argv[1]]
    command(*argv[2:])


if __name__ == "__main__":
    main(sys.argv)
