"""Texts shown in an aligned table: one line each, and copyable back into a filter."""

# C0 and C1 control characters and DEL as \u00XX; a backslash stays one
# backslash, so a Windows path reads as it is written.
CONTROL_ESCAPES = {c: "\\u%04x" % c for c in list(range(0x20)) + list(range(0x7F, 0xA0))}
CONTROL_PATTERN = r"[\x00-\x1f\x7f-\x9f]"


def one_line(text: str) -> str:
    return text.translate(CONTROL_ESCAPES)
