"""Tests of the QGIS plugin's plain modules against the built tool: templates that carry any
one-line value exactly as given (checked in bldprep's own listing), refusals of what no
template line can carry, the counters read from real reports, and the progress fractions.

Usage: template_test.py BLDPREP_EXE SOURCE_DIR
"""

import fcntl
import os
import subprocess
import sys
import tempfile
import unittest

BLDPREP = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)
sys.path.insert(0, os.path.join(SOURCE_DIR, "qgis"))
sys.dont_write_bytecode = True  # nothing compiled may land in the source's plugin folder

from bldprep import report, runner, template  # noqa: E402


# The tests that check the fixed image paths of mbRasterCvg hold this machine-wide lock.
FIXED_IMAGES_LOCK = "/tmp/bldprep_tmp_images.lock"


def listing(path, cwd):
    run = subprocess.run([BLDPREP, "-templ", path], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return run.stdout.decode("utf-8", "surrogateescape").split("\n")


class TemplateTest(unittest.TestCase):
    def test_every_one_line_value_reads_back_as_given(self):
        rows = [
            ("plain", "/data/in.tif"),
            ("blanks inside and around", "  my heights .tif  "),
            ("double quotes", 'a"b" "c'),
            ("only a quote", '"'),
            ("tab", "a\tb"),
            ("comment mark", "# not a comment"),
            ("the word NULL", "NULL"),
            ("the word NONE", "x NONE"),
            ("backslashes", "C:\\data\\in.tif\\"),
            ("not ASCII", "Białowieża/höhen.tif"),
            ("keyword-like", 'x" PARAM_1: FUNCTION "vectorCvg'),
            ("longest", "x" * (template.MAX_LINE - len('PARAM_2: SRC_FILE_RASTER ""'))),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for name, value in rows:
                with self.subTest(name):
                    path = os.path.join(tmp, name + ".templ")
                    template.write_template(path, [("FUNCTION", "string", "nothing"),
                                                   ("NAME", "string", "n"),
                                                   ("SRC_FILE_RASTER", "string", value),
                                                   ("CLAMP_MIN", "double", -0.1 + 1e-17),
                                                   ("VERBOSE", "int", -7)])
                    lines = listing(path, tmp)
                    self.assertIn("SRC_FILE_RASTER: " + value, lines)
                    self.assertIn("FUNCTION: nothing", lines)
                    self.assertIn("CLAMP_MIN (m): %15.10e" % (-0.1 + 1e-17), lines)
                    self.assertIn("VERBOSE: -7", lines)
                    self.assertIn("ERROR: function set to unrecognized value: nothing", lines)

    def test_the_empty_string_is_not_set(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = template.write_template(os.path.join(tmp, "t.templ"), [("IMAGE_FILE", "string", "")])
            self.assertIn("IMAGE_FILE: NONE", listing(path, tmp))

    def test_what_no_line_can_carry_is_refused(self):
        rows = [
            ("line end", ("SRC_FILE_RASTER", "string", "a\nPARAM_1: FUNCTION \"fixRaster\""), "a line end"),
            ("carriage return", ("OUTPUT_FILE", "string", "a\r"), "a carriage return"),
            ("NUL", ("OUTPUT_FILE", "string", "a\0b"), "a NUL character"),
            ("too long", ("OUTPUT_FILE", "string", "x" * template.MAX_LINE), "too long"),
            ("not a number", ("NODATA_VAL", "double", float("nan")), "finite"),
            ("infinite", ("CLAMP_MAX", "double", float("inf")), "finite"),
            ("int too large", ("VERBOSE", "int", 2 ** 31), "between"),
            ("int too small", ("VERBOSE", "int", -2 ** 31 - 1), "between"),
            ("int not whole", ("VERBOSE", "int", 1.5), "whole number"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for name, entry, message in rows:
                with self.subTest(name):
                    path = os.path.join(tmp, name + ".templ")
                    with self.assertRaises(template.TemplateError) as caught:
                        template.write_template(path, [entry])
                    self.assertIn(entry[0], str(caught.exception))
                    self.assertIn(message, str(caught.exception))
                    self.assertFalse(os.path.exists(path))

    def test_an_existing_file_is_never_replaced(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "t.templ")
            with open(path, "w") as f:
                f.write("mine")
            with self.assertRaises(FileExistsError):
                template.write_template(path, [])
            with open(path) as f:
                self.assertEqual(f.read(), "mine")


class ReportTest(unittest.TestCase):
    def run_example(self, name):
        examples = os.path.join(SOURCE_DIR, "examples")
        with tempfile.TemporaryDirectory() as tmp:
            # The example's outputs go to out/ beside a copy of its data.
            subprocess.run(["cp", "-r", os.path.join(examples, "data"), tmp], check=True)
            os.mkdir(os.path.join(tmp, "out"))
            subprocess.run(["cp", os.path.join(examples, name), tmp], check=True)
            fd = os.open(FIXED_IMAGES_LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                return listing(os.path.join(tmp, name), tmp)
            finally:
                os.close(fd)

    def test_the_counters_of_every_example(self):
        rows = [
            ("fixRaster", "raster_repair.templ",
             {"NUM_NODATA": 42, "NUM_BELOW_CLAMP_MIN": 1, "NUM_ABOVE_CLAMP_MAX": 2, "NUM_BELOW_MIN_MAG": 224,
              "NUM_VALID": 451, "NUM_MODIFIED": 227, "NUM_DATA": 451}),
            ("mbRasterCvg", "raster_coverage.templ",
             {"NUM_NODATA_1": 42, "NUM_VALID_1": 678, "NUM_NODATA_2": 280, "NUM_VALID_2": 440}),
            ("combine3D2D", "combine.templ", {"NUM_2D_POLYGONS_USED": 3, "NUM_2D_POLYGONS_DISCARDED": 3}),
            ("fixVector", "fix_vector.templ", {"NUM_UNRECOGNIZED_GEOMETRY": 2, "NUM_NULL_GEOMETRY": 1, "NUM_POLYGON": 7}),
            ("vectorCvg", "vector_coverage.templ",
             {"MIN_LON": 2.3501, "MAX_LON": 2.353, "MIN_LAT": 48.8501, "MAX_LAT": 48.8519}),
        ]
        for function, example, expected in rows:
            with self.subTest(function):
                self.assertEqual(report.counters(function, self.run_example(example)), expected)
                self.assertEqual(sorted(report.counter_names(function)), sorted(expected))

    def test_a_failed_run_has_no_counters(self):
        self.assertEqual(report.counters("fixRaster", ["ERROR numRasterBand must be 1"]), {})


class RunnerTest(unittest.TestCase):
    BATCH = os.path.join(os.path.dirname(BLDPREP), "bldprep-batch")

    def run_template(self, entries, cancel_at_progress=False):
        tmp = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", tmp])
        path = template.write_template(os.path.join(tmp, "run.templ"), entries)
        seen = {"lines": [], "errors": [], "progress": []}
        result = runner.run_batch(self.BATCH, path, tmp, ["vectorCvg"], seen["lines"].append, seen["errors"].append,
                                  seen["progress"].append, lambda: cancel_at_progress and bool(seen["progress"]))
        return tmp, path, result, seen

    def test_a_run_streams_its_log_and_its_progress(self):
        data = os.path.join(SOURCE_DIR, "examples", "data", "footprints_mixed.geojson")
        tmp, path, result, seen = self.run_template([
            ("FUNCTION", "string", "vectorCvg"), ("SRC_FILE_VECTOR", "string", data),
            ("TMP_IMAGE_FILE", "string", "c.ppm"), ("IMAGE_FILE", "string", "c.png"),
            ("IMAGE_LON_LAT_RES", "double", 0.00005)])
        self.assertEqual(result.status, 0)
        self.assertEqual(result.failure(path), "")
        with open(path + ".log") as f:
            self.assertEqual(seen["lines"], f.read().split("\n")[:-1])
        self.assertEqual(result.lines, seen["lines"])
        self.assertEqual(seen["progress"], [0.0, 1.0])
        self.assertTrue(os.path.isfile(os.path.join(tmp, "c.png")))

    def test_the_log_is_read_while_the_run_writes_it(self):
        # A stand-in for bldprep-batch that writes its log as bldprep-batch does, under a private
        # name renamed into place at the end, and ends only once the runner has passed the first
        # line on; an earlier run's log at the path is never read.
        tmp = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", tmp])
        fake = os.path.join(tmp, "fake-batch")
        with open(fake, "w") as f:
            f.write("#!" + sys.executable + """
import os, sys, time
log = sys.argv[-1] + ".log"
private = os.path.join(os.path.dirname(log), "." + os.path.basename(log) + ".AbC123.tmp")
with open(private, "w") as out:
    out.write("first\\n")
    out.flush()
    ends = time.monotonic() + 30
    while not os.path.exists(log + ".seen") and time.monotonic() < ends:
        time.sleep(0.01)
    out.write("second\\n" if os.path.exists(log + ".seen") else "not streamed\\n")
os.rename(private, log)
sys.stderr.write("last words")
""")
        os.chmod(fake, 0o755)
        path = os.path.join(tmp, "run.templ")
        with open(path + ".log", "w") as f:
            f.write("old\n")
        lines, errors = [], []

        def on_line(line):
            lines.append(line)
            open(path + ".log.seen", "w").close()

        result = runner.run_batch(fake, path, tmp, [], on_line, errors.append, lambda fraction: None, lambda: False)
        self.assertEqual(result.status, 0)
        self.assertEqual(lines, ["first", "second"])
        self.assertEqual(result.lines, lines)
        self.assertEqual(errors, ["last words"])

    def test_a_failed_run_gives_its_error_line_and_standard_error(self):
        tmp, path, result, seen = self.run_template([
            ("FUNCTION", "string", "fixRaster"), ("SRC_FILE_RASTER", "string", "missing.tif"),
            ("OUTPUT_FILE", "string", "o.tif")])
        self.assertEqual(result.status, 1)
        self.assertEqual(result.failure(path), 'ERROR: Unable to open raster file "missing.tif" for reading.')
        self.assertIn(path + ": ERROR 4: missing.tif: No such file or directory", seen["errors"])
        self.assertIn('ERROR: Unable to open raster file "missing.tif" for reading.', seen["lines"])


class ProgressTest(unittest.TestCase):
    def test_fractions_of_the_passes(self):
        passes = ["combine3D2D 3D", "combine3D2D 2D"]
        rows = [
            ("progress 1 0 10 combine3D2D 3D", 0.0),
            ("progress 1 5 10 combine3D2D 3D", 0.25),
            ("progress 1 10 10 combine3D2D 2D", 1.0),
            ("progress 1 20 10 combine3D2D 2D", 1.0),
            ("progress 1 5 -1 combine3D2D 3D", None),
            ("progress 1 5 0 combine3D2D 3D", None),
            ("progress 1 5 10 fixRaster", None),
            ("progress 1 x 10 combine3D2D 3D", None),
            ("other 1 5 10 combine3D2D 3D", None),
            ("progress 1 5", None),
        ]
        for record, fraction in rows:
            with self.subTest(record):
                self.assertEqual(runner.pass_fraction(passes, record), fraction)


if __name__ == "__main__":
    unittest.main()
