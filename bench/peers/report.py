#!/usr/bin/env python3
"""The report as a user might write it instead, in Python with json.

Prints the same sections, labels and masked documents.
"""
import io
import json
import os
import stat
import sys


def mask_srtp(holder):
    if isinstance(holder, dict) and isinstance(holder.get("SRTP"), dict):
        holder["SRTP"]["SRTPKey"] = "****"


def sender(document):
    mask_srtp(document)


def receiver(document):
    if not isinstance(document, dict):
        return
    sources = document.get("Sources")
    if isinstance(sources, dict):
        sources = sources.values()
    elif not isinstance(sources, list):
        return
    for source in sources:
        mask_srtp(source)


def none(document):
    pass


def print_document(out, path, mask):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return
    with os.fdopen(fd, "rb") as stream:
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return
            document = json.loads(stream.read())
        except (OSError, ValueError):
            return
    if not isinstance(document, (dict, list)):
        return
    mask(document)
    out.write(json.dumps(document, indent=2, ensure_ascii=False))
    out.write("\n")


def section(out, title, directory, mask):
    out.write("\n----- %s -----\n" % title)
    try:
        names = os.listdir(directory)
    except OSError:
        out.write("Unable to open folder %s\n" % directory)
        return
    for name in names:
        out.write("\n%s\n" % name)
        print_document(out, directory + "/" + name, mask)


def main():
    out = io.TextIOWrapper(sys.stdout.buffer, encoding="utf-8",
                           errors="surrogateescape", newline="\n")
    out.write("\n----- Orvane -----\n\nconf.json\n")
    print_document(out, "/etc/orvane/conf.json", none)
    section(out, "Tempra", "/etc/orvane/tempra", none)
    section(out, "Emitra", "/etc/orvane/emitra", sender)
    section(out, "Intaka", "/etc/orvane/intaka", receiver)
    section(out, "Emitra Runtime", "/run/emitra", sender)
    section(out, "Intaka Runtime", "/run/intaka", receiver)
    out.flush()


if __name__ == "__main__":
    main()
