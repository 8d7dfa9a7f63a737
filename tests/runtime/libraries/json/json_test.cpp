/*
 * Pins down the behaviour of the JSON library case by case: which texts parse and to which type,
 * how values print, and what accessors return for a value of another type. Most tests build a
 * Value, by parsing or through its constructors, and compare its compact serialization, which
 * shows the whole tree in one string. Others check that copies share nothing with their source.
 * The last test runs the library out of memory in a child process, because the expected outcome is
 * an abort.
 */
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "runtime/libraries/json/json.h"

namespace {

using namespace sce::Json;

// Passes the length explicitly, so texts with a NUL byte inside reach the parser whole.
s32 Parse(Value& value, const std::string& text) {
    return Parser::parse(value, text.data(), text.size());
}

std::string Serialize(Value& value) {
    String out;
    // A non-fatal check, because fatal gtest assertions can only be used in functions returning
    // void.
    EXPECT_EQ(value.serialize(out), 0);
    return out.c_str();
}

TEST(JsonParse, AcceptanceTable) {
    // For refused rows the type and compact text are placeholders; the loop below does not compare
    // the compact text.
    struct Case {
        std::string text;
        bool accepted;
        ValueType type;
        std::string compact;
    };
    // These two sit on either side of the nesting limit: 256 open brackets are accepted, one more
    // is refused.
    const std::string nested_256 = std::string(256, '[') + "1" + std::string(256, ']');
    const std::string nested_257 = std::string(257, '[') + "1" + std::string(257, ']');
    // Integers out of range are clamped rather than refused: 99999999999999999999 becomes
    // 18446744073709551615, and its negative becomes -9223372036854775808. Positive integers turn
    // unsigned from 9223372036854775808 on. A number may be 63 characters long but not 64. A
    // repeated key keeps its first position and takes the last value. A NUL byte ends the text, so
    // what follows "true \0" is ignored. A high surrogate needs a low one after it, while a lone
    // low surrogate is encoded as three bytes.
    const Case cases[] = {
        {R"({"a":1,"a":2})", true, ValueType::Object, R"({"a":2})"},
        {R"({"a":1,"b":2,"a":3})", true, ValueType::Object, R"({"a":3,"b":2})"},
        {"18446744073709551615", true, ValueType::UnsignedInteger, "18446744073709551615"},
        {"9223372036854775808", true, ValueType::UnsignedInteger, "9223372036854775808"},
        {"9223372036854775807", true, ValueType::Integer, "9223372036854775807"},
        {"99999999999999999999", true, ValueType::UnsignedInteger, "18446744073709551615"},
        {"-99999999999999999999", true, ValueType::Integer, "-9223372036854775808"},
        {"-1", true, ValueType::Integer, "-1"},
        {"-0", true, ValueType::Integer, "0"},
        {"1e3", true, ValueType::Real, "1000"},
        {"1.0", true, ValueType::Real, "1"},
        {"-", false, ValueType::Null, ""},
        {"007", true, ValueType::Integer, "7"},
        {"+5", true, ValueType::Integer, "5"},
        {"1.5e", false, ValueType::Null, ""},
        {"1e400", true, ValueType::Real, "null"},
        {"1-2", false, ValueType::Null, ""},
        {std::string(63, '1'), true, ValueType::UnsignedInteger, "18446744073709551615"},
        {std::string(64, '1'), false, ValueType::Null, ""},
        {"[1,2,]", false, ValueType::Null, ""},
        {R"({"a":1,})", false, ValueType::Null, ""},
        {"[,1]", false, ValueType::Null, ""},
        {"[1 2]", false, ValueType::Null, ""},
        {R"({"a" 1})", false, ValueType::Null, ""},
        {R"({a:1})", false, ValueType::Null, ""},
        {std::string(300, '['), false, ValueType::Null, ""},
        {nested_256, true, ValueType::Array, nested_256},
        {nested_257, false, ValueType::Null, ""},
        {" \t\r\n[ ] \n", true, ValueType::Array, "[]"},
        {"{ }", true, ValueType::Object, "{}"},
        {"true", true, ValueType::Boolean, "true"},
        {"false", true, ValueType::Boolean, "false"},
        {"null", true, ValueType::Null, "null"},
        {"truex", false, ValueType::Null, ""},
        {"[truex]", false, ValueType::Null, ""},
        {"nul", false, ValueType::Null, ""},
        {std::string("true \0garbage", 13), true, ValueType::Boolean, "true"},
        {std::string("\0", 1), false, ValueType::Null, ""},
        {"", false, ValueType::Null, ""},
        {"  ", false, ValueType::Null, ""},
        {"\f1", false, ValueType::Null, ""},
        {"1 x", false, ValueType::Null, ""},
        {R"("\ud83d\ude00")", true, ValueType::String, "\"\xF0\x9F\x98\x80\""},
        {R"("\ud83d")", false, ValueType::Null, ""},
        {R"("\ud83dx")", false, ValueType::Null, ""},
        {R"("\ud83d\u0041")", false, ValueType::Null, ""},
        {R"("\ude00")", true, ValueType::String, "\"\xED\xB8\x80\""},
        {R"("\u00e9\u20AC\u0041")", true, ValueType::String,
         "\"\xC3\xA9\xE2\x82\xAC"
         "A\""},
        {R"("\u00g0")", false, ValueType::Null, ""},
        {R"("\u00")", false, ValueType::Null, ""},
        {R"("\x")", false, ValueType::Null, ""},
        {R"("\"\\\/\b\f\n\r\t")", true, ValueType::String, R"("\"\\/\u0008\u000c\n\r\t")"},
        {"\"a\tb\"", false, ValueType::Null, ""},
        {"\"abc", false, ValueType::Null, ""},
        {"\"abc\\", false, ValueType::Null, ""},
        {"\"\xC3\xA9\x7F\xFF\"", true, ValueType::String, "\"\xC3\xA9\x7F\xFF\""},
    };
    for (const Case& c : cases) {
        Value value;
        const s32 result = Parse(value, c.text);
        // Some rows are hundreds of characters long (the accepted nesting row has 513), so failure
        // messages show only the start.
        const std::string shown = c.text.substr(0, 80);
        if (!c.accepted) {
            EXPECT_EQ(result, kErrorParse) << shown;
            // The value was fresh, so a type other than Null would mean that part of a refused
            // text had been stored.
            EXPECT_EQ(value.getType(), ValueType::Null) << shown;
            continue;
        }
        ASSERT_EQ(result, 0) << shown;
        EXPECT_EQ(value.getType(), c.type) << shown;
        EXPECT_EQ(Serialize(value), c.compact) << shown;
    }
}

TEST(JsonParse, LengthBoundsTheText) {
    Value value;
    // Length 5 ends right after "[1,2]", so "[3]" is not seen as trailing garbage. Length 4 cuts
    // off the closing bracket and the parse fails.
    const char text[] = "[1,2][3]";
    ASSERT_EQ(Parser::parse(value, text, 5), 0);
    EXPECT_EQ(Serialize(value), "[1,2]");
    EXPECT_EQ(Parser::parse(value, text, 4), kErrorParse);
    // With length 4 only "true" is read; one more character would make it an invalid word.
    EXPECT_EQ(Parser::parse(value, "truefalse", 4), 0);
    EXPECT_TRUE(value.getBoolean());
}

TEST(JsonParse, FailureKeepsTheOldValue) {
    Value value;
    ASSERT_EQ(Parse(value, R"({"keep":[1,2,3]})"), 0);
    // The text breaks off after two elements were read, so the parser must not build its result
    // directly in the target.
    EXPECT_EQ(Parse(value, R"({"lost":[1,2,)"), kErrorParse);
    // A null text with a non-zero length gets the ordinary parse error and leaves the value alone
    // too.
    EXPECT_EQ(Parser::parse(value, nullptr, 4), kErrorParse);
    EXPECT_EQ(Serialize(value), R"({"keep":[1,2,3]})");
    // The game can pass a null target; call the way its code does, with a raw pointer.
    const auto raw_parse = reinterpret_cast<s32 (*)(Value*, const char*, unsigned long)>(
        reinterpret_cast<void (*)()>(&Parser::parse));
    // The text is valid by itself, so the error can only come from the null target.
    EXPECT_EQ(raw_parse(nullptr, "1", 1), kErrorParse);
}

TEST(JsonParse, NullLiteralIsATypeZeroNode) {
    Value value;
    ASSERT_EQ(Parse(value, R"({"n":null})"), 0);
    EXPECT_EQ(value["n"].getType(), ValueType::Null);
    // Looking up an absent key also gives a Null value, so only the serialized text proves that
    // the member was stored.
    EXPECT_EQ(Serialize(value), R"({"n":null})");
}

TEST(JsonSerialize, EscapesAndNumbers) {
    Object object;
    String key("k");
    object[key] = Value("a\"b\x01");
    Value value(object);
    EXPECT_EQ(Serialize(value), R"({"k":"a\"b\u0001"})");

    Value real(0.1);
    // Reals are printed with 17 significant digits, enough for a double to survive the round trip,
    // which is why 0.1 looks longer than it was written.
    EXPECT_EQ(Serialize(real), "0.10000000000000001");
    Value infinite(std::numeric_limits<double>::infinity());
    // JSON has no spelling for infinity or NaN, so both are written as null.
    EXPECT_EQ(Serialize(infinite), "null");
    Value nan(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(Serialize(nan), "null");
    Value negative(long{-42});
    EXPECT_EQ(Serialize(negative), "-42");
    Value text("/\\\n\r\t\x1f\x7f");
    EXPECT_EQ(Serialize(text), "\"/\\\\\\n\\r\\t\\u001f\x7f\"");
    Value null_value;
    EXPECT_EQ(Serialize(null_value), "null");
    Value bad_type;
    // A type number outside the enumeration makes the value Null instead of being stored, so the
    // serializer never meets an unknown type.
    bad_type.set(static_cast<ValueType>(9));
    EXPECT_EQ(bad_type.getType(), ValueType::Null);
    EXPECT_EQ(Serialize(bad_type), "null");
}

TEST(JsonSerialize, ReplacesTheOldTextAndGrowsPastSixtyFourBytes) {
    String out("old text");
    Value small(long{1});
    ASSERT_EQ(small.serialize(out), 0);
    // The old text is replaced, not appended to, even though the new one is shorter.
    EXPECT_STREQ(out.c_str(), "1");
    Value big(std::string(1000, 'x').c_str());
    ASSERT_EQ(big.serialize(out), 0);
    // 1000 characters plus the two quotes.
    EXPECT_EQ(out.length(), 1002u);
    Value array;
    array.set(ValueType::Array);
    for (long i = 0; i < 100; ++i) {
        array.referArray()->push_back(Value(i));
    }
    ASSERT_EQ(array.serialize(out), 0);
    EXPECT_EQ(std::string(out.c_str()).substr(0, 10), "[0,1,2,3,4");
    // The tail is checked as well as the head, so text lost or garbled while the buffer grew would
    // show at the end.
    EXPECT_EQ(std::string(out.c_str()).substr(out.length() - 7), ",98,99]");
}

TEST(JsonValue, AccessorsByType) {
    Value integer(long{-7});
    EXPECT_EQ(integer.getType(), ValueType::Integer);
    EXPECT_EQ(integer.getInteger(), -7);
    EXPECT_EQ(integer.getReal(), -7.0);
    // Accessors for another type don't fail but return a default: false here, an empty string or
    // array below. Only getReal converts, giving -7.0.
    EXPECT_FALSE(integer.getBoolean());
    EXPECT_STREQ(integer.getString().c_str(), "");
    EXPECT_EQ(integer.getString().length(), 0u);
    EXPECT_EQ(integer.getArray().size(), 0u);
    // Where the get accessors hand out an empty default, the refer accessors return a null
    // pointer, so callers can tell a wrong type from an empty container.
    EXPECT_EQ(integer.referArray(), nullptr);
    EXPECT_EQ(integer.referObject(), nullptr);
    // The suffix matters: a plain 0 could be an index or a null pointer to a key, and the call
    // would be ambiguous.
    EXPECT_EQ(integer[0ul].getType(), ValueType::Null);
    EXPECT_EQ(integer["k"].getType(), ValueType::Null);

    Value unsigned_value;
    ASSERT_EQ(Parse(unsigned_value, "18446744073709551615"), 0);
    EXPECT_EQ(unsigned_value.getReal(), 18446744073709551615.0);
    // The bits are handed over unchanged, so the largest unsigned value reads as -1 when signed.
    EXPECT_EQ(static_cast<unsigned long>(unsigned_value.getInteger()), ~0ul);

    Value real(-2.9);
    // Conversion drops the fraction toward zero; rounding down would give -3.
    EXPECT_EQ(real.getInteger(), -2);
    EXPECT_EQ(real.getReal(), -2.9);
    Value huge(1e300);
    // A real too large for a long yields the smallest long, not the largest.
    EXPECT_EQ(huge.getInteger(), std::numeric_limits<long>::min());

    Value flag(true);
    EXPECT_TRUE(flag.getBoolean());
    // A boolean is not converted to a number: even true reads as 0.
    EXPECT_EQ(flag.getInteger(), 0);

    Value null_text(static_cast<const char*>(nullptr));
    // A null pointer makes an empty string value, not a Null one.
    EXPECT_EQ(null_text.getType(), ValueType::String);
    EXPECT_STREQ(null_text.getString().c_str(), "");

    Value array;
    ASSERT_EQ(Parse(array, R"([10,"x",[true]])"), 0);
    EXPECT_EQ(array.getArray().size(), 3u);
    EXPECT_EQ(array[0ul].getInteger(), 10);
    EXPECT_STREQ(array[1ul].getString().c_str(), "x");
    EXPECT_TRUE(array[2ul][0ul].getBoolean());
    // Valid indexes are 0 to 2. Reading past the end gives a Null value and does not add an
    // element.
    EXPECT_EQ(array[3ul].getType(), ValueType::Null);
    EXPECT_EQ(array.getArray().back().getType(), ValueType::Array);
    EXPECT_EQ(array["k"].getType(), ValueType::Null);

    Value object;
    ASSERT_EQ(Parse(object, R"({"a":{"b":"c"}})"), 0);
    EXPECT_STREQ(object["a"]["b"].getString().c_str(), "c");
    // The cast picks the key overload; a null key is treated like a missing one.
    EXPECT_EQ(object[static_cast<const char*>(nullptr)].getType(), ValueType::Null);
    EXPECT_EQ(object["missing"].getType(), ValueType::Null);
    EXPECT_EQ(object[0ul].getType(), ValueType::Null);
}

TEST(JsonValue, SetGivesFreshNodes) {
    Value value(long{5});
    // Runs through the non-null types on one node, so each set has to discard what the previous
    // type held.
    for (s32 type = 1; type <= 7; ++type) {
        value.set(static_cast<ValueType>(type));
        EXPECT_EQ(static_cast<s32>(value.getType()), type);
    }
    value.set(ValueType::String);
    // A fresh string has to offer a readable empty text, not a null pointer.
    EXPECT_NE(value.getString().c_str(), nullptr);
    EXPECT_EQ(value.getString().length(), 0u);
    value.set(ValueType::Null);
    EXPECT_EQ(value.getType(), ValueType::Null);
    value.set(static_cast<ValueType>(-1));
    EXPECT_EQ(value.getType(), ValueType::Null);
}

TEST(JsonValue, CopiesAreDeep) {
    Value original;
    ASSERT_EQ(Parse(original, R"({"list":[1,{"x":"y"}],"s":"t"})"), 0);
    Value copy;
    copy = original;
    // Empties the original through its own storage. If the copy shared any of it, the copy would
    // lose its members as well.
    original.referObject()->clear();
    EXPECT_EQ(Serialize(original), "{}");
    EXPECT_EQ(Serialize(copy), R"({"list":[1,{"x":"y"}],"s":"t"})");

    copy = copy; // self-assignment keeps the tree
    EXPECT_EQ(Serialize(copy), R"({"list":[1,{"x":"y"}],"s":"t"})");

    // Appending an array's own element copies it before the store can move.
    Value array;
    array.set(ValueType::Array);
    array.referArray()->push_back(Value("seed"));
    for (int i = 0; i < 20; ++i) {
        // The argument refers to an element inside the array that is being grown. Twenty rounds on
        // top of the seed make 21 elements, and the last one, at index 20, still has to read
        // "seed".
        array.referArray()->push_back(array.getArray().back());
    }
    EXPECT_EQ(array.getArray().size(), 21u);
    EXPECT_STREQ(array[20ul].getString().c_str(), "seed");

    Object object;
    object[String("k")] = copy;
    Object object_copy(object);
    Object assigned;
    assigned = object;
    assigned = assigned;
    // Clearing the source after both copies were made shows that each owns its members, including
    // the nested tree.
    object.clear();
    Value from_copy(object_copy);
    Value from_assigned(assigned);
    EXPECT_EQ(Serialize(from_copy), R"({"k":{"list":[1,{"x":"y"}],"s":"t"}})");
    EXPECT_EQ(Serialize(from_assigned), Serialize(from_copy));
}

TEST(JsonObject, IndexAppendsOnceAndKeepsOrder) {
    Object object;
    String empty;
    object[String("b")] = Value(long{1});
    object[String("a")] = Value(long{2});
    // The key exists, so its value changes in place: "b" stays ahead of "a" and ends up as 3.
    object[String("b")] = Value(long{3});
    object[empty] = Value(true);
    // A default String and one built from "" are the same key, so this finds the member stored
    // just above.
    EXPECT_EQ(object[String("")].getType(), ValueType::Boolean);
    // Merely indexing a missing key adds it with a Null value, which is why "new" appears in the
    // output.
    object[String("new")];
    Value value(object);
    EXPECT_EQ(Serialize(value), R"({"b":3,"a":2,"":true,"new":null})");
    object.clear();
    // Indexing has to work again after a clear, with none of the old members coming back.
    object[String("z")] = Value(long{0});
    Value cleared(object);
    EXPECT_EQ(Serialize(cleared), R"({"z":0})");
}

TEST(JsonString, CopiesAndDefaults) {
    String null_string;
    EXPECT_STREQ(null_string.c_str(), "");
    EXPECT_EQ(null_string.length(), 0u);
    String text("hello");
    String copy;
    copy = text;
    copy = copy;
    EXPECT_STREQ(copy.c_str(), "hello");
    // Equal text at different addresses: the assignment copied the characters instead of sharing
    // the buffer.
    EXPECT_NE(copy.c_str(), text.c_str());
    // Assigning an empty string has to drop the old text, not leave "hello" standing.
    copy = null_string;
    EXPECT_STREQ(copy.c_str(), "");
    String from_null(nullptr);
    EXPECT_EQ(from_null.length(), 0u);
}

TEST(JsonArray, EmptyDefaults) {
    Value value;
    value.set(ValueType::Array);
    EXPECT_EQ(value.getArray().size(), 0u);
    // The last element of an empty array is a Null value, so callers need not check the size
    // first.
    EXPECT_EQ(value.getArray().back().getType(), ValueType::Null);
    Value null_word;
    EXPECT_EQ(null_word.referArray(), nullptr);
}

TEST(JsonHooks, DoNothing) {
    Initializer initializer;
    EXPECT_EQ(initializer.initialize(nullptr), 0);
    MemAllocator allocator;
    (void)allocator;
}

/// Caps the address space a little above what the process already uses, then copies `text`.
void CopyUnderAddressSpaceCap(const std::string& text) {
    // The first number in statm is the total size of the address space in pages, the same quantity
    // that RLIMIT_AS limits.
    unsigned long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
        std::_Exit(99);
    }
    // Leaves 32 MiB of headroom, counting 4096 bytes to a page. The caller's 256 MiB text is
    // already part of the measured size, so a second copy of it cannot fit.
    const rlim_t limit = pages * 4096 + (32u << 20);
    const rlimit cap{limit, limit};
    setrlimit(RLIMIT_AS, &cap);
    Value copy(text.c_str());
    // Reached only if the copy succeeded. Codes 98 and 99 tell that case from a failed
    // measurement, and neither satisfies a test that waits for SIGABRT.
    std::_Exit(98);
}

TEST(JsonDeathTest, OutOfMemoryEndsTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator would report the exhaustion itself; told to fail the allocation
    // instead, it lets the library's own path run. The child is started afresh (threadsafe
    // style), so it reads the option at its start.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* previous = std::getenv("ASAN_OPTIONS");
    // Copied because the setenv below may invalidate the text that getenv returned.
    const std::string saved = previous != nullptr ? previous : "";
    setenv("ASAN_OPTIONS", (saved + ":allocator_may_return_null=1").c_str(), 1);
#endif
    // Built before the child takes its measurement, so that the cap counts it as memory already in
    // use.
    const std::string big(256u << 20, 'x');
    // The cap would cripple the remaining tests, so it is set only in the child process of the
    // death test. The anchors require the message to be the child's whole error output.
    EXPECT_EXIT(CopyUnderAddressSpaceCap(big), ::testing::KilledBySignal(SIGABRT),
                "^Runtime: sce::Json out of memory\n$");
#if defined(__SANITIZE_ADDRESS__)
    // Only the null test uses the old pointer; the text comes from the saved copy. An unset
    // variable is removed again rather than left empty.
    if (previous != nullptr) {
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
#endif
}

} // namespace
