#pragma once

// The heap structures behind the JSON objects' words, shared by the value functions, the parser
// and the serializer.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/libraries/json/json.h"

namespace sce::Json {

struct ValueNode {
    ValueType type;
    union {
        bool boolean;
        s64 integer;
        u64 unsigned_integer;
        f64 real;
    } payload;
    String string; // type 5: never a null text
    Array array;   // type 6
    Object object; // type 7
};

struct ArrayStore {
    u64 count;
    u64 capacity;
    Value** elements; // each a separately allocated word that owns its node
};

struct ObjectEntry {
    char* key; // owned copy
    Value value;
};

struct ObjectStore {
    u64 count;
    u64 capacity;
    ObjectEntry** entries;
};

struct Detail {
    /// malloc that ends the process when the heap is exhausted.
    static void* Allocate(std::size_t size);
    static void* Reallocate(void* memory, std::size_t size);
    static char* CopyText(const char* text, std::size_t length);

    template <typename T, typename... Args>
    static T* New(Args&&... args) {
        return new (Allocate(sizeof(T))) T(static_cast<Args&&>(args)...);
    }
    template <typename T>
    static void Delete(T* object) {
        if (object != nullptr) {
            object->~T();
            std::free(object);
        }
    }

    /// A zeroed node of `type`; type 5 gets an empty text.
    static ValueNode* NewNode(ValueType type);
    static void FreeNode(ValueNode* node);
    static ValueNode* CloneNode(const ValueNode* node);
    static ArrayStore* CloneArray(const ArrayStore* store);
    static ObjectStore* CloneObject(const ObjectStore* store);
    static void FreeArray(ArrayStore* store);
    static void FreeObject(ObjectStore* store);
    /// Frees the entries, keeps the store.
    static void ClearObject(ObjectStore* store);

    /// Appends a new element that takes over `node`.
    static void AppendNode(Array& array, ValueNode* node);
    /// The entry with this key, or a new entry with a null value appended.
    static Value& FindOrAppend(Object& object, const char* key, std::size_t key_length);

    static ValueNode*& NodeOf(Value& value) { return value.node_; }
    static const ValueNode* NodeOf(const Value& value) { return value.node_; }
    static char*& TextOf(String& string) { return string.text_; }
    static const ArrayStore* StoreOf(const Array& array) { return array.store_; }
    static const ObjectStore* StoreOf(const Object& object) { return object.store_; }
};

/// A growing heap text (the serializer's output, the parser's decoded strings). Its first growth
/// gives 64 bytes (or 128 doubled until large enough), later growths double until the text and its
/// NUL fit.
class TextWriter {
public:
    ~TextWriter() { std::free(data_); }

    void Append(const char* text, std::size_t length) {
        const std::size_t needed = size_ + length + 1;
        if (needed > capacity_) {
            std::size_t capacity = capacity_;
            if (capacity == 0) {
                capacity = needed <= 64 ? 64 : 128;
            }
            while (capacity < needed) {
                capacity *= 2;
            }
            data_ = static_cast<char*>(Detail::Reallocate(data_, capacity));
            capacity_ = capacity;
        }
        std::memcpy(data_ + size_, text, length);
        size_ += length;
        data_[size_] = '\0';
    }
    void Append(const char* text) { Append(text, std::strlen(text)); }
    void Append(char c) { Append(&c, 1); }

    /// The text; the writer is empty afterwards.
    char* Release() {
        if (data_ == nullptr) {
            Append("", 0);
        }
        char* text = data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return text;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace sce::Json
