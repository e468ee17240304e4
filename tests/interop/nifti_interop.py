#!/usr/bin/python3
"""Images written by vovId read back in nibabel and pass nifti_tool's checks;
images written by nibabel load in vovId to the values nibabel reports.

Usage: nifti_interop.py <nifti_probe program>
"""
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import nibabel as nib
import numpy as np

PROBE = None


def probe(*args):
    run = subprocess.run([PROBE, *args], capture_output=True, text=True)
    if run.returncode != 0:
        raise AssertionError(f"nifti_probe {' '.join(args)} failed ({run.returncode}):\n{run.stdout}{run.stderr}")
    return run.stdout


def run_probe(*args):
    return subprocess.run([PROBE, *args], capture_output=True, text=True)


def c_library_scaling(image):
    """scl_slope and scl_inter as the NIfTI-1 C library reads them (nifti_tool -disp_nim)."""
    run = subprocess.run(["nifti_tool", "-disp_nim", "-field", "scl_slope", "-field", "scl_inter", "-infiles", image],
                         capture_output=True, text=True, check=True)
    values = {}
    for line in run.stdout.splitlines():
        parts = line.split()
        if parts and parts[0] in ("scl_slope", "scl_inter"):
            values[parts[0]] = np.float32(float(parts[-1]))
    return values["scl_slope"], values["scl_inter"]


def c_library_values(image):
    """Every stored value of a 3-D image as the NIfTI-1 C library reads it (nifti_tool -disp_ci), x fastest."""
    run = subprocess.run(["nifti_tool", "-disp_ci", "-1", "-1", "-1", "-1", "-1", "-1", "-1", "-infiles", image],
                         capture_output=True, text=True, check=True)
    lines = [line for line in run.stdout.splitlines() if line.strip()]
    return np.array([float(v) for v in lines[-1].split()], dtype=np.float64)


def probe_load(image, raw):
    """What Zv_load_nifti returned: header fields and all floats."""
    fields = {}
    for line in probe("load", image, raw).splitlines():
        name, *values = line.split()
        fields[name] = values
    data = np.fromfile(raw, dtype="<f4")
    return fields, data


def as_float32(values):
    return np.array([float(v) for v in values], dtype=np.float32)


def same_bits(a, b):
    a = np.ascontiguousarray(a, dtype=np.float32)
    b = np.ascontiguousarray(b, dtype=np.float32)
    return a.shape == b.shape and np.array_equal(a.view(np.uint32), b.view(np.uint32))


def header_bytes(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        return f.read(348)


def awkward_floats(shape, seed):
    """float32 noise with signed zeros, NaN, infinities and a denormal."""
    rng = np.random.default_rng(seed)
    values = rng.normal(0, 100, size=shape).astype(np.float32)
    flat = values.reshape(-1, order="F")
    flat[:6] = [0.0, -0.0, np.nan, np.inf, -np.inf, 1e-42]
    return flat.reshape(shape, order="F")


# An oblique-free grid like the 2 mm templates: x runs right to left.
AFFINE = np.array([[-2.0, 0, 0, 90], [0, 2.0, 0, -126], [0, 0, 2.5, -72.25], [0, 0, 0, 1]])


class Interop(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vovid_interop_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def check_nifti_tool(self, image):
        for option, sentence in (("-check_hdr", "header IS GOOD"), ("-check_nim", "nifti_image IS GOOD")):
            run = subprocess.run(["nifti_tool", option, "-infiles", image], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stdout, f"{sentence} for file {image}\n", f"{option} on {image}")
            self.assertEqual(run.stderr, "", f"{option} on {image}")

    def test_saved_images_read_in_nibabel_with_shape_affine_intent_and_values(self):
        cases = [
            ("one volume, p-value", (7, 6, 5), 22, 0.0),
            ("four volumes, t statistic", (7, 6, 5, 4), 3, 12.5),
            # Volumes of the 2 mm grid are written as several gzip members each.
            ("two standard volumes, z statistic", (91, 109, 91, 2), 5, 0.0),
        ]
        for name, shape, intent_code, intent_p1 in cases:
            with self.subTest(name):
                source = self.path(f"source{len(shape)}.nii")
                values = awkward_floats(shape, len(shape))
                nib.Nifti1Image(values, AFFINE).to_filename(source)
                probe("save", source, self.path(f"saved{len(shape)}"), str(intent_code), str(intent_p1))
                saved = self.path(f"saved{len(shape)}.nii.gz")

                img = nib.load(saved)
                self.assertEqual(img.shape, shape)
                sform, code = img.header.get_sform(coded=True)
                self.assertGreater(code, 0)
                np.testing.assert_array_equal(sform, AFFINE)
                self.assertEqual(int(img.header["intent_code"]), intent_code)
                self.assertEqual(float(img.header["intent_p1"]), intent_p1)
                self.assertEqual(img.get_data_dtype(), np.dtype("<f4"))
                self.assertTrue(same_bits(np.asanyarray(img.dataobj), values))
                self.check_nifti_tool(saved)

    def test_images_written_by_nibabel_load_to_the_values_nibabel_reports(self):
        rng = np.random.default_rng(7)
        shape3, shape4 = (5, 4, 3), (5, 4, 3, 3)
        floats = lambda shape: rng.normal(0, 50, size=shape).astype(np.float32)
        cases = [
            # name, file name, image class, on-disk type, byte order, data
            ("float32 little-endian nii", "f_le.nii", nib.Nifti1Image, np.float32, "<", floats(shape3)),
            ("float32 big-endian nii.gz, 4-D", "f_be.nii.gz", nib.Nifti1Image, np.float32, ">", floats(shape4)),
            ("int16 scaled little-endian nii.gz", "s_le.nii.gz", nib.Nifti1Image, np.int16, "<",
             rng.uniform(-3, 900, size=shape3).astype(np.float32)),
            ("int16 scaled big-endian pair, 4-D", "s_be.img", nib.Nifti1Pair, np.int16, ">",
             rng.uniform(-40, 7, size=shape4).astype(np.float32)),
            ("uint8 nii", "u8.nii", nib.Nifti1Image, np.uint8, "<",
             rng.integers(0, 256, size=shape3).astype(np.uint8)),
            ("int32 beyond 2^24 big-endian nii", "i32_be.nii", nib.Nifti1Image, np.int32, ">",
             rng.integers(-2**31, 2**31 - 1, size=shape3, dtype=np.int64).astype(np.int32)),
            ("int32 little-endian pair, 4-D", "i32_le.hdr", nib.Nifti1Pair, np.int32, "<",
             rng.integers(-70000, 70000, size=shape4).astype(np.int32)),
        ]
        for name, file_name, kind, dtype, order, data in cases:
            with self.subTest(name):
                header = kind.header_class(endianness=order)
                img = kind(data, AFFINE, header=header)
                img.set_data_dtype(dtype)
                written = self.path(file_name)
                img.to_filename(written)
                image = written[:-4] + ".hdr" if written.endswith(".img") else written
                stored = header_bytes(image)
                self.assertEqual(stored[:4], (348).to_bytes(4, "big" if order == ">" else "little"))

                back = nib.load(image)
                unscaled = np.asanyarray(back.dataobj.get_unscaled())
                self.assertEqual(unscaled.dtype, np.dtype(dtype).newbyteorder(order))
                slope, inter = np.float32(back.dataobj.slope), np.float32(back.dataobj.inter)
                expected = unscaled.astype(np.float32)
                if not (slope == 1 and inter == 0):
                    # In single precision, one rounding for the product and one for the sum.
                    expected = expected * slope + inter
                if dtype == np.int16:
                    self.assertNotEqual((slope, inter), (1, 0), "the fixture must be scaled")

                fields, loaded = probe_load(image, self.path("raw"))
                self.assertEqual(fields["volumes"], [str(shape4[3] if data.ndim == 4 else 1)])
                self.assertEqual(fields["length"], [str(np.prod(shape3))])
                self.assertEqual(fields["dim"][1:4], [str(s) for s in shape3])
                self.assertEqual((fields["datatype"], fields["bitpix"]), (["16"], ["32"]))
                self.assertTrue(same_bits(loaded, expected.reshape(-1, order="F")), name)
                # nibabel's own scaling runs in double: equal up to float rounding.
                span = abs(float(inter)) + abs(float(slope)) * float(np.max(np.abs(unscaled.astype(np.float64))))
                np.testing.assert_allclose(loaded, back.get_fdata().reshape(-1, order="F"), rtol=1e-6,
                                           atol=1e-6 * span)
                sform = back.header.get_sform().astype(np.float32)
                for row, axis in enumerate("xyz"):
                    self.assertTrue(same_bits(as_float32(fields[f"srow_{axis}"]), sform[row]), axis)

    def patched(self, source, name, **fields):
        """A copy of a single-file image with header fields overwritten in place."""
        layout = {"scl_slope": (112, "f"), "scl_inter": (116, "f"), "vox_offset": (108, "f")}
        data = bytearray(open(source, "rb").read())
        for field, value in fields.items():
            offset, kind = layout[field]
            struct.pack_into("<" + kind, data, offset, value)
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_non_finite_scaling_reads_as_the_c_library_reads_it(self):
        stored = np.arange(24, dtype=np.int16).reshape(4, 3, 2) * 7 - 40
        source = self.path("scaled_source.nii")
        nib.Nifti1Image(stored, AFFINE).to_filename(source)
        nan, inf = float("nan"), float("inf")
        cases = [
            # name, slope, intercept, whether nibabel reads it
            ("NaN slope", nan, 0.0, True),
            ("NaN slope with an intercept", nan, 3.0, True),
            ("infinite slope", inf, 1.0, True),
            ("minus infinite slope", -inf, 0.0, True),
            ("NaN intercept", 2.0, nan, False),
            ("infinite intercept", 0.5, inf, False),
            ("finite scaling", 0.5, -2.0, True),
        ]
        for name, slope, inter, nibabel_reads in cases:
            with self.subTest(name):
                image = self.patched(source, "scaled.nii", scl_slope=slope, scl_inter=inter)
                fields, loaded = probe_load(image, self.path("raw"))
                self.assertEqual((fields["scl_slope"], fields["scl_inter"]), (["1"], ["0"]))
                # The C library: a slope of 0 means none, and it reads a slope or intercept that is not finite as 0.
                c_slope, c_inter = c_library_scaling(image)
                raw = c_library_values(image).astype(np.float32)
                expected = raw if c_slope == 0 else raw * c_slope + c_inter
                self.assertTrue(same_bits(loaded, expected), f"{loaded} against {expected}")
                if nibabel_reads:
                    nibabel = nib.load(image).get_fdata(dtype=np.float32).reshape(-1, order="F")
                    np.testing.assert_allclose(loaded, nibabel, rtol=1e-6)
                else:
                    with self.assertRaises(nib.spatialimages.HeaderDataError):
                        nib.load(image).get_fdata()

    def test_pairs_are_read_from_vox_offset_as_the_peers_read_them(self):
        stored = (np.arange(30, dtype=np.float32).reshape(5, 3, 2) - 7.5) * 1.25
        for offset in (0.0, 16.0, 352.0, 1000.5):
            with self.subTest(offset=offset):
                header = nib.nifti1.Nifti1PairHeader()
                header.set_data_shape(stored.shape)
                header.set_data_dtype(np.float32)
                header.set_sform(AFFINE, code=4)
                header["vox_offset"] = offset
                with open(self.path("p.hdr"), "wb") as f:
                    f.write(header.binaryblock)
                with open(self.path("p.img"), "wb") as f:
                    f.write(b"\x55" * int(offset) + stored.tobytes(order="F") + b"after")
                _, loaded = probe_load(self.path("p.hdr"), self.path("raw"))
                expected = stored.reshape(-1, order="F")
                self.assertTrue(same_bits(loaded, expected))
                nibabel = nib.load(self.path("p.hdr")).get_fdata(dtype=np.float32).reshape(-1, order="F")
                self.assertTrue(same_bits(loaded, nibabel))
                self.assertTrue(same_bits(loaded, c_library_values(self.path("p.hdr")).astype(np.float32)))
                # The image file of the pair names the same pair.
                _, through_img = probe_load(self.path("p.img"), self.path("raw2"))
                self.assertTrue(same_bits(through_img, loaded))

    def test_other_data_types_load_as_nibabel_reads_them_in_single_precision(self):
        rng = np.random.default_rng(5)
        shape = (6, 5, 4)
        big64 = np.array([-2**63, 2**63 - 1, 2**53 + 1, -(2**24 + 1), 0, 1], dtype=np.int64)
        cases = [
            ("int8", np.int8, rng.integers(-128, 128, size=shape)),
            ("uint16", np.uint16, rng.integers(0, 2**16, size=shape)),
            ("uint32", np.uint32, rng.integers(0, 2**32, size=shape, dtype=np.uint64)),
            ("int64", np.int64, np.resize(big64, shape)),
            ("uint64", np.uint64, rng.integers(0, 2**64 - 1, size=shape, dtype=np.uint64)),
            ("float64", np.float64, rng.normal(0, 1e5, size=shape) * np.resize([1, 1e-40, 1e200, 1], shape)),
        ]
        forms = [("nii", nib.Nifti1Image, ".nii"), ("nii.gz", nib.Nifti1Image, ".nii.gz"), ("pair", nib.Nifti1Pair, ".img")]
        for name, dtype, values in cases:
            for form, kind, ending in forms:
                for order in "<>":
                    for scaled in (False, True):
                        with self.subTest(type=name, form=form, order=order, scaled=scaled):
                            data = np.asarray(values).astype(dtype)
                            header = kind.header_class(endianness=order)
                            img = kind(data, AFFINE, header=header)
                            img.set_data_dtype(dtype)
                            if scaled:
                                img.header.set_slope_inter(0.5, -3.0)
                            written = self.path(f"{name}{ending}")
                            with np.errstate(over="ignore"):
                                nib.save(img, written)
                            image = written[:-4] + ".hdr" if written.endswith(".img") else written
                            back = nib.load(image)
                            unscaled = np.asanyarray(back.dataobj.get_unscaled())
                            self.assertEqual(unscaled.dtype, np.dtype(dtype).newbyteorder(order))
                            _, loaded = probe_load(image, self.path("raw"))
                            with np.errstate(over="ignore"):
                                as_float = unscaled.astype(np.float32).reshape(-1, order="F")
                                nibabel = back.get_fdata(dtype=np.float32).reshape(-1, order="F")
                            if not scaled:
                                # Each value to the nearest float, as NumPy converts it.
                                self.assertTrue(same_bits(loaded, as_float))
                                self.assertTrue(same_bits(loaded, nibabel))
                            else:
                                # The conversion first, then the product and the sum each rounded to a float;
                                # nibabel scales wide types in double, which may differ in the last place.
                                expected = as_float * np.float32(0.5) + np.float32(-3.0)
                                self.assertTrue(same_bits(loaded, expected))
                                np.testing.assert_allclose(loaded, nibabel, rtol=2e-7, atol=1e-30)

    def test_complex_and_rgb_images_are_refused_naming_their_type(self):
        cases = [
            ("complex64", np.zeros((3, 2, 2), dtype=np.complex64)),
            ("complex128", np.zeros((3, 2, 2), dtype=np.complex128)),
            ("RGB24", np.zeros((3, 2, 2), dtype=[("R", "u1"), ("G", "u1"), ("B", "u1")])),
        ]
        for name, data in cases:
            with self.subTest(name):
                image = self.path(f"{name}.nii")
                nib.Nifti1Image(data, AFFINE).to_filename(image)
                run = run_probe("load", image, self.path("raw"))
                self.assertEqual(run.returncode, 1)
                self.assertIn(f"Header of NIfTI file '{image}' defines an unsupported data type ({name})", run.stdout)

    def test_load_save_load_keeps_floats_and_grid(self):
        rng = np.random.default_rng(11)
        cases = [
            ("float 4-D", "a.nii", np.float32, awkward_floats((6, 5, 4, 2), 3)),
            ("scaled int16", "b.nii.gz", np.int16, rng.uniform(-1, 1, size=(6, 5, 4)).astype(np.float32)),
        ]
        for name, file_name, dtype, data in cases:
            with self.subTest(name):
                img = nib.Nifti1Image(data, AFFINE)
                img.set_data_dtype(dtype)
                first = self.path(file_name)
                img.to_filename(first)
                probe("save", first, self.path("again.nii.gz"), "0", "0")
                f1, d1 = probe_load(first, self.path("raw1"))
                f2, d2 = probe_load(self.path("again.nii.gz"), self.path("raw2"))
                self.assertTrue(same_bits(d1, d2))
                for field in ("volumes", "length", "srow_x", "srow_y", "srow_z", "sform_code"):
                    self.assertEqual(f1[field], f2[field], field)
                self.assertEqual(f1["dim"][1:4], f2["dim"][1:4])
                self.check_nifti_tool(self.path("again.nii.gz"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PROBE = os.path.abspath(sys.argv.pop(1))
    if shutil.which("nifti_tool") is None:
        sys.exit("nifti_tool is missing: install the Debian package nifti-bin")
    unittest.main(verbosity=2)
