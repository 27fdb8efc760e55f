"""Tests of the QGIS plugin's plain modules against the built tool: templates that carry any
one-line value exactly as given (checked in bldprep's own listing), refusals of what no
template line can carry, numbers as typed, the plugin's defaults and required parameters beside
the tool's own, the counters read from real reports, and the progress fractions.

Usage: template_test.py BLDPREP_EXE SOURCE_DIR
"""

import fcntl
import os
import subprocess
import sys
import tempfile
import unittest

BLDPREP = sys.argv.pop(1)
BLDPREP_BATCH = os.path.join(os.path.dirname(BLDPREP), "bldprep-batch")
SOURCE_DIR = sys.argv.pop(1)
sys.path.insert(0, os.path.join(SOURCE_DIR, "qgis"))
sys.dont_write_bytecode = True  # nothing compiled may land in the source's plugin folder

from bldprep import functions, report, runner, template  # noqa: E402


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


class NumberTextTest(unittest.TestCase):
    def test_typed_numbers_read_back_as_typed(self):
        rows = [
            ("double", "1e30", 1e30), ("double", "-3.4e38", -3.4e38), ("double", "1.25e-05", 1.25e-05),
            ("double", "123456.789012345", 123456.789012345), ("double", " -100 ", -100.0), ("double", ".5", 0.5),
            ("double", "5.", 5.0), ("double", "1E+3", 1000.0), ("double", "1e-400", 0.0),
            ("int", "2147483647", 2147483647), ("int", "-2147483648", -2147483648), ("int", "+7", 7),
        ]
        for kind, text, value in rows:
            with self.subTest(text):
                self.assertEqual(template.number_from_text("X", kind, text), value)

    def test_what_the_tool_would_misread_is_refused(self):
        rows = [
            ("double", "", "X must be a number (as 1e30, -100 or 0.0001), not ''"),
            ("double", "12abc", "X must be a number (as 1e30, -100 or 0.0001), not '12abc'"),
            ("double", "1,5", "X must be a number (as 1e30, -100 or 0.0001), not '1,5'"),
            ("double", "0x10", "X must be a number (as 1e30, -100 or 0.0001), not '0x10'"),
            ("double", "nan", "X must be a number (as 1e30, -100 or 0.0001), not 'nan'"),
            ("double", "1_000", "X must be a number (as 1e30, -100 or 0.0001), not '1_000'"),
            ("double", "\u0661", "X must be a number (as 1e30, -100 or 0.0001), not '\u0661'"),
            ("double", "1e309", "X is beyond the range of a double: 1e309"),
            ("int", "1.5", "X must be a whole number, not '1.5'"),
            ("int", "1e3", "X must be a whole number, not '1e3'"),
            ("int", "2147483648", "X must lie between -2147483648 and 2147483647, not 2147483648"),
            ("int", "-2147483649", "X must lie between -2147483648 and 2147483647, not -2147483649"),
        ]
        for kind, text, message in rows:
            with self.subTest(text):
                with self.assertRaises(template.TemplateError) as caught:
                    template.number_from_text("X", kind, text)
                self.assertEqual(str(caught.exception), message)

    def test_nodata_must_fit_a_float32(self):
        limit = functions.LIMITS["NODATA_VAL"]
        self.assertEqual(template.number_from_text("NODATA_VAL", "double", "-3.4028234663852886e38", limit),
                         -3.4028234663852886e38)
        with self.assertRaises(template.TemplateError) as caught:
            template.number_from_text("NODATA_VAL", "double", "3.5e38", limit)
        self.assertEqual(str(caught.exception),
                         "NODATA_VAL must lie between -3.40282347e+38 and 3.40282347e+38, not 3.5e38")


def listed_defaults():
    """keyword -> the value of bldprep's listing of a template that sets nothing (text for the
    text keywords, '' for NONE; a number for the others)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "empty.templ")
        with open(path, "w") as f:
            f.write("FORMAT: 1_0\nNUM_PARAM: 0\n")
        lines = listing(path, tmp)
    start = next(i for i, line in enumerate(lines) if line.startswith("NAME: "))
    found = {}
    for line in lines[start:start + 22]:
        label, value = line.split(": ", 1)
        keyword = label.split(" (")[0]
        found[keyword] = "" if value == "NONE" else value
    return found


class FunctionTableTest(unittest.TestCase):
    def test_the_plugins_defaults_are_the_tools(self):
        listed = listed_defaults()
        self.assertEqual(len(listed), 22)
        for keyword, value in functions.DEFAULTS.items():
            with self.subTest(keyword):
                self.assertEqual(value, float(listed[keyword]) if isinstance(value, float) else int(listed[keyword]))
        for function, parameters in functions.PARAMETERS.items():
            for parameter in parameters:
                with self.subTest(function=function, keyword=parameter.keyword):
                    if parameter.kind in ("double", "int"):
                        self.assertIn(parameter.keyword, functions.DEFAULTS)
                    else:
                        self.assertEqual(listed[parameter.keyword], "")  # the plugin's default: empty

    def test_a_parameter_is_required_exactly_when_the_tool_refuses_it_empty(self):
        """Each function's complete template, once with each of its parameters empty: the tool
        fails on each required one and runs with each optional one."""
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data")
            subprocess.run(["cp", "-r", os.path.join(SOURCE_DIR, "examples", "data"), tmp], check=True)
            complete = {
                "fixRaster": {"SRC_FILE_RASTER": data + "/heights.asc", "OUTPUT_FILE": "{case}/out.tif",
                              "NODATA_VAL": -9999.0, "CLAMP_MIN": -100.0, "CLAMP_MAX": 5000.0, "MIN_MAG": 0.5,
                              "IMAGE_FILE": "{case}/c.png", "IMAGE_LON_LAT_RES": 0.0003,
                              "TMP_IMAGE_FILE": "{case}/c.ppm", "VERBOSE": 0},
                "mbRasterCvg": {"SRC_FILE_RASTER": data + "/heights_3d_2d.vrt", "IMAGE_FILE": "{case}/a.png",
                                "IMAGE_FILE_2": "{case}/b.png", "IMAGE_LON_LAT_RES": 0.0003, "VERBOSE": 0},
                "combine3D2D": {"SRC_FILE_3D": data + "/buildings_3d.geojson", "HEIGHT_FIELD_NAME_3D": "HEIGHT",
                                "SRC_FILE_2D": data + "/buildings_2d.geojson", "HEIGHT_FIELD_NAME_2D": "HEIGHT",
                                "OUTPUT_HEIGHT_FIELD_NAME": "HEIGHT", "OUTPUT_LAYER": "combined",
                                "OUTPUT_FILE": "{case}/c.gpkg"},
                "fixVector": {"SRC_FILE_VECTOR": data + "/footprints_mixed.geojson",
                              "SRC_HEIGHT_FIELD_NAME": "height", "OUTPUT_HEIGHT_FIELD_NAME": "HEIGHT",
                              "OUTPUT_LAYER": "buildings", "OUTPUT_FILE": "{case}/f.shp", "IMAGE_FILE": "{case}/f.png",
                              "IMAGE_LON_LAT_RES": 0.00005, "TMP_IMAGE_FILE": "{case}/f.ppm", "VERBOSE": 0},
                "vectorCvg": {"SRC_FILE_VECTOR": data + "/footprints_mixed.geojson", "IMAGE_FILE": "{case}/v.png",
                              "IMAGE_LON_LAT_RES": 0.00005, "TMP_IMAGE_FILE": "{case}/v.ppm"},
            }
            cases = []
            for function, parameters in functions.PARAMETERS.items():
                self.assertEqual(sorted(p.keyword for p in parameters), sorted(complete[function]))
                for left_empty in [None] + parameters:
                    name = "{}-{}".format(function, left_empty.keyword if left_empty else "complete")
                    case = os.path.join(tmp, name)
                    os.mkdir(case)
                    lines = ['PARAM_0: FUNCTION "{}"'.format(function)]
                    for parameter in parameters:
                        value = complete[function][parameter.keyword]
                        if parameter is left_empty:
                            text = '""' if isinstance(value, str) else ""  # a number without its value
                        else:
                            text = '"{}"'.format(value.format(case=case)) if isinstance(value, str) else repr(value)
                        lines.append("PARAM_{}: {} {}".format(len(lines), parameter.keyword, text))
                    with open(case + ".templ", "w") as f:
                        f.write("FORMAT: 1_0\nNUM_PARAM: {}\n{}\n".format(len(lines), "\n".join(lines)))
                    cases.append((name, left_empty))
            # One run at a time: mbRasterCvg writes the tool's fixed image paths, and so does a run
            # without TMP_IMAGE_FILE.
            fd = os.open(FIXED_IMAGES_LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                run = subprocess.run([BLDPREP_BATCH, "-j", "1"] + [os.path.join(tmp, n + ".templ") for n, _ in cases],
                                     cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            finally:
                os.close(fd)
            summary = run.stdout.decode().split("\n")
            for name, left_empty in cases:
                with self.subTest(name):
                    path = os.path.join(tmp, name + ".templ")
                    outcome = next(line for line in summary if line.split(" ")[1].rstrip(":") == path)
                    fails = left_empty is not None and left_empty.required
                    self.assertEqual(outcome.startswith("FAILED "), fails, outcome)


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
