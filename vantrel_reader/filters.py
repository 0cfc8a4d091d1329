"""Filters as a person types them, translated to the tree that filter_events takes.

A readable filter is a boolean expression over terms:

    expr := or_expr
    or   := and ("or" and)*
    and  := not ("and" not)*
    not  := "not" not | "(" expr ")" | FIELD OP VALUE

"not" binds tighter than "and", and "and" tighter than "or"; the keywords are
case-insensitive. A term becomes the leaf [FIELD, OP, VALUE] with all three as
text; a caller may pass a function that checks each term first, so that a
fault points at its column (value_reader gives the one the API uses: the
native reader's own reading of fields, operators and values). Otherwise the
native reader checks the terms when it scans, exactly as for a tree written
by hand.

Words are separated by blanks. A field name ends also at "=", "<", ">" or "!",
so "pid>=4" reads as three words; a detail member is named as detail.NAME, or
detail."NAME" when the name holds blanks; a value ends only at a blank or a
parenthesis, so "USERNAME=ana" stays one value. Text in single or double
quotes is one word whatever it holds (blanks, parentheses, keywords); a quote
character inside is written twice. Backslashes are not special, so regular
expressions and Windows paths are written as they are.

A filter that starts with "{" or "[" is the tree itself, as JSON. Its depth
and its leaves are checked here, so that every fault in it is reported as a
one-line ValueError; the native reader checks the rest of its shape.
"""

import json
import math
from typing import Any, Callable, List, Optional, Tuple

from .errors import FieldError, FilterSyntaxError, FilterValueError, OperatorError

Convert = Callable[[str, str, str], Any]
"""convert(field, operator, value text) -> the value a leaf holds; ValueError to
refuse the term (FieldError or OperatorError when the field or the operator is
at fault)."""

BLANKS = " \t\r\n"
OPERATOR_CHARS = "=<>!"
KEYWORDS = ("and", "or", "not")

# The native reader refuses a tree with a node deeper than this (the root is
# at depth 0).
MAX_TREE_DEPTH = 500
# Parentheses and "not" open at once in a readable filter. Each such level
# adds at most two levels to the tree (an "or" and an "and" inside a
# parenthesis), so a readable filter stays well within MAX_TREE_DEPTH, also
# under the "and" that joins several filters; and the parser's recursion
# (three calls per parenthesis) stays well within Python's limit.
MAX_NESTING = 200
INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1


class _Token:
    __slots__ = ("kind", "text", "column", "quoted")

    def __init__(self, kind: str, text: str, column: int, quoted: bool = False) -> None:
        self.kind = kind  # "word", "(", ")" or "end"
        self.text = text
        self.column = column
        self.quoted = quoted

    def keyword(self) -> Optional[str]:
        """The keyword this token is, or None (quoted words are never keywords)."""
        if self.kind == "word" and not self.quoted and self.text.lower() in KEYWORDS:
            return self.text.lower()
        return None

    def describe(self) -> str:
        if self.kind == "end":
            return "the end of the filter"
        if self.kind != "word":
            return "'%s'" % self.kind
        return "'%s'" % self.text


class _Parser:
    """Recursive descent over the text; words are read on demand because where
    a word ends depends on whether a field, an operator or a value is due."""

    def __init__(self, text: str, convert: Optional[Convert] = None) -> None:
        self.text = text
        self.convert = convert
        self.pos = 0
        self._peeked: Optional[Tuple[_Token, int]] = None
        self.nesting = 0

    # -- reading words ------------------------------------------------------

    def _skip_blanks(self) -> None:
        while self.pos < len(self.text) and self.text[self.pos] in BLANKS:
            self.pos += 1

    def _read(self, role: str) -> _Token:
        """The next token; `role` ("field", "op" or "value") decides where an
        unquoted word ends."""
        self._skip_blanks()
        text, start = self.text, self.pos
        column = start + 1
        if start >= len(text):
            return _Token("end", "", column)
        ch = text[start]
        if ch in "()":
            self.pos += 1
            return _Token(ch, ch, column)
        if ch in "'\"":
            return self._read_quoted(ch, column)
        end = start
        if role != "value" and ch in OPERATOR_CHARS:
            while end < len(text) and text[end] in OPERATOR_CHARS:
                end += 1
        else:
            stop = BLANKS + "()" + (OPERATOR_CHARS + "'\"" if role == "field" else "")
            while end < len(text) and text[end] not in stop:
                end += 1
        self.pos = end
        word = text[start:end]
        if role == "field" and word.endswith(".") and end < len(text) and text[end] in "'\"":
            # A member name in quotes after its field: detail."Desired Access".
            return _Token("word", word + self._read_quoted(text[end], end + 1).text, column)
        return _Token("word", word, column)

    def _read_quoted(self, quote: str, column: int) -> _Token:
        text = self.text
        i = self.pos + 1
        parts = []
        while True:
            j = text.find(quote, i)
            if j < 0:
                raise FilterSyntaxError("quoted text is not closed", column)
            parts.append(text[i:j])
            if j + 1 < len(text) and text[j + 1] == quote:
                parts.append(quote)
                i = j + 2
                continue
            self.pos = j + 1
            return _Token("word", "".join(parts), column, quoted=True)

    def peek(self) -> _Token:
        """The next token as a field or keyword position sees it."""
        if self._peeked is None:
            save = self.pos
            self._peeked = (self._read("field"), self.pos)
            self.pos = save
        return self._peeked[0]

    def take(self) -> _Token:
        token = self.peek()
        assert self._peeked is not None  # peek() keeps the token and where it ends
        self.pos = self._peeked[1]
        self._peeked = None
        return token

    def read(self, role: str) -> _Token:
        self._peeked = None
        return self._read(role)

    # -- grammar ------------------------------------------------------------

    def parse(self) -> Any:
        if self.peek().kind == "end":
            raise FilterSyntaxError("the filter is empty", 1)
        node = self.parse_or()
        token = self.peek()
        if token.kind != "end":
            raise FilterSyntaxError(self._after_term_message(token, "the end of the filter"),
                                    token.column)
        return node

    @staticmethod
    def _after_term_message(token: _Token, closer: str) -> str:
        if token.kind == ")":
            return "')' without a matching '('"
        message = "expected 'and', 'or' or %s, found %s" % (closer, token.describe())
        if token.kind in ("word", "("):
            message += " (quote a value that holds blanks or parentheses)"
        return message

    def parse_or(self) -> Any:
        children = [self.parse_and()]
        while self.peek().keyword() == "or":
            self.take()
            children.append(self.parse_and())
        return children[0] if len(children) == 1 else {"OR": children}

    def parse_and(self) -> Any:
        children = [self.parse_not()]
        while self.peek().keyword() == "and":
            self.take()
            children.append(self.parse_not())
        return children[0] if len(children) == 1 else {"AND": children}

    def parse_not(self) -> Any:
        token = self.peek()
        if token.keyword() != "not" and token.kind != "(":
            return self.parse_term()
        self.take()
        self.nesting += 1
        if self.nesting > MAX_NESTING:
            raise FilterSyntaxError("parentheses and 'not' are nested more than %d levels deep"
                                    % MAX_NESTING, token.column)
        if token.kind == "(":
            node = self.parse_or()
            close = self.peek()
            if close.kind != ")":
                if close.kind == "end":
                    raise FilterSyntaxError("'(' is not closed", token.column)
                raise FilterSyntaxError(self._after_term_message(close, "')'"), close.column)
            self.take()
        else:
            node = {"NOT": self.parse_not()}
        self.nesting -= 1
        return node

    def parse_term(self) -> Any:
        field = self.take()
        if (field.kind != "word" or field.keyword()
                or (not field.quoted and field.text[0] in OPERATOR_CHARS)):
            raise FilterSyntaxError("expected a field name, found %s" % field.describe(),
                                    field.column)
        op = self.read("op")
        if op.kind != "word":
            raise FilterSyntaxError("expected an operator after '%s', found %s"
                                    % (field.text, op.describe()), op.column)
        value = self.read("value")
        if value.kind != "word":
            message = "expected a value after '%s', found %s" % (op.text, value.describe())
            if value.kind != "end":
                message += " (quote a value that holds blanks or parentheses)"
            raise FilterSyntaxError(message, value.column)
        if self.convert is None:
            return [field.text, op.text, value.text]
        try:
            return [field.text, op.text, self.convert(field.text, op.text, value.text)]
        except ValueError as e:
            at = (field if getattr(e, "at_field", False)
                  else op if getattr(e, "at_operator", False) else value)
            raise FilterValueError(str(e), at.column) from None


def parse_readable(text: str, convert: Optional[Convert] = None) -> Any:
    """The filter tree for a readable filter; FilterSyntaxError when it does
    not parse. `convert(field, operator, value)`, when given, checks each term
    and gives the value the leaf holds; its ValueError becomes
    FilterValueError, pointing at the field, the operator or the value."""
    return _Parser(text, convert).parse()


def parse_filter(text: str, max_depth: int = MAX_TREE_DEPTH,
                 convert: Optional[Convert] = None) -> Any:
    """The filter tree for one --filter text: JSON when it starts with "{" or
    "[", the readable form otherwise (its values checked by `convert`, see
    parse_readable). A JSON tree may have nodes down to `max_depth`. Raises
    ValueError with a one-line message."""
    stripped = text.strip(BLANKS)
    if stripped[:1] in ("{", "["):
        try:
            tree = json.loads(stripped)
        except json.JSONDecodeError as e:
            raise ValueError("not valid JSON: %s at column %d" % (e.msg, e.colno)) from None
        except RecursionError:
            raise ValueError("the JSON is nested too deeply to be read (a filter tree may "
                             "be at most %d levels deep)" % max_depth) from None
        except ValueError as e:
            # An integer with more digits than Python converts; the advice
            # after ";" is about Python's settings.
            raise ValueError("not valid JSON: %s" % str(e).split(";")[0]) from None
        check_tree(tree, max_depth)
        return tree
    return parse_readable(text, convert)


def value_reader(tz: int, first_event_ticks: Callable[[], Optional[int]]) -> Convert:
    """The convert function of parse_filter that checks each term as the
    native reader's filter_events does (_pml_core.convert_value: field,
    operator, and the value read in the zone `tz`, seconds east of UTC) and
    keeps the value's text, so that the native reader reads it once more,
    the same way, when it scans. `first_event_ticks()` gives the FILETIME
    that times written HH:MM or +N count from (None: no events); it is asked
    for only by terms on the time."""
    import _pml_core

    from .fields import canonical_name, names

    def convert(field: str, op: str, value: str) -> str:
        first = first_event_ticks() if canonical_name(field) == "timestamp" else None
        try:
            _pml_core.convert_value(field, value, tz, first, op)
        except ValueError as e:
            message = str(e)
            if message.startswith("Unknown field"):
                raise FieldError("unknown field '%s' (fields: %s)"
                                 % (field, ", ".join(names()))) from None
            if message.startswith("Field "):
                raise FieldError(message) from None
            if message.startswith(("Unknown operator", "Operator ")):
                raise OperatorError(message) from None
            raise
        return value
    return convert


def check_tree(tree: Any, max_depth: int = MAX_TREE_DEPTH) -> None:
    """Raises ValueError for a node deeper than `max_depth` or a leaf whose
    field or operator is not a text or whose value the native reader cannot
    take (a text, a bool, a 64-bit integer or a finite float). Walks the tree
    as the native reader reads it and leaves other shape faults to it; without
    recursion, since the tree may be deeper than Python's stack allows."""
    pending = [(tree, 0)]
    while pending:
        node, depth = pending.pop()
        if depth > max_depth:
            raise ValueError("the filter tree is nested more than %d levels deep" % max_depth)
        if isinstance(node, dict):
            if len(node) != 1:
                continue
            (key, value), = node.items()
            key = str(key).upper()
            if key == "NOT":
                pending.append((value, depth + 1))
            elif key in ("AND", "OR") and isinstance(value, list):
                pending.extend((child, depth + 1) for child in reversed(value))
        elif isinstance(node, (list, tuple)) and len(node) == 3:
            _check_leaf(node)


def _check_leaf(leaf: Any) -> None:
    field, op, value = leaf
    if not isinstance(field, str):
        raise ValueError("the field of leaf %s must be a text" % _leaf_text(leaf))
    if not isinstance(op, str):
        raise ValueError("the operator of leaf %s must be a text" % _leaf_text(leaf))
    if isinstance(value, bool) or isinstance(value, str):
        return
    if isinstance(value, int):
        if not INT64_MIN <= value <= INT64_MAX:
            raise ValueError("the value of leaf %s is outside the signed 64-bit integer range"
                             % _leaf_text(leaf))
        return
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError("the value of leaf %s must be a finite number" % _leaf_text(leaf))
        return
    raise ValueError("the value of leaf %s must be a text, a number or true/false"
                     % _leaf_text(leaf))


def _leaf_text(leaf: Any, limit: int = 80) -> str:
    """The leaf as JSON, shortened to `limit` characters."""
    try:
        text = json.dumps(list(leaf), ensure_ascii=False)
    except (RecursionError, ValueError, TypeError):
        text = "[%s, ...]" % ", ".join(json.dumps(x, ensure_ascii=False) if isinstance(x, str)
                                       else "..." for x in leaf[:2])
    return text if len(text) <= limit else text[:limit - 3] + "..."


def combine(trees: List[Any]) -> Any:
    """One tree requiring every given tree; None (every event) for no tree."""
    trees = [t for t in trees if t is not None]
    if not trees:
        return None
    if len(trees) == 1:
        return trees[0]
    return {"AND": trees}
