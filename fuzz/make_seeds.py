#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets into fuzz/seeds/<target>/.

The images are built field by field from the NIfTI-1 standard's header layout,
so the seeds depend on no imaging package. Run again to regenerate them.
"""
import gzip
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def header(dims, datatype, bitpix, magic=b"n+1\0", vox_offset=352.0, slope=1.0, inter=0.0, order="<"):
    h = bytearray(348)
    struct.pack_into(order + "i", h, 0, 348)
    dim = [len(dims)] + list(dims) + [1] * (7 - len(dims))
    struct.pack_into(order + "8h", h, 40, *dim)
    struct.pack_into(order + "hh", h, 70, datatype, bitpix)
    struct.pack_into(order + "8f", h, 76, 1, 2, 2, 2, 1, 1, 1, 1)
    struct.pack_into(order + "fff", h, 108, vox_offset, slope, inter)
    struct.pack_into(order + "hh", h, 252, 0, 1)
    struct.pack_into(order + "4f", h, 280, -2, 0, 0, 90)
    struct.pack_into(order + "4f", h, 296, 0, 2, 0, -126)
    struct.pack_into(order + "4f", h, 312, 0, 0, 2, -72)
    h[344:348] = magic
    return bytes(h)


def single(dims, datatype, bitpix, values, fmt, order="<", **kw):
    data = struct.pack(order + str(len(values)) + fmt, *values)
    return header(dims, datatype, bitpix, order=order, **kw) + b"\0\0\0\0" + data


def write(target, name, content):
    folder = os.path.join(HERE, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(content)


images = {
    "uint8_cube": single((2, 2, 2), 2, 8, list(range(8)), "B"),
    "int16_big_endian_scaled": single((3, 2, 1), 4, 16, [-3, -2, -1, 0, 1, 2], "h", order=">", slope=0.5,
                                      inter=1.0),
    "float_two_volumes": single((2, 2, 1, 2), 16, 32, [0.5, -1.5, float("nan"), 3.0, 1, 2, 3, 4], "f"),
    "int32_line": single((4, 1, 1), 8, 32, [1, -1, 2147483647, -2147483648], "i"),
}
# The other data types, in both byte orders, and scaling that is not finite.
images["int8_line"] = single((4, 1, 1), 256, 8, [-128, -1, 0, 127], "b")
images["uint16_big_endian"] = single((3, 1, 1), 512, 16, [0, 1, 65535], "H", order=">")
images["uint32_line"] = single((3, 1, 1), 768, 32, [0, 16777217, 4294967295], "I")
images["int64_big_endian"] = single((3, 1, 1), 1024, 64, [-2**63, 2**53 + 1, 2**63 - 1], "q", order=">")
images["uint64_line"] = single((2, 1, 1), 1280, 64, [0, 2**64 - 1], "Q")
images["float64_scaled"] = single((2, 2, 1), 64, 64, [0.1, -1e300, 1e-300, float("inf")], "d", slope=2.0, inter=-1.0)
images["nan_slope"] = single((2, 1, 1), 4, 16, [5, -5], "h", slope=float("nan"), inter=3.0)
images["infinite_intercept"] = single((2, 1, 1), 2, 8, [1, 2], "B", slope=0.5, inter=float("inf"))
images["complex_refused"] = single((2, 1, 1), 32, 64, [1.0, 2.0, 3.0, 4.0], "f")
# Data said to start far past the end of a small file: once allocated the
# whole claimed size before failing.
images["data_past_the_end"] = header((12, 258, 256), 2, 8, vox_offset=204800.0) + b"\0\0\0\0\1"
for name, content in images.items():
    write("fuzz_nifti_plain", name, content)
    write("fuzz_nifti_one_e", name + "_nii", b"\0" + content)
    write("fuzz_nifti_one_e", name + "_compressed_here", b"\3" + content)
    write("fuzz_nifti_gzip", name + "_packed_here", b"\0" + content)
    write("fuzz_nifti_gzip", name + "_gzip_file", b"\1" + gzip.compress(content, mtime=0))

# gzip streams as files: the first byte picks the size of each read.
def member(content, level=6, name=None, comment=None, extra=None, header_crc=False):
    """One gzip member, its optional header fields written by hand."""
    flags = (0x08 if name else 0) | (0x10 if comment else 0) | (0x04 if extra else 0) | (0x02 if header_crc else 0)
    head = bytearray(b"\x1f\x8b\x08" + bytes([flags]) + b"\0\0\0\0\0\x03")
    if extra:
        head += struct.pack("<H", len(extra)) + extra
    if name:
        head += name + b"\0"
    if comment:
        head += comment + b"\0"
    if header_crc:
        head += struct.pack("<H", zlib.crc32(bytes(head)) & 0xFFFF)
    packer = zlib.compressobj(level, zlib.DEFLATED, -15)
    body = packer.compress(content) + packer.flush()
    return bytes(head) + body + struct.pack("<II", zlib.crc32(content) & 0xFFFFFFFF, len(content))


image = images["float_two_volumes"]
noise = bytes((i * 7919 + (i >> 3) * 31) & 0xFF for i in range(3000))
write("fuzz_gzip_stream", "one_member", b"\2" + member(image))
write("fuzz_gzip_stream", "three_members_one_empty", b"\1" + member(image[:100]) + member(b"") + member(image[100:], 9))
write("fuzz_gzip_stream", "every_header_field", b"\3" + member(image, 1, b"x.nii", b"note", b"AB\2\0hi", True))
write("fuzz_gzip_stream", "trailing_garbage", b"\0" + member(image) + b"\x1fgarbage")
write("fuzz_gzip_stream", "stored_and_fixed_blocks", b"\4" + member(noise, 0) + member(b"abc", 1))
write("fuzz_gzip_stream", "plain_file", b"\3" + image)
write("fuzz_gzip_stream", "trailer_cut", b"\2" + member(image)[:-8])
write("fuzz_gzip_stream", "wrong_header_crc", b"\1" + bytes(b ^ (1 if i == 11 else 0) for i, b in enumerate(member(image, header_crc=True))))
write("fuzz_gzip_stream", "method_seven", b"\2" + member(image)[:2] + b"\7" + member(image)[3:])
write("fuzz_nifti_one_e", "trailer_cut_gzip_file", b"\1" + gzip.compress(images["uint8_cube"], mtime=0)[:-8])

pair_header = header((2, 2, 2), 4, 16, magic=b"ni1\0", vox_offset=0.0)
pair_image = struct.pack("<8h", *range(8))
write("fuzz_nifti_pair", "int16_pair", b"\0" + struct.pack("<H", 348) + pair_header + pair_image)
write("fuzz_nifti_pair", "int16_pair_probed", b"\1" + struct.pack("<H", 348) + pair_header + pair_image)
write("fuzz_nifti_pair", "header_without_image", b"\2" + struct.pack("<H", 348) + pair_header)
offset_header = header((2, 2, 2), 4, 16, magic=b"ni1\0", vox_offset=40.0)
write("fuzz_nifti_pair", "int16_pair_at_offset_named_by_image",
      b"\4" + struct.pack("<H", 348) + offset_header + b"\x55" * 40 + pair_image)

floats = struct.pack("<4f", 1.0, -2.5, 0.0, 1e30)
write("fuzz_float_arrays", "raw_four", b"\0" + struct.pack("<H", 4) + floats)
write("fuzz_float_arrays", "raw_short", b"\0" + struct.pack("<H", 6) + floats + b"\1\2")
write("fuzz_float_arrays", "compressed_here", b"\3" + struct.pack("<H", 4) + floats)
write("fuzz_float_arrays", "zlib_file", b"\1" + struct.pack("<H", 8) + zlib.compress(floats * 2, 9))

write("fuzz_strings", "number", b",;:" + b"  1.5e3 ")
write("fuzz_strings", "not_a_number", b",;:" + b"1.5 x")
write("fuzz_strings", "lists", b",;\t" + b"a,b;;c\td,,\nsecond line\r\nthird")

def question(precision, cancel, default, low, high, typed):
    return bytes([precision + 7, cancel]) + struct.pack("<3h", default, low, high) + typed

write("fuzz_input_num", "in_range", question(0, 0, 5, 1, 9, b"7\n"))
write("fuzz_input_num", "retries_then_default", question(-2, 1, 5, 1, 9, b"12\nabc\n\n"))
write("fuzz_input_num", "cancelled", question(-6, 1, 5, 1, 9, b"0\n"))
write("fuzz_input_num", "no_prompt", question(1, 0, -3, -10, 10, b"-4.25\r"))

write("fuzz_table", "studies_crlf", b"study,effect,variance,age,dose\r\n\"Smith, \"\"J\"\"\",e0.nii.gz,v0.nii,30,1\r\n"
      b"\r\ns1,e1.nii.gz,v1.nii,41,2e-1\r\ns2,e2.nii.gz,v2.nii,35,0.5\r\ns3,e3.nii.gz,v3.nii,52,-3\r\n")
write("fuzz_table", "quoted_line_breaks", b"\xef\xbb\xbfeffect,variance,x\r\"a\rb\",v,1\r\"c\nd\",w,.5\r")
write("fuzz_table", "semicolons", b"effect;variance\n1;2\n")
write("fuzz_table", "collinear", b"effect,variance,a,b\ne,v,1,3\ne,v,2,5\ne,v,3,7\ne,v,4,9\ne,v,5,11\n")
