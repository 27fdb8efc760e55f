"""The template file of one run, written so that no value can change what the template means.

A string value is the text between the first and the last double quote of its line, so any text
that keeps to one line is safe in quotes; what cannot be written that way is refused.
"""

import math
import re

# The reader's line buffer holds 9998 characters besides the line end.
MAX_LINE = 9998
INT_MIN = -2 ** 31
INT_MAX = 2 ** 31 - 1


class TemplateError(ValueError):
    """A value that no template line can carry as it is."""


# A number as it is typed: the decimal forms that the tool's reader takes whole (its reader would
# stop at the first character of anything else and read on silently).
_DOUBLE_TEXT = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
_INT_TEXT = re.compile(r"[+-]?[0-9]+")


def number_from_text(keyword, kind, text, limit=None):
    """The value of `text` typed for a number of `kind` ("double" or "int"): a finite double,
    within +-limit when one is given, or a 32-bit int."""
    text = str(text).strip()
    if kind == "int":
        if not _INT_TEXT.fullmatch(text):
            raise TemplateError("{} must be a whole number, not {!r}".format(keyword, text))
        value = int(text)
        if not INT_MIN <= value <= INT_MAX:
            raise TemplateError("{} must lie between {} and {}, not {}".format(keyword, INT_MIN, INT_MAX, text))
        return value
    if not _DOUBLE_TEXT.fullmatch(text):
        raise TemplateError("{} must be a number (as 1e30, -100 or 0.0001), not {!r}".format(keyword, text))
    value = float(text)
    if not math.isfinite(value):
        raise TemplateError("{} is beyond the range of a double: {}".format(keyword, text))
    if limit is not None and abs(value) > limit:
        raise TemplateError("{} must lie between {:.9g} and {:.9g}, not {}".format(keyword, -limit, limit, text))
    return value


def _string_value(keyword, value):
    if isinstance(value, bytes):
        data = value
    else:
        try:
            data = str(value).encode("utf-8", "surrogateescape")
        except UnicodeEncodeError as error:
            raise TemplateError("{} cannot be written in a template: {}".format(keyword, error))
    for byte, what in ((b"\n", "a line end"), (b"\r", "a carriage return"), (b"\0", "a NUL character")):
        if byte in data:
            raise TemplateError("{} holds {}, which a template line cannot carry: {!r}".format(keyword, what, value))
    return b'"' + data + b'"'


def _number_value(keyword, kind, value):
    if kind == "int":
        if isinstance(value, bool) or not isinstance(value, int):
            if not (isinstance(value, float) and value.is_integer()):
                raise TemplateError("{} must be a whole number, not {!r}".format(keyword, value))
            value = int(value)
        if not INT_MIN <= value <= INT_MAX:
            raise TemplateError("{} must lie between {} and {}, not {}".format(keyword, INT_MIN, INT_MAX, value))
        return str(value).encode("ascii")
    value = float(value)
    if not math.isfinite(value):
        raise TemplateError("{} must be a finite number, not {!r}".format(keyword, value))
    # repr is the shortest text that reads back as the same double.
    return repr(value).encode("ascii")


def template_bytes(entries, comment="written by the bldprep QGIS plugin"):
    """The template of `entries`, a list of (keyword, kind, value) with kind "string",
    "double" or "int", in the order given."""
    lines = [b"# " + comment.encode("utf-8"), b"FORMAT: 1_0", "NUM_PARAM: {}".format(len(entries)).encode("ascii")]
    for index, (keyword, kind, value) in enumerate(entries):
        if kind == "string":
            text = _string_value(keyword, value)
        elif kind in ("double", "int"):
            text = _number_value(keyword, kind, value)
        else:
            raise ValueError("unknown kind " + kind)
        line = "PARAM_{}: {} ".format(index, keyword).encode("ascii") + text
        if len(line) > MAX_LINE:
            raise TemplateError("{} is too long for a template line of at most {} characters".format(keyword, MAX_LINE))
        lines.append(line)
    return b"\n".join(lines) + b"\n"


def write_template(path, entries):
    """Writes the template to `path` (a new file), checking every write and the close."""
    data = template_bytes(entries)
    with open(path, "xb") as out:
        out.write(data)
        out.flush()
    return path
