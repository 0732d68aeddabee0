#!/usr/bin/env python3
"""Finishes a linked DLL in place, as the linker cannot here:

- its export table keeps the JNI entry points alone (Zig's C++ runtime marks the unwinder's
  functions for export from every DLL it is linked into);
- its timestamps are zero, so that two builds of the same sources give the same bytes.

    finish_dll.py <file.dll> <prefix of the names to keep>
"""
import struct
import sys


def finish(path, keep_prefix):
    with open(path, "rb") as f:
        image = bytearray(f.read())
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"{path}: not a PE file")
    coff = pe + 4
    sections, optional_size = struct.unpack_from("<H12xH", image, coff + 2)
    optional = coff + 20
    if struct.unpack_from("<H", image, optional)[0] != 0x20B:
        sys.exit(f"{path}: not a PE32+ file")
    directories = optional + 112
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            size, address, _, raw = struct.unpack_from("<IIII", image, table + 40 * i + 8)
            if address <= rva < address + size:
                return rva - address + raw
        sys.exit(f"{path}: RVA {rva:#x} is in no section")

    def name_at(rva):
        start = offset(rva)
        return bytes(image[start:image.index(0, start)]).decode()

    struct.pack_into("<I", image, coff + 4, 0)  # the COFF header's TimeDateStamp

    export_rva, export_size = struct.unpack_from("<II", image, directories)
    if export_size:
        e = offset(export_rva)
        struct.pack_into("<I", image, e + 4, 0)  # the export directory's TimeDateStamp
        functions_count, names_count, functions, names, ordinals = struct.unpack_from("<IIIII", image, e + 20)
        exports = []
        for i in range(names_count):
            name_rva = struct.unpack_from("<I", image, offset(names) + 4 * i)[0]
            ordinal = struct.unpack_from("<H", image, offset(ordinals) + 2 * i)[0]
            function = struct.unpack_from("<I", image, offset(functions) + 4 * ordinal)[0]
            exports.append((name_at(name_rva), name_rva, function))
        kept = sorted(x for x in exports if x[0].startswith(keep_prefix))
        if not kept:
            sys.exit(f"{path}: no export starts with {keep_prefix}")
        # The dropped names' strings are blanked, and the tables rewritten for the kept ones.
        for name, name_rva, _ in exports:
            if not name.startswith(keep_prefix):
                start = offset(name_rva)
                image[start:start + len(name)] = bytes(len(name))
        for i in range(functions_count):
            struct.pack_into("<I", image, offset(functions) + 4 * i, kept[i][2] if i < len(kept) else 0)
        for i in range(names_count):
            struct.pack_into("<I", image, offset(names) + 4 * i, kept[i][1] if i < len(kept) else 0)
            struct.pack_into("<H", image, offset(ordinals) + 2 * i, i if i < len(kept) else 0)
        struct.pack_into("<II", image, e + 20, len(kept), len(kept))

    debug_rva, debug_size = struct.unpack_from("<II", image, directories + 8 * 6)
    for entry in range(debug_size // 28):
        struct.pack_into("<I", image, offset(debug_rva) + 28 * entry + 4, 0)

    with open(path, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    finish(sys.argv[1], sys.argv[2])
