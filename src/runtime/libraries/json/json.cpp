/*
 * Holds JSON data as a tree of values with typed access. A Value points to a heap node, and no
 * node means Null; the node carries the type, a scalar payload and the string, array and object
 * members, whose stores hold further Values. Copying a value clones its whole subtree, so the copy
 * and the original can change independently. Const accessors answer a wrong kind or a missing
 * entry with shared defaults, while the refer accessors and Object's subscript reach storage that
 * can be modified. Nothing here locks, so callers must serialise changes to a tree.
 */
#include "runtime/libraries/json/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/libraries/json/json_detail.h"

namespace sce::Json {

namespace {

// Shared read-only defaults handed out by the const accessors when the requested kind is absent.
const Value& NullValue() {
    // Constructed on first use, so it is ready even when called during another static's
    // initialisation.
    static const Value value;
    return value;
}
const String& EmptyString() {
    static const String string;
    return string;
}
const Array& EmptyArray() {
    static const Array array;
    return array;
}
const Object& EmptyObject() {
    static const Object object;
    return object;
}

constexpr u64 kFirstCapacity = 8;

} // namespace

// ---- heap structures ----

void* Detail::Allocate(std::size_t size) {
    // Running out of memory ends the process here, so callers use the result without a null check.
    void* memory = std::malloc(size);
    if (memory == nullptr) {
        std::fputs("Runtime: sce::Json out of memory\n", stderr);
        std::abort();
    }
    return memory;
}

void* Detail::Reallocate(void* memory, std::size_t size) {
    void* grown = std::realloc(memory, size);
    if (grown == nullptr) {
        std::fputs("Runtime: sce::Json out of memory\n", stderr);
        std::abort();
    }
    return grown;
}

// Allocates one byte more than `length` for the terminator: 3 characters take 4 bytes. The source
// needs no terminator of its own, and the caller owns the copy and releases it with std::free.
char* Detail::CopyText(const char* text, std::size_t length) {
    char* copy = static_cast<char*>(Allocate(length + 1));
    if (length != 0) {
        std::memcpy(copy, text, length);
    }
    copy[length] = '\0';
    return copy;
}

ValueNode* Detail::NewNode(ValueType type) {
    ValueNode* node = New<ValueNode>();
    node->type = type;
    node->payload.unsigned_integer = 0;
    // A String node owns a zero-length text from the start, so whoever replaces that text must
    // free it first.
    if (type == ValueType::String) {
        node->string.text_ = CopyText("", 0);
    }
    return node;
}

void Detail::FreeNode(ValueNode* node) {
    Delete(node); // the members free the string, the elements and the entries
}

// Recurses through CloneArray and CloneObject, so stack use grows with nesting depth. A null node
// clones to null, which keeps Null values Null.
ValueNode* Detail::CloneNode(const ValueNode* node) {
    if (node == nullptr) {
        return nullptr;
    }
    ValueNode* copy = New<ValueNode>();
    copy->type = node->type;
    copy->payload = node->payload;
    if (node->string.text_ != nullptr) {
        copy->string.text_ = CopyText(node->string.text_, std::strlen(node->string.text_));
    }
    copy->array.store_ = CloneArray(node->array.store_);
    copy->object.store_ = CloneObject(node->object.store_);
    return copy;
}

ArrayStore* Detail::CloneArray(const ArrayStore* store) {
    if (store == nullptr) {
        return nullptr;
    }
    ArrayStore* copy = New<ArrayStore>();
    copy->count = 0;
    // The capacity is carried over rather than trimmed: 3 elements in a table of 8 give a copy
    // with 8 slots, so the next append need not reallocate.
    copy->capacity = store->capacity;
    copy->elements = static_cast<Value**>(Allocate(sizeof(Value*) * store->capacity));
    for (u64 i = 0; i < store->count; ++i) {
        Value* element = New<Value>();
        element->node_ = CloneNode(store->elements[i]->node_);
        copy->elements[copy->count++] = element;
    }
    return copy;
}

ObjectStore* Detail::CloneObject(const ObjectStore* store) {
    if (store == nullptr) {
        return nullptr;
    }
    ObjectStore* copy = New<ObjectStore>();
    copy->count = 0;
    copy->capacity = store->capacity;
    copy->entries = static_cast<ObjectEntry**>(Allocate(sizeof(ObjectEntry*) * store->capacity));
    for (u64 i = 0; i < store->count; ++i) {
        const ObjectEntry* entry = store->entries[i];
        ObjectEntry* entry_copy = New<ObjectEntry>();
        entry_copy->key = CopyText(entry->key, std::strlen(entry->key));
        entry_copy->value.node_ = CloneNode(entry->value.node_);
        copy->entries[copy->count++] = entry_copy;
    }
    return copy;
}

void Detail::FreeArray(ArrayStore* store) {
    if (store == nullptr) {
        return;
    }
    for (u64 i = 0; i < store->count; ++i) {
        Delete(store->elements[i]);
    }
    std::free(store->elements);
    // The store was made by New but is released with std::free, so New must take its memory from
    // malloc.
    std::free(store);
}

// Frees the entries but keeps the pointer table and its capacity for reuse. References to values
// obtained earlier from this object dangle afterwards.
void Detail::ClearObject(ObjectStore* store) {
    if (store == nullptr) {
        return;
    }
    for (u64 i = 0; i < store->count; ++i) {
        // The key is a raw allocation, so it is freed while the entry that points to it still
        // exists.
        std::free(store->entries[i]->key);
        Delete(store->entries[i]);
    }
    store->count = 0;
}

void Detail::FreeObject(ObjectStore* store) {
    if (store == nullptr) {
        return;
    }
    ClearObject(store);
    std::free(store->entries);
    std::free(store);
}

// Makes room for one more pointer, doubling when full: 0 becomes 8, then 16, then 32. Only the
// table of pointers may move; the elements are separate allocations, so references to them survive
// growth.
template <typename T>
static void Grow(T**& items, u64 count, u64& capacity) {
    if (count < capacity) {
        return;
    }
    capacity = capacity == 0 ? kFirstCapacity : capacity * 2;
    items = static_cast<T**>(Detail::Reallocate(items, sizeof(T*) * capacity));
}

// Takes ownership of `node`, which may be null to append a Null element. The store is created on
// the first append.
void Detail::AppendNode(Array& array, ValueNode* node) {
    if (array.store_ == nullptr) {
        array.store_ = New<ArrayStore>(ArrayStore{0, 0, nullptr});
    }
    ArrayStore* store = array.store_;
    Grow(store->elements, store->count, store->capacity);
    Value* element = New<Value>();
    element->node_ = node;
    store->elements[store->count++] = element;
}

// Searches linearly, so the cost of a lookup grows with the number of entries. An existing key
// yields its present value, so assigning to the result overwrites it instead of adding a
// duplicate; a new key goes last with a Null value.
Value& Detail::FindOrAppend(Object& object, const char* key, std::size_t key_length) {
    if (object.store_ == nullptr) {
        object.store_ = New<ObjectStore>(ObjectStore{0, 0, nullptr});
    }
    ObjectStore* store = object.store_;
    for (u64 i = 0; i < store->count; ++i) {
        ObjectEntry* entry = store->entries[i];
        // Comparing lengths first keeps memcmp inside the stored key and stops "ab" from matching
        // "abc".
        if (std::strlen(entry->key) == key_length &&
            std::memcmp(entry->key, key, key_length) == 0) {
            return entry->value;
        }
    }
    Grow(store->entries, store->count, store->capacity);
    ObjectEntry* entry = New<ObjectEntry>();
    entry->key = CopyText(key, key_length);
    store->entries[store->count++] = entry;
    return entry->value;
}

// ---- String ----

String::String() : text_(nullptr) {
}

String::String(const char* text)
    : text_(text == nullptr ? nullptr : Detail::CopyText(text, std::strlen(text))) {
}

String::~String() {
    std::free(text_);
    text_ = nullptr;
}

String& String::operator=(const String& other) {
    if (this != &other) {
        // The copy is finished before the old text is freed, and a null text stays null.
        char* copy = other.text_ == nullptr
                         ? nullptr
                         : Detail::CopyText(other.text_, std::strlen(other.text_));
        std::free(text_);
        text_ = copy;
    }
    return *this;
}

const char* String::c_str() const {
    return text_ == nullptr ? "" : text_;
}

unsigned long String::length() const {
    return text_ == nullptr ? 0 : std::strlen(text_);
}

// ---- Array ----

Array::Array() : store_(nullptr) {
}

Array::~Array() {
    Detail::FreeArray(store_);
    store_ = nullptr;
}

unsigned long Array::size() const {
    return store_ == nullptr ? 0 : store_->count;
}

const Value& Array::back() const {
    if (store_ == nullptr || store_->count == 0) {
        return NullValue();
    }
    return *store_->elements[store_->count - 1];
}

s32 Array::push_back(const Value& value) {
    // The copy is made before the store can move, so pushing an element of this same array is safe.
    ValueNode* copy = Detail::CloneNode(Detail::NodeOf(value));
    Detail::AppendNode(*this, copy);
    return 0;
}

// ---- Object ----

Object::Object() : store_(nullptr) {
}

Object::Object(const Object& other) : store_(Detail::CloneObject(other.store_)) {
}

Object::~Object() {
    Detail::FreeObject(store_);
    store_ = nullptr;
}

// Cloning comes before freeing because `other` may live inside this object, as when an object is
// replaced by one of its own children.
Object& Object::operator=(const Object& other) {
    if (this != &other) {
        ObjectStore* copy = Detail::CloneObject(other.store_);
        Detail::FreeObject(store_);
        store_ = copy;
    }
    return *this;
}

s32 Object::clear() {
    Detail::ClearObject(store_);
    return 0;
}

// Inserts the key when it is absent; Value's const subscript looks up without inserting.
Value& Object::operator[](const String& key) {
    const char* text = key.c_str();
    return Detail::FindOrAppend(*this, text, std::strlen(text));
}

// ---- Value ----

Value::Value() : node_(nullptr) {
}

Value::~Value() {
    Detail::FreeNode(node_);
    node_ = nullptr;
}

Value::Value(bool value) : node_(Detail::NewNode(ValueType::Boolean)) {
    node_->payload.boolean = value;
}

Value::Value(long value) : node_(Detail::NewNode(ValueType::Integer)) {
    node_->payload.integer = value;
}

Value::Value(double value) : node_(Detail::NewNode(ValueType::Real)) {
    node_->payload.real = value;
}

// A null `text` still gives a String value, which keeps the zero-length text made by NewNode.
Value::Value(const char* text) : node_(Detail::NewNode(ValueType::String)) {
    if (text != nullptr) {
        std::free(node_->string.text_);
        node_->string.text_ = Detail::CopyText(text, std::strlen(text));
    }
}

Value::Value(const Object& object) : node_(Detail::NewNode(ValueType::Object)) {
    node_->object.store_ = Detail::CloneObject(object.store_);
}

// Discards the old content even when the type stays the same. Types numbered 1 to 7 get a fresh
// zeroed node; any other number leaves no node, which getType reports as Null.
s32 Value::set(ValueType type) {
    Detail::FreeNode(node_);
    node_ = nullptr;
    const s32 number = static_cast<s32>(type);
    if (number >= 1 && number <= 7) {
        node_ = Detail::NewNode(type);
    }
    return 0;
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // `other` may be a descendant of this value, as in `v = v["child"]`, so it must be cloned
        // before the old tree is freed.
        ValueNode* copy = Detail::CloneNode(other.node_);
        Detail::FreeNode(node_);
        node_ = copy;
    }
    return *this;
}

ValueType Value::getType() const {
    return node_ == nullptr ? ValueType::Null : node_->type;
}

// No conversion takes place: an Integer 1 reads as false. The type test also guards the
// dereference, since a value without a node reports Null.
bool Value::getBoolean() const {
    return getType() == ValueType::Boolean && node_->payload.boolean;
}

long Value::getInteger() const {
    switch (getType()) {
    case ValueType::Integer:
    case ValueType::UnsignedInteger:
        // Unsigned values are read through the signed member, so one above 9223372036854775807
        // comes out negative.
        return node_->payload.integer;
    case ValueType::Real: {
        // Truncation toward zero; values without an integer image (NaN, out of range) give the
        // processor's "integer indefinite" value, as the console's conversion does.
        const f64 real = node_->payload.real;
        // The lower bound is itself a valid long, while the upper bound is one past the largest
        // and so excluded. Negating the whole test also catches NaN, for which both comparisons
        // are false.
        if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0)) {
            return std::numeric_limits<long>::min();
        }
        return static_cast<long>(real);
    }
    default:
        return 0;
    }
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. The unsigned
// case is separate so that large values stay positive.
double Value::getReal() const {
    switch (getType()) {
    case ValueType::Integer:
        return static_cast<f64>(node_->payload.integer);
    case ValueType::UnsignedInteger:
        return static_cast<f64>(node_->payload.unsigned_integer);
    case ValueType::Real:
        return node_->payload.real;
    default:
        return 0.0;
    }
}

// The reference points into the node, so it lasts only until this value is set, assigned or
// destroyed.
const String& Value::getString() const {
    return getType() == ValueType::String ? node_->string : EmptyString();
}

const Array& Value::getArray() const {
    return getType() == ValueType::Array ? node_->array : EmptyArray();
}

const Object& Value::getObject() const {
    return getType() == ValueType::Object ? node_->object : EmptyObject();
}

// Gives in-place access for changes, and null for any other kind, so callers must check. The
// pointer dies with the node on set or assignment.
Array* Value::referArray() {
    return getType() == ValueType::Array ? &node_->array : nullptr;
}

Object* Value::referObject() {
    return getType() == ValueType::Object ? &node_->object : nullptr;
}

// With 3 elements, index 3 already yields the shared Null. An array just made by set has no store
// yet and is covered by the same test.
const Value& Value::operator[](unsigned long index) const {
    if (getType() != ValueType::Array || node_->array.store_ == nullptr ||
        index >= node_->array.store_->count) {
        return NullValue();
    }
    return *node_->array.store_->elements[index];
}

// Because a Null value answers with Null again, chained lookups such as `v["a"]["b"]` pass through
// missing levels without checks. An absent key and a stored Null look alike to the caller.
const Value& Value::operator[](const char* key) const {
    if (getType() != ValueType::Object || key == nullptr || node_->object.store_ == nullptr) {
        return NullValue();
    }
    const ObjectStore* store = node_->object.store_;
    for (u64 i = 0; i < store->count; ++i) {
        if (std::strcmp(store->entries[i]->key, key) == 0) {
            return store->entries[i]->value;
        }
    }
    return NullValue();
}

// ---- initializer and allocator hooks ----

Initializer::Initializer() = default;
Initializer::~Initializer() = default;

// The parameter is ignored and success is always returned; the values above need no setup before
// use.
s32 Initializer::initialize(const InitParameter*) {
    return 0;
}

// Storage for the tree comes from malloc through the Detail helpers and does not pass through this
// interface.
MemAllocator::MemAllocator() = default;
MemAllocator::~MemAllocator() = default;

} // namespace sce::Json
