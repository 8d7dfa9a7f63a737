#pragma once

// The console's JSON library as the game calls it. The game holds each of these objects as one
// pointer-sized word in its own memory and calls the member functions through their mangled
// names, so every class here is exactly one pointer and keeps the console's namespace, class and
// member names and signatures: the host symbols are the console's symbols. Memory comes from the
// host heap; running out of it ends the process ("Runtime: sce::Json out of memory").
//
// Objects are not synchronised: a tree is used by one thread at a time, as on the console.

#include "common/types.h"

namespace sce::Json {

/// Value kinds; the numbers are the game's.
enum class ValueType : s32 {
    Null = 0,
    Boolean = 1,
    Integer = 2,
    UnsignedInteger = 3,
    Real = 4,
    String = 5,
    Array = 6,
    Object = 7,
};

struct ValueNode;
struct ArrayStore;
struct ObjectStore;
struct InitParameter;
class Value;

/// A heap copy of a NUL-terminated text; null is the empty string.
class String {
public:
    String();
    String(const char* text);
    ~String();
    String(const String&) = delete;
    String& operator=(const String& other);

    const char* c_str() const;
    unsigned long length() const;

private:
    friend class Value;
    friend struct Detail;
    char* text_;
};

/// An ordered list of values; null is the empty array.
class Array {
public:
    Array();
    ~Array();
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    unsigned long size() const;
    /// The last element, or the shared null value when empty.
    const Value& back() const;
    /// Appends a deep copy; returns 0.
    s32 push_back(const Value& value);

private:
    friend class Value;
    friend struct Detail;
    ArrayStore* store_;
};

/// Key/value entries in insertion order with unique keys; null is the empty object.
class Object {
public:
    Object();
    Object(const Object& other);
    ~Object();
    Object& operator=(const Object& other);

    /// Frees the entries and keeps the store; returns 0.
    s32 clear();
    /// The value under `key` (null string = ""), appended as a null value when absent.
    Value& operator[](const String& key);

private:
    friend class Value;
    friend struct Detail;
    ObjectStore* store_;
};

/// A dynamically typed value; the null word is the null value.
class Value {
public:
    Value();
    ~Value();
    Value(const Value&) = delete;
    explicit Value(bool value);
    explicit Value(long value);
    explicit Value(double value);
    explicit Value(const char* text);
    explicit Value(const Object& object);

    /// Replaces the tree with a fresh zeroed node of `type` (1 to 7); other numbers leave the
    /// null value. Returns 0.
    s32 set(ValueType type);
    /// Deep copy; the old tree is freed after the copy is made.
    Value& operator=(const Value& other);

    ValueType getType() const;
    bool getBoolean() const;
    long getInteger() const;
    double getReal() const;
    /// The member of that kind, or the shared empty default when the type differs.
    const String& getString() const;
    const Array& getArray() const;
    const Object& getObject() const;
    /// The node's member when the type matches, else null.
    Array* referArray();
    Object* referObject();
    /// Element `index` of an array, else the shared null value.
    const Value& operator[](unsigned long index) const;
    /// The first entry of an object with this key, else the shared null value.
    const Value& operator[](const char* key) const;

    /// Writes the compact text of the tree into `out`, replacing its text; returns 0.
    s32 serialize(String& out);

private:
    friend class Parser;
    friend struct Detail;
    ValueNode* node_;
};

class Parser {
public:
    /// Parses [text, text + length) into `target`. Returns 0, or 0x80920101 when a pointer is
    /// null or the text is not accepted; on failure `target` keeps its old value.
    static s32 parse(Value& target, const char* text, unsigned long length);
};

/// The library initializer; the host heap needs no set-up, so every member does nothing.
class Initializer {
public:
    Initializer();
    ~Initializer();
    s32 initialize(const InitParameter* parameter);
};

/// The game's allocator hook; unused, the host heap serves every allocation.
class MemAllocator {
public:
    MemAllocator();
    ~MemAllocator();
};

// The game reserves one word for each object.
static_assert(sizeof(String) == 8 && sizeof(Array) == 8 && sizeof(Object) == 8 &&
              sizeof(Value) == 8);

constexpr s32 kErrorParse = static_cast<s32>(0x80920101);

/// Opening containers allowed around one value.
constexpr u32 kMaxNesting = 256;

} // namespace sce::Json
