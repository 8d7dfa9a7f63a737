#pragma once

// The heap structures behind the JSON objects' words, shared by the value functions, the parser
// and the serializer.

#include <cstddef>
#include <cstdlib>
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

} // namespace sce::Json
