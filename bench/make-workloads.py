#!/usr/bin/env python3
"""Writes the benchmark's device trees under a scratch directory.

Usage: make-workloads.py DIR [device]

  DIR/device  a realistic device: 40 documents of 1-8 KB in all six sections
  DIR/many    10,000 documents of about 500 B in one runtime directory
  DIR/big     the device, plus one 50 MB document in the sender's directory
  DIR/small   2,000 documents of about 300 B over the five folders

The same seed gives the same bytes on every run. Given "device", only the
device is written, the same bytes as among all three.
"""
import json
import os
import random
import sys

rng = random.Random(20261222)


def key():
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    return "".join(rng.choice(alphabet) for _ in range(40)) + "=="


def multicast():
    return "239.69.%d.%d" % (rng.randrange(256), rng.randrange(1, 255))


def srtp():
    return {
        "Cipher": rng.choice(["AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32"]),
        "SRTPKey": key(),
        "KeyLifetime": rng.choice([1048576, 2147483648]),
    }


def channel_labels(count):
    names = ["Kick", "Snare", "Hat", "Tom", "OH L", "OH R", "Bass DI", "Gtr",
             "Keys L", "Keys R", "Vox", "Choir", "Amb L", "Amb R", "Talkback"]
    return ["%s %d" % (rng.choice(names), n + 1) for n in range(count)]


def sender(index, padding):
    channels = rng.choice([2, 8, 16, 32, 64])
    return {
        "Name": "Stream %d" % index,
        "Enabled": rng.random() < 0.8,
        "Destination": {"Address": multicast(), "Port": 5004, "TTL": 15},
        "Format": {"Encoding": "L24", "SampleRate": 48000,
                   "Channels": channels, "PacketTime": 1.0},
        "ChannelLabels": channel_labels(min(channels, padding)),
        "SRTP": srtp(),
    }


def receiver(sources):
    return {
        "Interface": "eth0",
        "LinkOffset": 2.0,
        "Sources": [
            {
                "Name": "Source %d" % n,
                "Group": multicast(),
                "Port": 5004 + 2 * (n % 4),
                "ChannelMap": list(range(1, rng.choice([2, 4, 8]) + 1)),
                "Description": "Feed from the %s rack" % rng.choice(["FOH", "monitor", "broadcast"]),
                "SRTP": srtp(),
            }
            for n in range(sources)
        ],
    }


def clock(index):
    return {
        "Interface": "eth%d" % (index % 2),
        "Domain": index,
        "Profile": "media",
        "Priority1": 128,
        "Priority2": 100 + index,
        "Transport": "UDPv4",
        "DelayMechanism": "E2E",
        "LogSyncInterval": -3,
        "LogAnnounceInterval": 1,
        "Notes": ["Calibrated %d" % n for n in range(rng.randrange(20, 120))],
    }


def sender_state(index):
    return {
        "Name": "Stream %d" % index,
        "State": rng.choice(["sending", "idle"]),
        "SSRC": "0x%08x" % rng.getrandbits(32),
        "PacketsSent": rng.getrandbits(32),
        "History": [{"At": "2026-12-22T%02d:%02d:00Z" % (h % 24, h % 60),
                     "Late": rng.randrange(5)} for h in range(rng.randrange(10, 90))],
        "SRTP": {"SRTPKey": key(), "Rollovers": rng.randrange(1000)},
    }


def write(path, document):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=2, ensure_ascii=False)
        out.write("\n")


def device(root):
    etc = os.path.join(root, "etc", "orvane")
    run = os.path.join(root, "run")
    write(os.path.join(etc, "conf.json"), {
        "Device": {"Name": "stage-box-03", "Model": "OVB-8x8",
                   "Serial": "OV23-004117", "Firmware": "4.2.1"},
        "Network": {"Interface": "eth0", "Address": "192.168.50.23/24",
                    "Gateway": "192.168.50.1"},
        "Services": {"Tempra": True, "Emitra": True, "Intaka": True},
        "Inventory": ["Slot %d: %s" % (n, rng.choice(["mic pre", "line out", "AES3"]))
                      for n in range(24)],
    })
    for n in range(5):
        write(os.path.join(etc, "tempra", "domain-%d.json" % n), clock(n))
    for n in range(12):
        write(os.path.join(etc, "emitra", "stream-%02d.json" % n), sender(n, 8 + 4 * n))
    write(os.path.join(etc, "intaka", "intaka.json"), receiver(10))
    for n in range(9):
        write(os.path.join(etc, "intaka", "profile-%d.json" % n), receiver(rng.randrange(1, 4)))
    for n in range(6):
        write(os.path.join(run, "emitra", "stream-%02d.json" % n), sender_state(n))
    for n in range(6):
        state = receiver(rng.randrange(2, 6))
        state["Clock"] = {"Locked": True, "OffsetNs": rng.randrange(-500, 500)}
        write(os.path.join(run, "intaka", "state-%d.json" % n), state)


def many(root):
    for n in range(10000):
        write(os.path.join(root, "run", "emitra", "flow-%05d.json" % n), {
            "Flow": n,
            "State": rng.choice(["sending", "idle", "muted"]),
            "SSRC": "0x%08x" % rng.getrandbits(32),
            "Packets": rng.getrandbits(32),
            "Destination": {"Address": multicast(), "Port": 5004},
            "SRTP": {"Cipher": "AES_CM_128_HMAC_SHA1_80", "SRTPKey": key()},
            "Counters": [rng.randrange(1000) for _ in range(20)],
        })


def big(root):
    device(root)
    path = os.path.join(root, "etc", "orvane", "emitra", "archive.json")
    with open(path, "w", encoding="utf-8") as out:
        out.write('{\n  "Name": "Archive",\n  "SRTP": {"SRTPKey": "%s"},\n  "Packets": [\n' % key())
        size, n = 0, 0
        while size < 50 * 1000 * 1000:
            line = '    {"Seq": %d, "Time": %d, "Level": %.3f, "Flags": ["ok", "%s"]}' % (
                n, 1700000000000 + 125 * n, rng.random() * -60.0,
                rng.choice(["dup", "late", "ok"]))
            out.write((",\n" if n else "") + line)
            size += len(line) + 2
            n += 1
        out.write("\n  ]\n}\n")


def small(root):
    folders = [os.path.join(root, "etc", "orvane", name) for name in ("tempra", "emitra", "intaka")]
    folders += [os.path.join(root, "run", name) for name in ("emitra", "intaka")]
    for n in range(2000):
        write(os.path.join(folders[n % 5], "doc-%04d.json" % n), {
            "Name": "Document %d" % n,
            "Enabled": rng.random() < 0.8,
            "SRTP": {"Cipher": "AES_CM_128_HMAC_SHA1_80", "SRTPKey": key()},
            "Sources": [{"Address": multicast(), "SRTP": {"SRTPKey": key()}}],
        })


def main():
    if len(sys.argv) < 2 or sys.argv[2:] not in ([], ["device"]):
        sys.exit(__doc__)
    root = sys.argv[1]
    workloads = [("device", device), ("many", many), ("big", big), ("small", small)]
    # Each workload is drawn from where the one before left the generator;
    # the device comes first, so made alone it is the same bytes.
    if sys.argv[2:]:
        workloads = workloads[:1]
    for name, make in workloads:
        make(os.path.join(root, name))


if __name__ == "__main__":
    main()
