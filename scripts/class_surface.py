#!/usr/bin/env python3
"""Counts the public surface of the widest classes, as clang sees them.

For each class: its public data members (fields), those of them named
F... (the original's naming), the public fields of the
project's own records it holds as public fields, its public static constants,
and its public methods (constructors and destructors apart). Inherited members
are not counted again: a class derived from the base device shows only what
it adds.

    python3 scripts/class_surface.py [BUILD_DIR] [CLASS ...]

BUILD_DIR holds compile_commands.json (default build-test); the include paths
are taken from it. Needs clang++ on PATH.
"""

import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# class name -> header that declares it
CLASSES = {
    "TQZ_Uploader": "uploader.h",
    "TQZ_BaseDevice": "base_device.h",
    "TQZ_NetworkDevice": "network_device.h",
    "TQZ_UsbDevice": "usb_device.h",
    "FileDevice": "file_device.h",
    "PYRDevice": "pyr_library.h",
    "TQZ_ReportDevice": "report_device.h",
    "TUp_DeviceAccessState": "device_access_state.h",
    "TUp_ImageState": "image_state.h",
}


def include_flags(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    flags = []
    for e in entries:
        args = e.get("arguments") or e["command"].split()
        i = 0
        while i < len(args):
            a = args[i]
            if a in ("-isystem", "-I") and i + 1 < len(args):
                flag = [a, args[i + 1]]
                i += 1
            elif a.startswith("-I"):
                flag = [a]
            else:
                flag = None
            if flag and flag not in flags:
                flags.append(flag)
            i += 1
    return [x for flag in flags for x in flag]


def record_decl(name, header, flags):
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as tu:
        tu.write('#include "%s"\n' % header)
    try:
        out = subprocess.run(
            ["clang++", "-std=c++20", "-fsyntax-only", "-Xclang", "-ast-dump=json",
             "-Xclang", "-ast-dump-filter=" + name, tu.name] + flags,
            check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(tu.name)
    # The filter prints one JSON document per matching declaration.
    decoder = json.JSONDecoder()
    pos = 0
    while True:
        while pos < len(out) and out[pos] != "{":
            pos += 1
        if pos >= len(out):
            return None
        doc, pos = decoder.raw_decode(out, pos)
        if (doc.get("kind") == "CXXRecordDecl" and doc.get("name") == name
                and doc.get("completeDefinition")):
            return doc


def public_members(decl):
    access = "public" if decl.get("tagUsed") == "struct" else "private"
    for m in decl.get("inner", []):
        if m["kind"] == "AccessSpecDecl":
            access = m["access"]
            continue
        if access == "public" and not m.get("isImplicit"):
            yield m


def count(name, header, flags, records):
    decl = record_decl(name, header, flags)
    if decl is None:
        return None
    fields, nested, consts, methods, ctors = [], 0, 0, [], 0
    for m in public_members(decl):
        k = m["kind"]
        if k == "FieldDecl":
            fields.append(m["name"])
            qual = m["type"].get("qualType", "")
            base = qual.replace("const ", "").strip()
            if base in records:
                nested += records[base]
        elif k == "VarDecl":
            consts += 1
        elif k in ("CXXMethodDecl", "FunctionTemplateDecl"):
            methods.append(m["name"])
        elif k in ("CXXConstructorDecl", "CXXDestructorDecl"):
            ctors += 1
    named_f = sum(1 for f in fields if len(f) > 1 and f[0] == "F" and (f[1].isupper() or f[1].isdigit()))
    return len(fields), named_f, nested, consts, len(methods), ctors


def project_records(flags):
    # Records whose fields a class exposes through a public field of that type.
    names = ["TUp_DeviceAccessState", "TUp_ImageState", "TESPStreamState", "TUSBTextState",
             "TTCPTextState", "TSerialLineState", "TQZ_DeviceResult", "TQZ_DeviceSession",
             "TQZ_DeviceReported"]
    headers = ["device_access_state.h", "image_state.h", "reader_state.h", "device_records.h"]
    result = {}
    for n in names:
        for h in headers:
            try:
                d = record_decl(n, h, flags)
            except subprocess.CalledProcessError:
                d = None
            if d:
                result[n] = sum(1 for m in public_members(d) if m["kind"] == "FieldDecl")
                break
    return result


def main():
    args = sys.argv[1:]
    build_dir = args.pop(0) if args and os.path.isdir(args[0]) else os.path.join(ROOT, "build-test")
    names = args or list(CLASSES)
    flags = include_flags(build_dir)
    records = project_records(flags)
    print("%-22s %7s %8s %14s %9s %8s %7s" % ("class", "fields", "F-named", "record fields",
                                              "constants", "methods", "ctors"))
    for n in names:
        c = count(n, CLASSES[n], flags, records)
        if c is None:
            print("%-22s not found" % n)
            continue
        print("%-22s %7d %8d %14d %9d %8d %7d" % ((n,) + c))


if __name__ == "__main__":
    main()
