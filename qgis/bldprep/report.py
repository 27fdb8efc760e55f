"""The counters of a run's report, read from the lines that each function prints."""

import re

# (output name, pattern of the report line); a name met twice takes the next free suffix.
_PATTERNS = {
    "fixRaster": [
        ("NUM_NODATA", r"^Num NODATA values (-?\d+) "),
        ("NUM_BELOW_CLAMP_MIN", r"^Num values below min clamp .*: (-?\d+) "),
        ("NUM_ABOVE_CLAMP_MAX", r"^Num values above max clamp .*: (-?\d+) "),
        ("NUM_BELOW_MIN_MAG", r"^Num values with fabs\(\) below minMag .*: (-?\d+) "),
        ("NUM_VALID", r"^Num VALID  values (-?\d+) "),
        ("NUM_MODIFIED", r"^Num values modified: (-?\d+) "),
        ("NUM_DATA", r"^Num DATA values: (-?\d+) "),
    ],
    "mbRasterCvg": [
        ("NUM_NODATA_{}", r"^Num NODATA values (-?\d+) "),
        ("NUM_VALID_{}", r"^Num VALID  values (-?\d+) "),
    ],
    "combine3D2D": [
        ("NUM_2D_POLYGONS_USED", r"^NUM 2D POLYGONS USED: (-?\d+)$"),
        ("NUM_2D_POLYGONS_DISCARDED", r"^NUM 2D POLYGONS DISCARDED: (-?\d+)$"),
    ],
    "fixVector": [
        ("NUM_UNRECOGNIZED_GEOMETRY", r"^NUM_UNRECOGNIZED_GEOMETRY: (-?\d+)$"),
        ("NUM_NULL_GEOMETRY", r"^NUM_NULL_GEOMETRY: (-?\d+)$"),
        ("NUM_POLYGON", r"^NUM_POLYGON: (-?\d+)$"),
    ],
    "vectorCvg": [
        ("MIN_LON", r"^MIN_LON = (\S+)$"),
        ("MAX_LON", r"^MAX_LON = (\S+)$"),
        ("MIN_LAT", r"^MIN_LAT = (\S+)$"),
        ("MAX_LAT", r"^MAX_LAT = (\S+)$"),
    ],
}

# mbRasterCvg reports its two bands one after the other.
BANDS = 2


def counter_names(function):
    """The numeric outputs of `function`, in report order."""
    names = []
    for name, _ in _PATTERNS[function]:
        if "{}" in name:
            names.extend(name.format(band) for band in range(1, BANDS + 1))
        else:
            names.append(name)
    return names


def counters(function, lines):
    """The counters that the report `lines` hold: name -> int (float for the extent)."""
    compiled = [(name, re.compile(pattern)) for name, pattern in _PATTERNS[function]]
    seen = {}
    found = {}
    for line in lines:
        for name, pattern in compiled:
            match = pattern.match(line)
            if not match:
                continue
            if "{}" in name:
                seen[name] = seen.get(name, 0) + 1
                name = name.format(seen[name])
            text = match.group(1)
            found[name] = float(text) if function == "vectorCvg" else int(text)
            break
    return found
