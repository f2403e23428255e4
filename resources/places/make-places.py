#!/usr/bin/env python3
"""Makes places.csv, the small built-in gazetteer, from tzdata's zone.tab and iso3166.tab
(both public domain, shipped by Debian's tzdata package).

One row per time-zone city: name (the last part of the zone name, "_" as a space), state
(empty: zone.tab has none), country (from iso3166.tab), latitude, longitude (degrees).

    python3 resources/places/make-places.py > resources/places/places.csv
"""
import csv
import sys

ZONEINFO = "/usr/share/zoneinfo"


def degrees(text, width):
    sign = -1 if text[0] == "-" else 1
    digits = text[1:]
    d = int(digits[:width])
    m = int(digits[width:width + 2])
    s = int(digits[width + 2:width + 4]) if len(digits) > width + 2 else 0
    return sign * (d + m / 60 + s / 3600)


def split_coordinates(text):
    cut = max(text.rfind("+"), text.rfind("-"))
    lat, lon = text[:cut], text[cut:]
    return degrees(lat, 2), degrees(lon, 3)


def main():
    countries = {}
    with open(f"{ZONEINFO}/iso3166.tab", encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            code, name = line.rstrip("\n").split("\t", 1)
            countries[code] = name
    rows = []
    with open(f"{ZONEINFO}/zone.tab", encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            parts = line.rstrip("\n").split("\t")
            code, coords, zone = parts[0], parts[1], parts[2]
            name = zone.split("/")[-1].replace("_", " ")
            lat, lon = split_coordinates(coords)
            rows.append((name, "", countries.get(code, code), f"{lat:.5f}", f"{lon:.5f}"))
    rows.sort()
    out = csv.writer(sys.stdout, lineterminator="\n")
    out.writerow(("name", "state", "country", "latitude", "longitude"))
    out.writerows(rows)


if __name__ == "__main__":
    main()
