// The JSON parser: recursive descent over [text, text + length). Every read is bounded by the end
// of the given length; partial trees are owned by Value words on the way, so a failure frees
// whatever was built.

#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/libraries/json/json.h"
#include "runtime/libraries/json/json_detail.h"

namespace sce::Json {

namespace {

// The four bytes JSON counts as whitespace; nothing else is skipped between tokens.
constexpr bool IsWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Accepts any byte that can occur somewhere in a number, in any order. Whether the run really
// forms a number is settled later in ParseNumber by how far the C conversion gets.
constexpr bool IsNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Appends one code point as UTF-8, six bits per continuation byte, with the first byte taking what
// is left. U+20AC becomes E2 82 AC. ParseString passes at most 0x10FFFF, so four bytes are enough.
void PushUtf8(TextWriter& out, u32 code) {
    if (code < 0x80) {
        out.Append(static_cast<char>(code));
    } else if (code < 0x800) {
        out.Append(static_cast<char>(0xC0 | (code >> 6)));
        out.Append(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.Append(static_cast<char>(0xE0 | (code >> 12)));
        out.Append(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.Append(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.Append(static_cast<char>(0xF0 | (code >> 18)));
        out.Append(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.Append(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.Append(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// One parse over one text. All methods share the cursor `p_`, which only moves forward, and the
// fixed bound `end_`. A false result is final: callers pass it straight up without trying another
// reading, so a method may leave the cursor anywhere when it fails.
class ParseState {
public:
    ParseState(const char* text, unsigned long length) : p_(text), end_(text + length) {}

    // Accepts exactly one value with whitespace around it; `{} x` fails because the cursor stops
    // at the x.
    bool ParseDocument(Value& result) {
        if (!ParseValue(result, 0)) {
            return false;
        }
        SkipWhitespace();
        // A NUL inside the given length ends the text early.
        return p_ == end_ || *p_ == '\0';
    }

private:
    void SkipWhitespace() {
        while (p_ < end_ && IsWhitespace(*p_)) {
            ++p_;
        }
    }

    // Consumes the literal only on a full match, so the next candidate starts at the same place.
    // The length is tested first to keep memcmp from reading past the end.
    bool Match(const char* literal, std::size_t length) {
        if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, literal, length) != 0) {
            return false;
        }
        p_ += length;
        return true;
    }

    /// `depth` containers are open around the value.
    bool ParseValue(Value& out, u32 depth) {
        SkipWhitespace();
        // The value inside 256 open containers is still parsed and one level deeper is refused,
        // which bounds the recursion on the host stack.
        if (depth > kMaxNesting || p_ == end_) {
            return false;
        }
        // A reference to the caller's word, which must still be null because it is overwritten
        // without freeing. Containers store their node here before parsing the contents, so a
        // failure halfway leaves the partial tree owned by `out`.
        ValueNode*& node = Detail::NodeOf(out);
        switch (*p_) {
        case '{':
            ++p_;
            node = Detail::NewNode(ValueType::Object);
            return ParseObjectMembers(node->object, depth + 1);
        case '[':
            ++p_;
            node = Detail::NewNode(ValueType::Array);
            return ParseArrayElements(node->array, depth + 1);
        case '"': {
            ++p_;
            char* text = nullptr;
            if (!ParseString(text)) {
                return false;
            }
            node = Detail::NewNode(ValueType::String);
            // A new string node already holds an allocated empty text; it is released before the
            // decoded one takes its place.
            std::free(Detail::TextOf(node->string));
            Detail::TextOf(node->string) = text;
            return true;
        }
        default:
            break;
        }
        // The character after a literal is left to the caller.
        if (Match("true", 4)) {
            node = Detail::NewNode(ValueType::Boolean);
            node->payload.boolean = true;
            return true;
        }
        // The payload needs no store, since a new node is zeroed and zero is false.
        if (Match("false", 5)) {
            node = Detail::NewNode(ValueType::Boolean);
            return true;
        }
        if (Match("null", 4)) {
            node = Detail::NewNode(ValueType::Null);
            return true;
        }
        // Everything else must be a number. A misspelt literal such as `tru` ends here too and
        // fails, as its first character gives an empty run.
        return ParseNumber(node);
    }

    // Starts after the opening brace. Only here may the closing brace come without a member; after
    // a comma the loop insists on a quote, so `{"a":1,}` is rejected.
    bool ParseObjectMembers(Object& object, u32 depth) {
        SkipWhitespace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            SkipWhitespace();
            if (p_ == end_ || *p_ != '"') {
                return false;
            }
            ++p_;
            char* key = nullptr;
            if (!ParseString(key)) {
                return false;
            }
            // Declared inside the loop, so each round starts with a null word and drops what is
            // left in it at the end.
            Value member;
            SkipWhitespace();
            bool ok = p_ < end_ && *p_ == ':';
            if (ok) {
                ++p_;
                ok = ParseValue(member, depth);
            }
            if (!ok) {
                // The key is a raw heap text with no owner object, so this path has to free it by
                // hand.
                std::free(key);
                return false;
            }
            // A repeated key keeps its first position and takes the last value.
            Value& slot = Detail::FindOrAppend(object, key, std::strlen(key));
            std::free(key);
            // The slot takes the new tree and `member` takes the old one, which is freed with it.
            // For `{"a":1,"a":2}` the second round puts 2 in the slot and discards 1.
            std::swap(Detail::NodeOf(slot), Detail::NodeOf(member));
            SkipWhitespace();
            if (p_ == end_) {
                return false;
            }
            const char c = *p_++;
            if (c == '}') {
                return true;
            }
            if (c != ',') {
                return false;
            }
        }
    }

    // Starts after the opening bracket. `[1,]` fails because ParseValue finds no value at the
    // closing bracket.
    bool ParseArrayElements(Array& array, u32 depth) {
        SkipWhitespace();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            Value element;
            if (!ParseValue(element, depth)) {
                return false;
            }
            Detail::AppendNode(array, Detail::NodeOf(element));
            // The array owns the node now. Without clearing the word, the destructor of `element`
            // would free the same tree a second time.
            Detail::NodeOf(element) = nullptr;
            SkipWhitespace();
            if (p_ == end_) {
                return false;
            }
            const char c = *p_++;
            if (c == ']') {
                return true;
            }
            if (c != ',') {
                return false;
            }
        }
    }

    // Reads exactly four hex digits in either case and moves the cursor only when all are good;
    // `code` is meaningful only on success.
    bool ReadHex4(u32& code) {
        if (end_ - p_ < 4) {
            return false;
        }
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = HexDigit(p_[i]);
            if (digit < 0) {
                return false;
            }
            code = code * 16 + static_cast<u32>(digit);
        }
        p_ += 4;
        return true;
    }

    /// After the opening quote; on success `text` is a heap copy the caller owns.
    bool ParseString(char*& text) {
        TextWriter out;
        while (p_ < end_) {
            const char c = *p_++;
            if (c == '"') {
                text = out.Release();
                return true;
            }
            // Raw control bytes must be escaped in the text. The cast matters where char is
            // signed: bytes from 0x80 up would otherwise be negative and be refused, though they
            // are copied through unchanged.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                out.Append(c);
                continue;
            }
            if (p_ == end_) {
                return false;
            }
            switch (*p_++) {
            case '"':
                out.Append('"');
                break;
            case '\\':
                out.Append('\\');
                break;
            case '/':
                out.Append('/');
                break;
            case 'b':
                out.Append('\b');
                break;
            case 'f':
                out.Append('\f');
                break;
            case 'n':
                out.Append('\n');
                break;
            case 'r':
                out.Append('\r');
                break;
            case 't':
                out.Append('\t');
                break;
            case 'u': {
                u32 code;
                if (!ReadHex4(code)) {
                    return false;
                }
                if (code >= 0xD800 && code <= 0xDBFF) {
                    u32 low;
                    // A high surrogate must be followed at once by an escaped low one; anything
                    // else fails the whole parse.
                    if (!Match("\\u", 2) || !ReadHex4(low) || low < 0xDC00 || low > 0xDFFF) {
                        return false;
                    }
                    // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 +
                    // 0xF400 + 0x200 = 0x1F600.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                PushUtf8(out, code); // a lone low surrogate is kept as its three bytes
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    bool ParseNumber(ValueNode*& node) {
        const char* start = p_;
        while (p_ < end_ && IsNumberChar(*p_)) {
            ++p_;
        }
        const std::size_t length = static_cast<std::size_t>(p_ - start);
        // 63 characters plus the NUL fill `run`; a longer number is rejected, not cut. The copy is
        // needed because the conversions stop at a NUL and know nothing of `end_`.
        if (length == 0 || length > 63) {
            return false;
        }
        char run[64];
        std::memcpy(run, start, length);
        run[length] = '\0';
        char* used = nullptr;
        // A point or exponent makes the value Real even when it is whole: `1e3` is Real 1000,
        // `1000` is Integer.
        if (std::strpbrk(run, ".Ee") == nullptr) {
            // Out-of-range integers saturate (strtoll and strtoull clamp).
            if (run[0] == '-') {
                const long long value = std::strtoll(run, &used, 10);
                if (used == run + length) {
                    node = Detail::NewNode(ValueType::Integer);
                    node->payload.integer = value;
                    return true;
                }
            } else {
                const unsigned long long value = std::strtoull(run, &used, 10);
                if (used == run + length) {
                    // 9223372036854775807 is still Integer; one more no longer fits s64 and
                    // becomes UnsignedInteger.
                    node = Detail::NewNode(value >= (1ull << 63) ? ValueType::UnsignedInteger
                                                                 : ValueType::Integer);
                    node->payload.unsigned_integer = value;
                    return true;
                }
            }
        }
        // Integer text that was not consumed whole, such as `1-2`, also arrives here and fails the
        // test below, since strtod stops at the same place. An exponent too large, as in `1e999`,
        // gives infinity and is accepted.
        const double value = std::strtod(run, &used);
        if (used == run || used != run + length) {
            return false;
        }
        node = Detail::NewNode(ValueType::Real);
        node->payload.real = value;
        return true;
    }

    const char* p_;
    const char* end_;
};

} // namespace

s32 Parser::parse(Value& target, const char* text, unsigned long length) {
    // The game may pass a null reference; hide the address from the optimiser so the test stays.
    Value* target_address = &target;
    asm("" : "+r"(target_address));
    if (target_address == nullptr || text == nullptr) {
        return kErrorParse;
    }
    // The tree is built in a local word and swapped in only on success, which is what leaves
    // `target` untouched on failure.
    Value parsed;
    ParseState state(text, length);
    if (!state.ParseDocument(parsed)) {
        return kErrorParse;
    }
    std::swap(target.node_, parsed.node_); // the old tree goes with `parsed`
    return 0;
}

} // namespace sce::Json
