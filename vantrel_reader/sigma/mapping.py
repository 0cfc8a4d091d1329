"""Which events each Windows log source of the rules stands for, and which
of this reader's fields each rule field name reads.

A log source is a filter tree that selects its events (SOURCES); its field
names are mapped onto this reader's fields by a pysigma processing pipeline
(pipeline()). Names that start with "sigma." are fields whose values the
backend translates itself (a registry key in the rules' form, the data
written, the endpoints of a network event). A rule field that no log source
maps stays as the rule names it: the backend reports its rule as not
applicable with that name.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from sigma.processing.conditions import LogsourceCondition
from sigma.processing.pipeline import ProcessingItem, ProcessingPipeline
from sigma.processing.transformations import FieldMappingTransformation

# Fields every log source of a process's action shares: the acting process.
_ACTOR = {"Image": "image_path", "CommandLine": "command_line", "User": "user",
          "ProcessId": "pid", "IntegrityLevel": "integrity"}

_PROCESS_START = ["operation", "is", "Process Start"]
_FILE_CREATED = {"AND": [["operation", "is", "CreateFile"],
                         {"OR": [["detail.OpenResult", "is", r] for r in
                                 ("Created", "Overwritten", "Superseded")]}]}
# A delete that took place: a disposition that deletes, or an open that
# deletes the file when its handle closes.
_FILE_DELETED = {"AND": [["result", "is", "SUCCESS"], {"OR": [
    {"AND": [{"OR": [["operation", "is", "SetDispositionInformationFile"],
                     ["operation", "is", "SetDispositionInformationEx"]]},
             ["detail.Delete", "is", "True"]]},
    {"AND": [["operation", "is", "CreateFile"],
             ["detail.Options", "contains", "Delete On Close"]]}]}]}
_FILE_RENAMED = {"AND": [["result", "is", "SUCCESS"], {"OR": [
    ["operation", "is", "SetRenameInformationFile"],
    ["operation", "is", "SetRenameInformationEx"]]}]}
_REG_SET = ["operation", "is", "RegSetValue"]
_REG_ADD = ["operation", "is", "RegCreateKey"]
_REG_DELETE = {"OR": [["operation", "is", "RegDeleteKey"], ["operation", "is", "RegDeleteValue"]]}
_NETWORK_OPERATIONS = ("TCP Connect", "TCP Accept", "TCP Reconnect", "UDP Send", "UDP Receive")

# category -> (the events it stands for, rule field -> this reader's field)
SOURCES: Dict[str, Any] = {
    "process_creation": (_PROCESS_START, {
        **_ACTOR, "CurrentDirectory": "detail.Current directory", "Company": "company",
        "Description": "description", "FileVersion": "version"}),
    "process_termination": (["operation", "is", "Process Exit"], dict(_ACTOR)),
    "file_event": (_FILE_CREATED, {**_ACTOR, "TargetFilename": "path"}),
    "file_access": (["operation", "is", "CreateFile"], {**_ACTOR, "TargetFilename": "path"}),
    "file_delete": (_FILE_DELETED, {**_ACTOR, "TargetFilename": "path"}),
    "file_rename": (_FILE_RENAMED, {**_ACTOR, "SourceFilename": "path",
                                    "TargetFilename": "detail.FileName"}),
    "registry_set": (_REG_SET, {**_ACTOR, "TargetObject": "sigma.registry_key",
                                "Details": "sigma.registry_data",
                                "EventType": "sigma.registry_event_type"}),
    "registry_add": (_REG_ADD, {**_ACTOR, "TargetObject": "sigma.registry_key",
                                "EventType": "sigma.registry_event_type"}),
    "registry_delete": (_REG_DELETE, {**_ACTOR, "TargetObject": "sigma.registry_key",
                                      "EventType": "sigma.registry_event_type"}),
    "registry_event": ({"OR": [_REG_SET, _REG_ADD, _REG_DELETE]}, {
        **_ACTOR, "TargetObject": "sigma.registry_key", "Details": "sigma.registry_data",
        "EventType": "sigma.registry_event_type"}),
    "image_load": (["operation", "is", "Load Image"], {**_ACTOR, "ImageLoaded": "path"}),
    # Kernel drivers load into the System process.
    "driver_load": ({"AND": [["operation", "is", "Load Image"], ["pid", "is", 4]]},
                    {"ImageLoaded": "path"}),
    "network_connection": ({"OR": [["operation", "is", op] for op in _NETWORK_OPERATIONS]}, {
        **_ACTOR, "DestinationIp": "sigma.destination_ip",
        "DestinationHostname": "sigma.destination_host",
        "DestinationPort": "sigma.destination_port", "SourceIp": "sigma.source_ip",
        "SourcePort": "sigma.source_port", "Protocol": "sigma.protocol",
        "Initiated": "sigma.initiated"}),
}

# Fields the rules use that captures do not record, with what is missing,
# for the reports (any other unmapped name is reported as it is).
NOT_RECORDED = {
    "ParentImage": "the parent process's image (no parent fields in the reader yet)",
    "ParentCommandLine": "the parent's command line (no parent fields in the reader yet)",
    "ParentUser": "the parent's user (no parent fields in the reader yet)",
    "ParentProcessId": "the parent process (no parent fields in the reader yet)",
    "Hashes": "file hashes", "OriginalFileName": "the PE original file name",
    "Signed": "signatures", "Signature": "signatures", "SignatureStatus": "signatures",
    "LogonId": "the logon id in the rules' form", "Product": "the product name",
}


def source_of(rule: Any) -> Optional[str]:
    """The category of a rule's log source this reader maps, or None."""
    logsource = rule.logsource
    if logsource.product not in (None, "windows") or logsource.service is not None:
        return None
    return logsource.category if logsource.category in SOURCES else None


def pipeline() -> ProcessingPipeline:
    """Maps each log source's field names onto this reader's fields."""
    items: List[ProcessingItem] = []
    for category, (_, fields) in SOURCES.items():
        items.append(ProcessingItem(
            identifier="vantrel_%s_fields" % category,
            transformation=FieldMappingTransformation(dict(fields)),
            rule_conditions=[LogsourceCondition(category=category)]))
    return ProcessingPipeline(name="vantrel-reader captures", priority=20, items=items,
                              allowed_backends=frozenset({"vantrel"}))
