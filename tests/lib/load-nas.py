#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# A NAS sending a load: the requests of a radclient file, IN_FLIGHT of them
# at a time, each once, and radclient's summary (-s) of what came back.
# radclient 3.2.7 cannot do this: with -p it ends its run, silently and
# without counting them lost, once a request still unanswered on its last
# try was sent in an earlier second, so most of a file is never sent.
#
#   load-nas.py -p IN_FLIGHT -t TIMEOUT -f FILE SERVER[:PORT] auth|acct|auto SECRET
#
# The file is radclient's: a request a paragraph, "Name = value" pairs
# apart by commas or lines; auto takes each request's kind from its
# Packet-Type. Only the attributes below are known; another is an error.
# Logins are signed with Message-Authenticator, as radclient 3.2.7 signs
# them. A reply whose Response Authenticator, or Message-Authenticator where
# it has one, is wrong is no reply; a request without a reply within TIMEOUT
# seconds is lost. After radclient's summary, the time from the first
# request to the last answer and the answers' latencies (p50, p99), which
# radclient does not give: what the NAS sees of a server under this load.
import argparse
import ipaddress
import os
import re
import select
import socket
import struct
import sys
import time

from radius_packet import MESSAGE_AUTHENTICATOR, answers, attribute, attributes, hidden, md5_authenticator
from radius_packet import signature, signed_right

ACCESS_REQUEST, ACCESS_REJECT, ACCOUNTING_REQUEST = 1, 3, 4
packet_types = {"Access-Request": ACCESS_REQUEST, "Accounting-Request": ACCOUNTING_REQUEST}
ports = {ACCESS_REQUEST: 1812, ACCOUNTING_REQUEST: 1813}
commands = {"auth": ACCESS_REQUEST, "acct": ACCOUNTING_REQUEST, "auto": None}
# name: (number, how the value is written)
known = {
    "User-Name": (1, "string"),
    "User-Password": (2, "password"),
    "NAS-IP-Address": (4, "ipv4"),
    "Acct-Status-Type": (40, {"Start": 1, "Stop": 2, "Interim-Update": 3}),
    "Acct-Session-Id": (44, "string"),
    "NAS-IPv6-Address": (95, "ipv6"),
}
escapes = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\"}
pair = re.compile(r'\s*([A-Za-z0-9-]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^,\s]*)\s*(?:,|$)')


def requests(text):
    """Each paragraph of TEXT as a list of (name, value)."""
    for paragraph in re.split(r"\n\s*\n", text):
        line = " ".join(paragraph.split("\n")).strip()
        if not line:
            continue
        pairs, at = [], 0
        while at < len(line):
            found = pair.match(line, at)
            if not found or found.end() == at:
                sys.exit("load-nas.py: cannot read %r" % line[at:])
            name, value = found.group(1), found.group(2)
            if value.startswith('"'):
                value = re.sub(r"\\(.)", lambda m: escapes.get(m.group(1), m.group(1)), value[1:-1])
            pairs.append((name, value))
            at = found.end()
        yield pairs


def encoded(name, value, secret, authenticator):
    if name not in known:
        sys.exit("load-nas.py: unknown attribute %s" % name)
    number, kind = known[name]
    if kind == "string":
        data = value.encode()
    elif kind == "password":
        data = hidden(value.encode(), secret, authenticator)
    elif kind == "ipv4":
        data = ipaddress.IPv4Address(value).packed
    elif kind == "ipv6":
        data = ipaddress.IPv6Address(value).packed
    else:
        data = struct.pack("!I", kind[value] if value in kind else int(value))
    return attribute(number, data)


def packet(pairs, default_code, identifier, secret):
    """The request of PAIRS as sent, its code and its authenticator."""
    code = default_code
    for name, value in pairs:
        if name == "Packet-Type":
            code = packet_types[value]
    if code is None:
        sys.exit("load-nas.py: a request without Packet-Type in auto mode")
    authenticator = os.urandom(16) if code == ACCESS_REQUEST else bytes(16)
    attrs = b"".join(encoded(n, v, secret, authenticator) for n, v in pairs if n != "Packet-Type")
    if code == ACCESS_REQUEST:
        # Message-Authenticator first, over the packet with it zero.
        attrs = attribute(MESSAGE_AUTHENTICATOR, bytes(16)) + attrs
        head = struct.pack("!BBH", code, identifier, 20 + len(attrs))
        attrs = attrs[:2] + signature(secret, head + authenticator + attrs) + attrs[18:]
    else:
        head = struct.pack("!BBH", code, identifier, 20 + len(attrs))
        authenticator = md5_authenticator(head, authenticator, attrs, secret)
    return head + authenticator + attrs, code, authenticator


def genuine(reply, secret, authenticator):
    if len(reply) < 20 or struct.unpack("!H", reply[2:4])[0] != len(reply):
        return False
    if not answers(reply, secret, authenticator):
        return False
    for at, kind, _ in attributes(reply):
        if kind == MESSAGE_AUTHENTICATOR and reply[at + 1] == 18 and not signed_right(reply, at, secret, authenticator):
            return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-p", type=int, default=1, dest="in_flight")
    parser.add_argument("-t", type=float, default=3.0, dest="timeout")
    parser.add_argument("-f", required=True, dest="file")
    parser.add_argument("server")
    parser.add_argument("command", choices=commands)
    parser.add_argument("secret")
    o = parser.parse_args()
    if not 1 <= o.in_flight <= 256:
        sys.exit("load-nas.py: 1 to 256 in flight, one socket's identifiers")
    secret = o.secret.encode()
    host, port = o.server, None
    if host.startswith("["):
        host, _, rest = host[1:].partition("]")
        port = int(rest[1:]) if rest.startswith(":") else None
    elif host.count(":") == 1:
        host, port = host.split(":")
        port = int(port)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    with open(o.file) as f:
        queue = list(requests(f.read()))
    queue.reverse()
    free = list(range(256))
    outstanding = {}  # identifier: (authenticator, deadline, sent)
    accepted = rejected = lost = 0
    latencies = []
    first = last = time.monotonic()
    while queue or outstanding:
        while queue and len(outstanding) < o.in_flight:
            identifier = free.pop(0)
            data, code, authenticator = packet(queue.pop(), commands[o.command], identifier, secret)
            sock.sendto(data, (host, port or ports[code]))
            sent = time.monotonic()
            outstanding[identifier] = (authenticator, sent + o.timeout, sent)
        now = time.monotonic()
        for identifier in [i for i, (_, deadline, _) in outstanding.items() if deadline <= now]:
            del outstanding[identifier]
            free.append(identifier)
            lost += 1
        if not outstanding:
            continue
        wait = max(0.0, min(deadline for _, deadline, _ in outstanding.values()) - now)
        if not select.select([sock], [], [], wait)[0]:
            continue
        reply = sock.recv(4096)
        if len(reply) < 20 or reply[1] not in outstanding:
            continue
        if not genuine(reply, secret, outstanding[reply[1]][0]):
            continue
        last = time.monotonic()
        latencies.append(last - outstanding.pop(reply[1])[2])
        free.append(reply[1])
        if reply[0] == ACCESS_REJECT:
            rejected += 1
        else:
            accepted += 1
    print("Packet summary:\n\tAccepted      : %d\n\tRejected      : %d\n\tLost          : %d" % (accepted, rejected, lost))
    latencies.sort()
    print("\tAnswered in   : %.3f s" % (last - first))
    for name, share in (("p50", 0.5), ("p99", 0.99)):
        print("\tLatency %s   : %.2f ms" % (name, latencies[int(share * (len(latencies) - 1))] * 1e3 if latencies else 0))
    sys.exit(1 if lost else 0)


main()
