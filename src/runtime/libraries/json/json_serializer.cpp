// The compact serializer: no whitespace anywhere, keys in insertion order.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/libraries/json/json.h"
#include "runtime/libraries/json/json_detail.h"

namespace sce::Json {

namespace {

// Writes the text in quotes, escaping quotes, backslashes and control bytes. Bytes from 0x80 up
// pass unchanged, so UTF-8 stays as it is.
void WriteString(TextWriter& out, const char* text) {
    out.Append('"');
    const char* run = text; // bytes copied unchanged are written in runs
    for (const char* p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const char* escape = nullptr;
        // Six characters and the NUL fit. It lives outside the switch because `escape` may point
        // at it until the append below.
        char unicode[8];
        switch (c) {
        case '"':
            escape = "\\\"";
            break;
        case '\\':
            escape = "\\\\";
            break;
        case '\n':
            escape = "\\n";
            break;
        case '\r':
            escape = "\\r";
            break;
        case '\t':
            escape = "\\t";
            break;
        default:
            if (c < 0x20) {
                std::snprintf(unicode, sizeof(unicode), "\\u%04x", c);
                escape = unicode;
            }
            break;
        }
        if (escape != nullptr) {
            // Pending plain bytes go out before the escape to keep the order. For a"b this writes
            // a, then the escape, and the new run starts at b.
            out.Append(run, static_cast<std::size_t>(p - run));
            out.Append(escape);
            run = p + 1;
        }
    }
    out.Append(run, std::strlen(run));
    out.Append('"');
}

// Appends the text of one tree, calling itself for elements and members. A null word and a node of
// type Null give the same output.
void WriteValue(TextWriter& out, const ValueNode* node) {
    if (node == nullptr) {
        out.Append("null");
        return;
    }
    // Large enough for each format below: at most 20 characters for the integers and 24 for a
    // double.
    char number[40];
    switch (node->type) {
    case ValueType::Boolean:
        out.Append(node->payload.boolean ? "true" : "false");
        return;
    case ValueType::Integer:
        std::snprintf(number, sizeof(number), "%lld",
                      static_cast<long long>(node->payload.integer));
        out.Append(number);
        return;
    case ValueType::UnsignedInteger:
        std::snprintf(number, sizeof(number), "%llu",
                      static_cast<unsigned long long>(node->payload.unsigned_integer));
        out.Append(number);
        return;
    case ValueType::Real:
        // JSON has no notation for infinity or NaN.
        if (!std::isfinite(node->payload.real)) {
            out.Append("null");
            return;
        }
        // 17 significant digits bring back the same double when read again. 0.1 prints as
        // 0.10000000000000001, and 2.0 as 2.
        std::snprintf(number, sizeof(number), "%.17g", node->payload.real);
        out.Append(number);
        return;
    case ValueType::String:
        WriteString(out, node->string.c_str());
        return;
    case ValueType::Array: {
        out.Append('[');
        const ArrayStore* store = Detail::StoreOf(node->array);
        // A null store is an empty array and yields `[]`.
        for (u64 i = 0; store != nullptr && i < store->count; ++i) {
            if (i != 0) {
                out.Append(',');
            }
            WriteValue(out, Detail::NodeOf(*store->elements[i]));
        }
        out.Append(']');
        return;
    }
    case ValueType::Object: {
        out.Append('{');
        const ObjectStore* store = Detail::StoreOf(node->object);
        for (u64 i = 0; store != nullptr && i < store->count; ++i) {
            if (i != 0) {
                out.Append(',');
            }
            WriteString(out, store->entries[i]->key);
            out.Append(':');
            WriteValue(out, Detail::NodeOf(store->entries[i]->value));
        }
        out.Append('}');
        return;
    }
    default: // type 0 and unknown numbers
        out.Append("null");
        return;
    }
}

} // namespace

s32 Value::serialize(String& out) {
    TextWriter writer;
    WriteValue(writer, node_);
    // The old text is freed only after the tree has been written, so `out` may even be a string
    // inside this tree. Release then hands over a heap text that is never null.
    std::free(Detail::TextOf(out));
    Detail::TextOf(out) = writer.Release();
    return 0;
}

} // namespace sce::Json
