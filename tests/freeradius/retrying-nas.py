#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# A NAS that retries as real ones do: each request sent again, byte for byte
# (same source port, identifier and authenticator), every INTERVAL seconds
# until answered, at most TRIES times in all. For SECONDS it sends an
# Accounting-Request (Start, a user and session of its own) every ACCT
# seconds and a PAP Access-Request for alice with PASSWORD (NAS-IP-Address
# of its own, so that every form differs; signed with Message-Authenticator)
# every AUTH seconds, to 127.0.0.1 with the secret testing123. Then it waits
# for the last ones to be answered or given up, and prints one line per
# event:
#
#   KIND FORM SENT SENDS ANSWERED REPLY
#
# KIND acct or auth; FORM the body the back end should receive; SENT the
# wall-clock time of the first send; SENDS how many times it went out;
# ANSWERED the time of the answer, or "-"; REPLY Accounting-Response,
# Access-Accept, Access-Reject or "none".
#
#   retrying-nas.py SECONDS ACCT AUTH PASSWORD [TRIES INTERVAL]
import hashlib
import hmac
import os
import selectors
import socket
import struct
import sys
import time

seconds, acct_every, auth_every = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
password = sys.argv[4].encode()
tries = int(sys.argv[5]) if len(sys.argv) > 5 else 3
interval = float(sys.argv[6]) if len(sys.argv) > 6 else 5.0
secret = b"testing123"
codes = {2: "Access-Accept", 3: "Access-Reject", 5: "Accounting-Response"}


def attr(kind, value):
    return struct.pack("!BB", kind, len(value) + 2) + value


def accounting(n):
    user = b"retry%d-%d" % (os.getpid() % 10000, n)
    attrs = attr(1, user) + attr(40, struct.pack("!I", 1)) + attr(44, b"s-%s" % user) + attr(4, socket.inet_aton("10.0.3.1"))
    header = struct.pack("!BBH", 4, n % 256, 20 + len(attrs))
    packet = header + hashlib.md5(header + bytes(16) + attrs + secret).digest() + attrs
    form = "User-Name=%s&client_ua=&mode=acct&sip=10.0.3.1&status=Start" % user.decode()
    return packet, 1813, form


def login(n):
    authenticator = os.urandom(16)
    hidden = b""
    padded = password.ljust((len(password) + 15) // 16 * 16 or 16, b"\0")
    previous = authenticator
    for i in range(0, len(padded), 16):
        key = hashlib.md5(secret + previous).digest()
        previous = bytes(a ^ b for a, b in zip(padded[i:i + 16], key))
        hidden += previous
    nas = "10.4.%d.%d" % (n // 250, n % 250 + 1)
    # Signed with Message-Authenticator, as NASes are today: a server that
    # requires it for this client (FreeRADIUS 3.2.7 does, once it has seen
    # one signed login from it) drops the login otherwise.
    attrs = attr(1, b"alice") + attr(2, hidden) + attr(4, socket.inet_aton(nas)) + attr(80, bytes(16))
    header = struct.pack("!BBH", 1, n % 256, 20 + len(attrs))
    attrs = attrs[:-16] + hmac.new(secret, header + authenticator + attrs, hashlib.md5).digest()
    packet = header + authenticator + attrs
    form = "User-Name=alice&client_ua=&mode=radreq&sip=%s&status=Access-Request" % nas
    return packet, 1812, form


selector = selectors.DefaultSelector()
events = []
start = time.monotonic()
offset = time.time() - start
next_acct, next_auth = 0.0, 0.0
acct_count = auth_count = 0


def send(event, now):
    event["sock"].sendto(event["packet"], ("127.0.0.1", event["port"]))
    event["sends"] += 1
    event["next"] = now + interval


while True:
    now = time.monotonic()
    elapsed = now - start
    if elapsed < seconds:
        while next_acct <= elapsed or next_auth <= elapsed:
            if next_acct <= next_auth:
                kind, (packet, port, form) = "acct", accounting(acct_count)
                acct_count += 1
                next_acct += acct_every
            else:
                kind, (packet, port, form) = "auth", login(auth_count)
                auth_count += 1
                next_auth += auth_every
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind(("127.0.0.1", 0))
            event = {"kind": kind, "packet": packet, "port": port, "form": form, "sock": sock, "sent": now + offset,
                     "sends": 0, "answered": None, "reply": "none", "done": False}
            events.append(event)
            selector.register(sock, selectors.EVENT_READ, event)
            send(event, now)
    pending = [e for e in events if not e["done"]]
    if elapsed >= seconds and not pending:
        break
    deadline = min([e["next"] for e in pending] + ([start + min(next_acct, next_auth)] if elapsed < seconds else []))
    for key, _ in selector.select(max(0.0, min(deadline - time.monotonic(), 0.05))):
        event = key.data
        reply = event["sock"].recv(4096)
        if len(reply) < 20 or reply[1] != event["packet"][1] or event["done"]:
            continue
        event["answered"] = time.time()
        event["reply"] = codes.get(reply[0], "code-%d" % reply[0])
        event["done"] = True
        selector.unregister(event["sock"])
    now = time.monotonic()
    for event in pending:
        if not event["done"] and event["next"] <= now:
            if event["sends"] < tries:
                send(event, now)
            else:
                event["done"] = True
                selector.unregister(event["sock"])

for e in events:
    answered = "%.3f" % e["answered"] if e["answered"] else "-"
    print(e["kind"], e["form"], "%.3f" % e["sent"], e["sends"], answered, e["reply"])
