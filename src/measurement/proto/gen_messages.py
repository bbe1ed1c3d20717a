#!/usr/bin/env python3
"""Generates, from the wire schema (schema.txt), the proto2 definition for the
protocol-buffer generator, the C++ tables of the message store, the header of
named field indices (ANMPBFields.h) and, for the schema's test, the list that
pairs each named index with the tag nanopb's generator gives the same field.

usage: gen_messages.py SCHEMA OUT_PROTO OUT_TABLES_CPP OUT_FIELDS_H OUT_FIELD_CHECKS
"""
import re
import sys

PACKAGE = "zadivuredozuro"

FLAG_SINGULAR = 0x2
FLAG_REPEATED = 0x8
KIND_FLAGS = {
    "bool": 0x20, "enum": 0x40, "int32": 0x80, "uint32": 0x100, "int64": 0x200,
    "uint64": 0x400, "float": 0x800, "double": 0x1000, "string": 0x2000,
    "message": 0x4000, "bytes": 0x8000,
}
# The proto type each kind is declared as; enumerations travel as unsigned 32-bit varints.
PROTO_TYPES = {
    "bool": "bool", "enum": "uint32", "int32": "int32", "uint32": "uint32", "int64": "int64",
    "uint64": "uint64", "float": "float", "double": "double", "string": "string", "bytes": "bytes",
}
# Repeated kinds the codec engine decodes (lists of messages, strings and integers).
REPEATED_KINDS = {"message", "string", "uint32", "int64", "uint64"}


# Field names become C++ names in ANMPBFields.h.
CPP_KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t
    char16_t char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
    co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern false
    float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr operator or
    or_eq private protected public register reinterpret_cast requires return short signed sizeof static
    static_assert static_cast struct switch template this thread_local throw true try typedef typeid
    typename union unsigned using virtual void volatile wchar_t while xor xor_eq""".split())


class SchemaError(Exception):
    pass


class Field:
    def __init__(self, tag, index, label, kind, ref, name, default, line):
        self.tag, self.index, self.label, self.kind = tag, index, label, kind
        self.ref, self.name, self.default, self.line = ref, name, default, line

    @property
    def flags(self):
        return (FLAG_REPEATED if self.label == "repeated" else FLAG_SINGULAR) | KIND_FLAGS[self.kind]


class Message:
    def __init__(self, full_name, has_class, line):
        self.full_name = full_name
        self.has_class = has_class
        self.line = line
        self.fields = []

    @property
    def message_id(self):
        return self.full_name.split(".")[-1]

    @property
    def snake(self):
        return re.sub(r"(?<!^)(?=[A-Z])", "_", self.message_id).lower()

    @property
    def c_name(self):
        return PACKAGE + "_" + self.full_name.replace(".", "_")

    def indexed(self):
        return sorted((f for f in self.fields if f.index is not None), key=lambda f: f.index)


def parse(path):
    messages = []
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            where = f"{path}:{number}"
            words = line.split()
            if words[0] == "message":
                if len(words) not in (2, 3) or (len(words) == 3 and words[2] != "class"):
                    raise SchemaError(f"{where}: expected 'message <Name> [class]'")
                current = Message(words[1], len(words) == 3, where)
                messages.append(current)
                continue
            if current is None:
                raise SchemaError(f"{where}: field outside a message")
            if len(words) not in (5, 6):
                raise SchemaError(f"{where}: expected '<tag> <index> <label> <type> <name> [default=<v>]'")
            tag = int(words[0])
            index = None if words[1] == "-" else int(words[1])
            label = words[2]
            if label not in ("optional", "repeated"):
                raise SchemaError(f"{where}: unknown label {label}")
            kind, ref = words[3], None
            if kind.startswith("message:"):
                kind, ref = "message", kind[len("message:"):]
            if kind not in KIND_FLAGS:
                raise SchemaError(f"{where}: unknown type {words[3]}")
            name = f"field_{tag}" if words[4] == "-" else words[4]
            default = None
            if len(words) == 6:
                if not words[5].startswith("default="):
                    raise SchemaError(f"{where}: expected default=<value>")
                default = words[5][len("default="):]
            current.fields.append(Field(tag, index, label, kind, ref, name, default, where))
    return messages


def check(messages):
    by_name = {m.full_name: m for m in messages}
    ids = set()
    for m in messages:
        if m.message_id in ids:
            raise SchemaError(f"{m.line}: message identifier {m.message_id} used twice")
        ids.add(m.message_id)
        tags = [f.tag for f in m.fields]
        if tags != sorted(set(tags)) or any(t < 1 or t > 536870911 for t in tags):
            raise SchemaError(f"{m.line}: {m.full_name}: tags must be distinct, valid and ascending")
        names = [f.name for f in m.fields]
        if len(set(names)) != len(names):
            raise SchemaError(f"{m.line}: {m.full_name}: field names must be distinct")
        for f in m.fields:
            if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", f.name) or f.name in CPP_KEYWORDS:
                raise SchemaError(f"{f.line}: {f.name} cannot name a field")
        indices = sorted(f.index for f in m.fields if f.index is not None)
        if indices != list(range(len(indices))):
            raise SchemaError(f"{m.line}: {m.full_name}: indices must be 0..n-1")
        for f in m.fields:
            if f.kind == "message" and f.ref not in by_name:
                raise SchemaError(f"{f.line}: unknown message {f.ref}")
            if f.label == "repeated" and f.kind not in REPEATED_KINDS:
                raise SchemaError(f"{f.line}: lists of {f.kind} are not supported")
            if f.index is None and (f.label == "repeated" or f.kind in ("message", "string", "bytes")):
                raise SchemaError(f"{f.line}: only singular scalars may go without a cell")
            if f.default is not None and (f.label == "repeated" or f.kind in ("message", "string", "bytes")):
                raise SchemaError(f"{f.line}: only singular scalars take a default")
    # Singular sub-messages are embedded by value, so they must not form a cycle.
    def visit(m, path):
        if m.full_name in path:
            raise SchemaError(f"{m.line}: embedded messages form a cycle: {' > '.join(path + [m.full_name])}")
        for f in m.fields:
            if f.kind == "message" and f.label == "optional":
                visit(by_name[f.ref], path + [m.full_name])
    for m in messages:
        visit(m, [])
    return by_name


def write_proto(messages, path):
    top = [m for m in messages if "." not in m.full_name]
    nested = {}
    for m in messages:
        if "." in m.full_name:
            parent, _ = m.full_name.rsplit(".", 1)
            nested.setdefault(parent, []).append(m)
    out = ["// Generated from schema.txt by gen_messages.py. Do not edit.", 'syntax = "proto2";', "",
           f"package {PACKAGE};", ""]

    def emit(m, indent):
        pad = "  " * indent
        out.append(f"{pad}message {m.message_id} {{")
        for inner in nested.get(m.full_name, []):
            emit(inner, indent + 1)
        for f in m.fields:
            typ = f".{PACKAGE}.{f.ref}" if f.kind == "message" else PROTO_TYPES[f.kind]
            opt = f" [default = {f.default}]" if f.default is not None else ""
            out.append(f"{pad}  {f.label} {typ} {f.name} = {f.tag}{opt};")
        out.append(f"{pad}}}")

    for m in top:
        emit(m, 0)
        out.append("")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


def embedded_count(m, by_name):
    return 1 + sum(embedded_count(by_name[f.ref], by_name)
                   for f in m.fields if f.kind == "message" and f.label == "optional")


def tree_field_count(m, by_name):
    return len(m.indexed()) + sum(tree_field_count(by_name[f.ref], by_name)
                                  for f in m.fields if f.kind == "message" and f.label == "optional")


def has_repeated(m, by_name):
    return any(f.label == "repeated" or (f.kind == "message" and has_repeated(by_name[f.ref], by_name))
               for f in m.fields if f.label == "repeated" or f.kind == "message")


def write_tables(messages, by_name, path):
    out = ["// Generated from schema.txt by gen_messages.py. Do not edit.",
           "// The field-index tables of every message and the operations named after each message.",
           "",
           "#include \"measurement/proto/MessageSchema.h\"",
           "#include \"measurement/proto/NanoCodec.h\"",
           "",
           f"#include \"{PACKAGE}.pb.h\"",
           "",
           "namespace {", ""]
    for m in messages:
        ind = m.indexed()
        sid = m.message_id
        out.append(f"// {m.full_name}")
        out.append(f"constexpr std::uint32_t kFieldTypes{sid}[] = {{" +
                   ", ".join(f"0x{f.flags:x}" for f in ind) + "};")
        out.append(f"const nano::FieldSchema kFields{sid}[] = {{")
        for f in ind:
            ref = f"&nano::kSchema{by_name[f.ref].message_id}" if f.kind == "message" else "nullptr"
            out.append(f"    {{{f.tag}, 0x{f.flags:x}, \"{f.name}\", {ref}}},")
        out.append("};")
        wire = ", ".join(str(-1 if f.index is None else f.index) for f in m.fields)
        out.append(f"constexpr std::int16_t kIndexForWireField{sid}[] = {{{wire}}};")
        out.append(f"constexpr nano::WireFieldSchema kWireFields{sid}[] = {{")
        for f in m.fields:
            out.append(f"    {{{f.tag}, 0x{f.flags:x}, {-1 if f.index is None else f.index}}},")
        out.append("};")
        out.append("")
    out.append("}  // namespace")
    out.append("")
    for m in messages:
        sid = m.message_id
        out.append(f"const char ANMPB{sid}MessageId[] = \"{sid}\";")
    out.append("")
    out.append("namespace nano {")
    out.append("")
    for m in messages:
        sid, s = m.message_id, m.snake
        cls = f"\"ANMPB{sid}\"" if m.has_class else "nullptr"
        out.append(f"const MessageSchema kSchema{sid} = {{")
        out.append(f"    ANMPB{sid}MessageId, \"{m.full_name}\", {cls},")
        out.append(f"    {len(m.indexed())}, kFieldTypes{sid}, kFields{sid},")
        out.append(f"    &{m.c_name}_msg, sizeof({m.c_name}),")
        out.append(f"    {len(m.fields)}, kIndexForWireField{sid}, kWireFields{sid},")
        out.append(f"    {'true' if has_repeated(m, by_name) else 'false'}, {embedded_count(m, by_name)}, "
                   f"{tree_field_count(m, by_name)},")
        out.append(f"    &anmpb_init_{s}, &anmpb_free_{s}, &anmpb_free_{s}_field, &anmpb_copy_{s}}};")
    out.append("")
    out.append("const MessageSchema* const kAllSchemas[] = {")
    for m in messages:
        out.append(f"    &kSchema{m.message_id},")
    out.append("};")
    out.append("const std::size_t kSchemaCount = sizeof(kAllSchemas) / sizeof(kAllSchemas[0]);")
    out.append("")
    out.append("}  // namespace nano")
    out.append("")
    for m in messages:
        sid, s = m.message_id, m.snake
        k = f"nano::kSchema{sid}"
        out.append(f"bool anmpb_init_{s}(MessageInfo* info) {{ return nano::initMessage({k}, info); }}")
        out.append(f"bool anmpb_free_{s}(MessageInfo* info) {{ return nano::freeMessage({k}, info); }}")
        out.append(f"bool anmpb_free_{s}_field(MessageInfo* info, std::uint32_t index) {{ return nano::freeField({k}, info, index); }}")
        out.append(f"bool anmpb_copy_{s}(MessageInfo** destination, const MessageInfo* source) {{ return nano::copyMessage({k}, destination, source); }}")
        if m.has_class:
            out.append(f"bool anmpb_decode_{s}(const std::uint8_t* bytes, std::size_t length, MessageInfo* info) {{ return nano::decodeMessage({k}, bytes, length, info); }}")
            out.append(f"std::int32_t anmpb_encode_{s}(const MessageInfo* info, std::uint8_t** output) {{ return nano::encodeMessage({k}, info, output); }}")
    out.append("")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


def fields_namespace(m):
    return f"ANMPB{m.message_id}Field"


def write_fields(messages, path):
    out = ["// Generated from schema.txt by gen_messages.py. Do not edit.",
           "// The field index of every field the message store keeps a cell for, by",
           "// message and field name: what the NANO accessors take. A field the schema",
           "// leaves unnamed is field_<tag>.",
           "#pragma once",
           "",
           "#include <cstdint>",
           ""]
    for m in messages:
        out.append(f"// {m.full_name}")
        out.append(f"namespace {fields_namespace(m)} {{")
        for f in m.indexed():
            out.append(f"inline constexpr std::int32_t {f.name} = {f.index};  // tag {f.tag}")
        out.append(f"}}  // namespace {fields_namespace(m)}")
        out.append("")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


def write_field_checks(messages, path):
    out = ["// Generated from schema.txt by gen_messages.py. Do not edit.",
           "// {message, field name, its named index, the tag nanopb's generator gave the field}."]
    for m in messages:
        for f in m.indexed():
            out.append(f"{{\"{m.message_id}\", \"{f.name}\", {fields_namespace(m)}::{f.name}, "
                       f"{m.c_name}_{f.name}_tag}},")
    out.append("")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


def main(argv):
    if len(argv) != 6:
        sys.stderr.write(__doc__)
        return 2
    try:
        messages = parse(argv[1])
        by_name = check(messages)
    except (SchemaError, ValueError) as e:
        sys.stderr.write(f"gen_messages: {e}\n")
        return 1
    write_proto(messages, argv[2])
    write_tables(messages, by_name, argv[3])
    write_fields(messages, argv[4])
    write_field_checks(messages, argv[5])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
