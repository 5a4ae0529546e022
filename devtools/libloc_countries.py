#!/usr/bin/python3
"""Writes the country of every network of a libloc database as the text list
that ipdb_build reads: CIDR<TAB>country<TAB>region<TAB>city, country names in
Chinese from iso-codes' translations (English where there is none).

Usage: libloc_countries.py [LOCATION_DB]   (default: Debian's libloc-database)

Networks that only repeat the country of the network around them are left out
(the most specific network answers in the IPDB tree, so the answer is the
same), which keeps the file small. Loopback and private networks are written
with the words the chat's location rules expect.
"""

import gettext
import ipaddress
import json
import socket
import sys

import location

DEFAULT_DB = "/usr/share/libloc-location/location.db"
ISO_CODES = "/usr/share/iso-codes/json"
LOCALE_DIR = "/usr/share/locale"

LOCAL_MACHINE = "本机地址"
PRIVATE_NETWORK = "局域网"

LOOPBACK = ["127.0.0.0/8", "::1/128"]
PRIVATE = [
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",  # RFC 1918
    "100.64.0.0/10",                                  # carrier-grade NAT
    "169.254.0.0/16", "fe80::/10",                    # link-local
    "fc00::/7",                                       # unique local
]


def translator(domain):
    try:
        return gettext.translation(domain, LOCALE_DIR, ["zh_CN"]).gettext
    except OSError:
        return lambda text: text


def country_names(db):
    """Code -> name, Chinese where iso-codes has it, else English."""
    names = {c.code: c.name for c in db.countries if c.name}
    # Withdrawn codes first, so that a code in use today wins over an old one.
    withdrawn = json.load(open(f"{ISO_CODES}/iso_3166-3.json", encoding="utf-8"))["3166-3"]
    zh3 = translator("iso_3166-3")
    for entry in sorted(withdrawn, key=lambda e: e.get("withdrawal_date", "")):
        if "alpha_2" in entry:
            names[entry["alpha_2"]] = zh3(entry["name"])
    current = json.load(open(f"{ISO_CODES}/iso_3166-1.json", encoding="utf-8"))["3166-1"]
    zh1 = translator("iso_3166-1")
    for entry in current:
        names[entry["alpha_2"]] = zh1(entry["name"])
    return names


def span(network):
    """(family, first, last) of a network, as libloc's networks give it, for
    cheap containment tests."""
    family = socket.AF_INET if network.version == 4 else socket.AF_INET6
    return (family, int(network.network_address), int(network.broadcast_address))


def bounds(net):
    """(family, first, last) of a libloc network. The raw address bytes are
    four times faster to read than the address texts."""
    try:
        return (net.family, int.from_bytes(net._first_address, "big"),
                int.from_bytes(net._last_address, "big"))
    except AttributeError:
        return (net.family, int(ipaddress.ip_address(net.first_address)),
                int(ipaddress.ip_address(net.last_address)))


def inside(inner, outer):
    return inner[0] == outer[0] and outer[1] <= inner[1] and inner[2] <= outer[2]


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_DB
    db = location.Database(path)
    names = country_names(db)
    special = [(ipaddress.ip_network(n), (LOCAL_MACHINE, LOCAL_MACHINE, "")) for n in LOOPBACK]
    special += [(ipaddress.ip_network(n), (PRIVATE_NETWORK, "", "")) for n in PRIVATE]

    out = sys.stdout
    for network, values in special:
        out.write(f"{network}\t" + "\t".join(values) + "\n")
    special_spans = [span(network) for network, _ in special]

    # Networks come in tree order, each after the networks that hold it, so a
    # stack of the open enclosing networks gives each one's inherited country.
    stack = []  # (span, country code)
    written = 0
    for net in db.networks:
        here = bounds(net)
        while stack and not inside(here, stack[-1][0]):
            stack.pop()
        inherited = stack[-1][1] if stack else ""
        code = net.country_code or inherited  # no country of its own: the enclosing one holds
        stack.append((here, code))
        if code == inherited or any(inside(here, s) for s in special_spans):
            continue
        out.write(f"{net}\t{names.get(code, code)}\t\t\n")
        written += 1
    print(f"libloc_countries: {written} networks from {path}", file=sys.stderr)


if __name__ == "__main__":
    main()
