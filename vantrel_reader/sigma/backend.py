"""A pysigma backend whose queries are this reader's filter trees.

A leaf is [field, operator, value]; inner nodes are {"AND": [...]},
{"OR": [...]} and {"NOT": node}. Text operators of the reader ignore letter
case, as rule values do by default. A value without wildcards inside
becomes a literal operator (is, contains, begins_with, ends_with); only a
value with a wildcard inside, a regular expression, or a value that must
keep its case becomes a regex. Nested nodes of one kind are flattened, so
that a rule with thousands of values stays one wide OR, not a deep one.

A rule that reads a field captures do not record, or uses a form the reader
cannot express, raises NotApplicable naming what is missing.
"""

from __future__ import annotations

import re
from typing import Any, ClassVar, Dict, List, Optional, Sequence, Tuple

from sigma.conditions import (ConditionAND, ConditionFieldEqualsValueExpression, ConditionNOT,
                              ConditionOR, ConditionValueExpression)
from sigma.conversion.base import Backend
from sigma.conversion.state import ConversionState
from sigma.exceptions import SigmaError
from sigma.rule import SigmaRule
from sigma.types import (CompareOperators, SigmaCasedString, SigmaCIDRExpression,
                         SigmaCompareExpression, SigmaNumber, SigmaRegularExpression,
                         SigmaRegularExpressionFlag, SigmaString, SpecialChars)

from .mapping import NOT_RECORDED

Tree = Any

# The reader's fields a rule may name after the mapping, by kind.
TEXT_FIELDS = {"image_path", "command_line", "user", "integrity", "company", "description",
               "version", "path", "process_name", "operation"}
NUMBER_FIELDS = {"pid", "parent_pid"}

# How the rules write the roots of the registry, and the forms a capture
# may show each in: its own short form or the kernel's \REGISTRY\... form.
_LONG_ROOTS = [("HKEY_LOCAL_MACHINE\\", "HKLM\\"), ("HKEY_USERS\\", "HKU\\"),
               ("HKEY_CLASSES_ROOT\\", "HKCR\\"), ("HKEY_CURRENT_USER\\", "HKCU\\")]
_ROOT_FORMS = {
    "HKLM\\": ["HKLM\\", "\\REGISTRY\\MACHINE\\"],
    "HKU\\": ["HKU\\", "\\REGISTRY\\USER\\"],
    "HKCR\\": ["HKCR\\", "HKLM\\SOFTWARE\\Classes\\",
                "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\"],
    "HKCU\\": ["HKCU\\"],
}
# A user's SID at the start of what follows HKU\.
_SID = re.compile(r"S-1-[0-9-]+(_Classes)?\\", re.IGNORECASE)

# A rule's event types as operations.
_EVENT_TYPES = {"setvalue": ["RegSetValue"], "createkey": ["RegCreateKey"],
                "deletekey": ["RegDeleteKey"], "deletevalue": ["RegDeleteValue"],
                "renamekey": ["RegRenameKey"]}
_NETWORK_OUT = ("TCP Connect", "TCP Reconnect", "UDP Send")
_NETWORK_IN = ("TCP Accept", "UDP Receive")
_DATA_FORM = re.compile(r"(DWORD|QWORD) \(0x([0-9a-fA-F]{1,16})\)")


class NotApplicable(SigmaError):
    """The rule needs what captures do not record, or a form the reader cannot
    express; `what` names it."""

    def __init__(self, what: str) -> None:
        super().__init__(what)
        self.what = what


# -- tree building ---------------------------------------------------------

def all_of(nodes: Sequence[Tree]) -> Tree:
    return _join("AND", nodes)


def any_of(nodes: Sequence[Tree]) -> Tree:
    return _join("OR", nodes)


def _join(kind: str, nodes: Sequence[Tree]) -> Tree:
    flat: List[Tree] = []
    for node in nodes:
        if isinstance(node, dict) and kind in node:
            flat.extend(node[kind])
        else:
            flat.append(node)
    return flat[0] if len(flat) == 1 else {kind: flat}


def negate(node: Tree) -> Tree:
    if isinstance(node, dict) and "NOT" in node:
        return node["NOT"]
    return {"NOT": node}


def depth(node: Tree) -> int:
    """The depth of a tree, without recursion (a leaf is 1)."""
    deepest, stack = 0, [(node, 1)]
    while stack:
        n, d = stack.pop()
        deepest = max(deepest, d)
        if isinstance(n, dict):
            for kind, children in n.items():
                stack.extend((c, d + 1) for c in (children if kind != "NOT" else [children]))
    return deepest


# -- values ----------------------------------------------------------------

Pattern = List[Any]  # literal texts and SpecialChars


def _parts(value: SigmaString) -> Pattern:
    parts: Pattern = []
    for part in value.s:
        if isinstance(part, str) or part in (SpecialChars.WILDCARD_MULTI,
                                             SpecialChars.WILDCARD_SINGLE):
            if isinstance(part, str) and parts and isinstance(parts[-1], str):
                parts[-1] += part
            else:
                parts.append(part)
        else:
            raise NotApplicable("a placeholder (%s) left in a value" % part)
    return parts


def _to_regex(parts: Pattern, cased: bool = False) -> str:
    out = []
    for part in parts:
        if part is SpecialChars.WILDCARD_MULTI:
            out.append(".*")
        elif part is SpecialChars.WILDCARD_SINGLE:
            out.append(".")
        else:
            out.append(re.escape(part))
    body = "".join(out)
    # Leading and trailing ".*" say nothing to an unanchored search.
    head = "" if parts and parts[0] is SpecialChars.WILDCARD_MULTI else "^"
    tail = "" if parts and parts[-1] is SpecialChars.WILDCARD_MULTI else "$"
    body = body[2:] if not head else body
    body = body[:-2] if not tail and body.endswith(".*") else body
    return ("(?-i)" if cased else "") + head + body + tail


def text_match(field: str, parts: Pattern, cased: bool = False) -> Tree:
    """The tree that matches a field's text against a rule value."""
    star = SpecialChars.WILDCARD_MULTI
    inner = parts[1:-1] if len(parts) > 2 else []
    literal = [p for p in parts if isinstance(p, str)]
    if not cased and all(isinstance(p, str) for p in inner):
        if not parts:
            return [field, "is", ""]
        if parts == [star] or parts == [star, star]:
            return [field, "contains", ""]
        first_star, last_star = parts[0] is star, parts[-1] is star
        if len(literal) == 1 and all(isinstance(p, str) or p is star for p in parts):
            op = ("contains" if first_star and last_star else "ends_with" if first_star
                  else "begins_with" if last_star else "is")
            return [field, op, literal[0]]
    regex = [field, "regex", _to_regex(parts, cased)]
    if not literal:
        return regex
    # The longest literal piece first: a cheap test that rejects most events
    # before the regex runs.
    return all_of([[field, "contains", max(literal, key=len)], regex])


def _plain(parts: Pattern) -> Optional[str]:
    return parts[0] if len(parts) == 1 and isinstance(parts[0], str) else (
        "" if not parts else None)


# -- fields the backend translates ----------------------------------------

def _registry_key(parts: Pattern, cased: bool) -> Tree:
    """A rule's key in each form a capture may show it: HKLM\\X also as
    \\REGISTRY\\MACHINE\\X, HKU\\<SID>\\X (or HKU\\*\\X) also as
    \\REGISTRY\\USER\\<SID>\\X and as the current user's HKCU\\X, HKCR\\X also
    under HKLM\\SOFTWARE\\Classes; HKCU\\X also as \\REGISTRY\\USER\\<any SID>\\X."""
    if not parts or not isinstance(parts[0], str):
        return text_match("path", parts, cased)
    head = parts[0]
    for long, short in _LONG_ROOTS:
        if head.upper().startswith(long):
            head = short + head[len(long):]
    root = next((r for r in _ROOT_FORMS if head.upper().startswith(r)), None)
    if root is None:
        return text_match("path", [head] + parts[1:], cased)
    rest: Pattern = [head[len(root):]] + parts[1:]
    options: List[Pattern] = [[form] + rest for form in _ROOT_FORMS[root]]
    if root == "HKU\\":
        sid = _SID.match(rest[0])
        if sid and not sid.group(1):
            options.append(["HKCU\\", rest[0][sid.end():]] + rest[1:])
        elif rest[0] == "" and len(rest) > 1 and rest[1] is SpecialChars.WILDCARD_MULTI:
            options.append(["HKCU"] + rest[2:])
    elif root == "HKCU\\":
        options.append(["\\REGISTRY\\USER\\", SpecialChars.WILDCARD_MULTI, "\\"] + rest)
    return any_of([text_match("path", _merged(o), cased) for o in options])


def _merged(parts: Pattern) -> Pattern:
    out: Pattern = []
    for part in parts:
        if isinstance(part, str) and out and isinstance(out[-1], str):
            out[-1] += part
        elif part != "":
            out.append(part)
    return out


def _registry_data(parts: Pattern, cased: bool) -> Tree:
    """The data written: DWORD (0x...) and QWORD (0x...) as the type and the
    number, other texts as the data member shows them."""
    text = _plain(parts)
    if text is not None:
        form = _DATA_FORM.fullmatch(text)
        if form:
            kind = "REG_" + form.group(1).upper()
            return all_of([["detail.Type", "is", kind],
                           ["detail.Data", "is", str(int(form.group(2), 16))]])
        if text.upper().startswith(("DWORD", "QWORD")):
            raise NotApplicable("the data written in the form '%s'" % text)
    elif any(isinstance(p, str) and p.upper().startswith(("DWORD", "QWORD")) for p in parts[:2]):
        raise NotApplicable("the data written as a pattern of numbers")
    return text_match("detail.Data", parts, cased)


def _endpoint(field: str, parts: Pattern, cased: bool) -> Tree:
    """A network event's endpoints show as 'SRC:PORT -> DST:PORT' in path,
    DST the host's name when the capture names it."""
    text = _plain(parts)
    if text is not None:
        if field in ("sigma.destination_ip", "sigma.destination_host"):
            return ["path", "contains", " -> %s:" % text]
        if field == "sigma.destination_port":
            return ["path", "ends_with", ":%s" % text]
        if field == "sigma.source_ip":
            return ["path", "begins_with", "%s:" % text]
        return ["path", "contains", ":%s -> " % text]
    # Wildcards stay within the address or port: never across a blank.
    piece = "".join("[^ ]*" if p is SpecialChars.WILDCARD_MULTI else "[^ ]"
                    if p is SpecialChars.WILDCARD_SINGLE else re.escape(p) for p in parts)
    if field in ("sigma.destination_ip", "sigma.destination_host"):
        regex = " -> %s:[^ :]*$" % piece
    elif field == "sigma.destination_port":
        regex = " -> .*:%s$" % piece
    elif field == "sigma.source_ip":
        regex = "^%s:[^ :]* -> " % piece
    else:
        regex = "^.*:%s -> " % piece
    return ["path", "regex", regex]


def _choice(field: str, text: str) -> Tree:
    """Event types, protocols and directions as the operations they stand for."""
    key = text.strip().lower()
    if field == "sigma.registry_event_type":
        ops = _EVENT_TYPES.get(key)
        if ops is None:
            return {"NOT": ["event_index", ">=", 0]}  # no event has another type
        return any_of([["operation", "is", op] for op in ops])
    if field == "sigma.protocol":
        if key not in ("tcp", "udp"):
            return {"NOT": ["event_index", ">=", 0]}
        return ["operation", "begins_with", key.upper() + " "]
    if key not in ("true", "false"):
        raise NotApplicable("Initiated '%s'" % text)
    return any_of([["operation", "is", op]
                   for op in (_NETWORK_OUT if key == "true" else _NETWORK_IN)])


_ENDPOINTS = {"sigma.destination_ip", "sigma.destination_host", "sigma.destination_port",
              "sigma.source_ip", "sigma.source_port"}
_CHOICES = {"sigma.registry_event_type", "sigma.protocol", "sigma.initiated"}


def _check_field(field: Optional[str]) -> str:
    if field is None:
        raise NotApplicable("a value without a field (keywords)")
    if (field in TEXT_FIELDS or field in NUMBER_FIELDS or field.startswith("detail.")
            or field.startswith("sigma.")):
        return field
    if field in NOT_RECORDED:
        raise NotApplicable("%s: %s" % (field, NOT_RECORDED[field]))
    raise NotApplicable("%s: not recorded in captures" % field)


def field_text(field: str, value: SigmaString, cased: bool = False) -> Tree:
    parts = _parts(value)
    if field in NUMBER_FIELDS:
        text = _plain(parts)
        if text is None or not text.strip().isdigit():
            raise NotApplicable("%s compared with the text '%s'" % (field, value))
        return [field, "is", int(text)]
    if field == "sigma.registry_key":
        return _registry_key(parts, cased)
    if field == "sigma.registry_data":
        return _registry_data(parts, cased)
    if field in _ENDPOINTS:
        return _endpoint(field, parts, cased)
    if field in _CHOICES:
        text = _plain(parts)
        if text is None:
            raise NotApplicable("a pattern for %s" % field)
        return _choice(field, text)
    return text_match(field, parts, cased)


# -- the backend -----------------------------------------------------------

class VantrelBackend(Backend):
    """Turns each rule into one filter tree of this reader."""

    name: ClassVar[str] = "vantrel"
    formats: ClassVar[Dict[str, str]] = {"default": "filter trees of vantrel-reader"}

    def convert_condition_as_in_expression(self, cond: Any, state: ConversionState) -> Tree:
        raise NotImplementedError  # in-expressions are never chosen

    def convert_condition_or(self, cond: ConditionOR, state: ConversionState) -> Tree:
        return any_of([self.convert_condition(a, state) for a in cond.args])

    def convert_condition_and(self, cond: ConditionAND, state: ConversionState) -> Tree:
        return all_of([self.convert_condition(a, state) for a in cond.args])

    def convert_condition_not(self, cond: ConditionNOT, state: ConversionState) -> Tree:
        return negate(self.convert_condition(cond.args[0], state))

    def convert_condition_field_eq_val_str(self, cond: ConditionFieldEqualsValueExpression,
                                           state: ConversionState) -> Tree:
        assert isinstance(cond.value, SigmaString)
        return field_text(_check_field(cond.field), cond.value)

    def convert_condition_field_eq_val_str_case_sensitive(
            self, cond: ConditionFieldEqualsValueExpression, state: ConversionState) -> Tree:
        assert isinstance(cond.value, SigmaCasedString)
        return field_text(_check_field(cond.field), cond.value, cased=True)

    def convert_condition_field_eq_val_num(self, cond: ConditionFieldEqualsValueExpression,
                                           state: ConversionState) -> Tree:
        field = _check_field(cond.field)
        assert isinstance(cond.value, SigmaNumber)
        if field in NUMBER_FIELDS:
            return [field, "is", cond.value.number]
        return field_text(field, SigmaString(str(cond.value.number)))

    def convert_condition_field_eq_val_timestamp_part(self, cond: Any, state: Any) -> Tree:
        raise NotApplicable("a part of the time (%s)" % cond.field)

    def convert_condition_field_eq_val_bool(self, cond: ConditionFieldEqualsValueExpression,
                                            state: ConversionState) -> Tree:
        field = _check_field(cond.field)
        return field_text(field, SigmaString(str(cond.value).lower()))

    def convert_condition_field_eq_val_re(self, cond: ConditionFieldEqualsValueExpression,
                                          state: ConversionState) -> Tree:
        field = _check_field(cond.field)
        value = cond.value
        assert isinstance(value, SigmaRegularExpression)
        if field in NUMBER_FIELDS or field in _CHOICES or field in _ENDPOINTS | {
                "sigma.registry_data"}:
            raise NotApplicable("a regular expression on %s" % cond.field)
        # The reader's search ignores case; a rule's regex keeps it unless |i.
        on = "".join(f for flag, f in ((SigmaRegularExpressionFlag.MULTILINE, "m"),
                                       (SigmaRegularExpressionFlag.DOTALL, "s"))
                     if flag in value.flags)
        off = "" if SigmaRegularExpressionFlag.IGNORECASE in value.flags else "-i"
        prefix = "(?%s%s)" % (on, off) if on or off else ""
        target = "path" if field == "sigma.registry_key" else field
        return [target, "regex", prefix + str(value.regexp)]

    def convert_condition_field_eq_val_cidr(self, cond: ConditionFieldEqualsValueExpression,
                                            state: ConversionState) -> Tree:
        field = _check_field(cond.field)
        value = cond.value
        assert isinstance(value, SigmaCIDRExpression)
        return any_of([field_text(field, SigmaString(p)) for p in value.expand("*")])

    def convert_condition_field_compare_op_val(self, cond: ConditionFieldEqualsValueExpression,
                                               state: ConversionState) -> Tree:
        field = _check_field(cond.field)
        value = cond.value
        assert isinstance(value, SigmaCompareExpression)
        if field not in NUMBER_FIELDS:
            raise NotApplicable("a comparison of numbers on %s" % cond.field)
        n = value.number.number
        if not isinstance(n, int):
            raise NotApplicable("a comparison with the fraction %s" % n)
        op = value.op
        if op is CompareOperators.LT:
            return [field, "<=", n - 1]
        if op is CompareOperators.LTE:
            return [field, "<=", n]
        if op is CompareOperators.GT:
            return [field, ">=", n + 1]
        if op is CompareOperators.GTE:
            return [field, ">=", n]
        return [field, "!=", n]

    def convert_condition_field_eq_field(self, cond: Any, state: Any) -> Tree:
        raise NotApplicable("a comparison of two fields (fieldref)")

    def convert_condition_field_eq_val_null(self, cond: ConditionFieldEqualsValueExpression,
                                            state: ConversionState) -> Tree:
        field = _check_field(cond.field)
        if field in NUMBER_FIELDS or field.startswith("sigma."):
            raise NotApplicable("null for %s" % cond.field)
        if field.startswith("detail."):
            return negate([field, "contains", ""])  # a member not shown
        return [field, "is", ""]

    def convert_condition_field_exists(self, cond: ConditionFieldEqualsValueExpression,
                                       state: ConversionState) -> Tree:
        field = _check_field(cond.field)
        if field.startswith("detail."):
            return [field, "contains", ""]
        if field.startswith("sigma."):
            raise NotApplicable("exists for %s" % cond.field)
        return ["event_index", ">=", 0]  # the reader's columns are always present

    def convert_condition_field_not_exists(self, cond: ConditionFieldEqualsValueExpression,
                                           state: ConversionState) -> Tree:
        return negate(self.convert_condition_field_exists(cond, state))

    def convert_condition_field_eq_query_expr(self, cond: Any, state: Any) -> Tree:
        raise NotApplicable("a query expression")

    def convert_condition_val_str(self, cond: ConditionValueExpression,
                                  state: ConversionState) -> Tree:
        raise NotApplicable("a value without a field (keywords)")

    def convert_condition_val_num(self, cond: ConditionValueExpression,
                                  state: ConversionState) -> Tree:
        raise NotApplicable("a value without a field (keywords)")

    def convert_condition_val_re(self, cond: ConditionValueExpression,
                                 state: ConversionState) -> Tree:
        raise NotApplicable("a value without a field (keywords)")

    def convert_condition_query_expr(self, cond: ConditionValueExpression,
                                     state: ConversionState) -> Tree:
        raise NotApplicable("a query expression")

    def finalize_query_default(self, rule: SigmaRule, query: Any, index: int,
                               state: ConversionState) -> Tree:
        return query

    # Correlations are reported before conversion; these are never reached.
    def _no_correlation(self, *args: Any, **kwargs: Any) -> Any:
        raise NotApplicable("correlation rules are not supported yet")

    convert_correlation_event_count_rule = _no_correlation
    convert_correlation_value_count_rule = _no_correlation
    convert_correlation_temporal_rule = _no_correlation
    convert_correlation_temporal_ordered_rule = _no_correlation
    convert_correlation_extended_temporal_rule = _no_correlation
    convert_correlation_extended_temporal_ordered_rule = _no_correlation
    convert_correlation_value_sum_rule = _no_correlation
    convert_correlation_value_avg_rule = _no_correlation
    convert_correlation_value_percentile_rule = _no_correlation
    convert_correlation_value_median_rule = _no_correlation


def convert(backend: VantrelBackend, rule: SigmaRule) -> Tuple[Optional[Tree], Optional[str]]:
    """(the rule's tree, None) or (None, why it cannot be converted)."""
    try:
        backend.convert_rule(rule)
        # Also a rule that a correlation refers to (and does not output).
        trees = rule.get_conversion_result()
    except NotApplicable as e:
        return None, "not applicable: " + e.what
    except SigmaError as e:
        return None, "invalid rule: %s" % e
    if not trees:
        return None, "invalid rule: no condition"
    return any_of(trees), None
