#pragma once

// Chunked pools for the IR objects of one translation. Objects are made in place and never freed
// one by one; ReleaseContents destroys them all at once and folds the capacity that the last
// translation needed into one chunk, so a translation no larger than the biggest earlier one
// allocates no chunk.

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Shader::IR {

template <typename T>
class ObjectPool {
public:
    struct Chunk {
        u64 used_objects;
        u64 num_objects;
        T* storage;
    };

    /// Makes the first chunk of `new_chunk_size` objects at once.
    explicit ObjectPool(std::size_t new_chunk_size) : new_chunk_size_{new_chunk_size} {
        AddChunk(new_chunk_size_);
        current_chunk_ = 0;
    }
    ~ObjectPool() {
        for (Chunk& chunk : chunks_) {
            DestroyChunk(chunk);
        }
    }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    /// Makes one object in the current chunk, adding a chunk when it is full. The object lives
    /// until the next ReleaseContents or the pool's destruction.
    template <typename... Args>
    T* Create(Args&&... args) {
        Chunk* chunk = &chunks_[current_chunk_];
        if (chunk->used_objects == chunk->num_objects) {
            AddChunk(new_chunk_size_);
            current_chunk_ = chunks_.size() - 1;
            chunk = &chunks_[current_chunk_];
        }
        T* const object = chunk->storage + chunk->used_objects;
        new (object) T(std::forward<Args>(args)...);
        ++chunk->used_objects;
        return object;
    }

    /// Destroys every object and keeps the capacity (one chunk of the total when the first chunk
    /// had filled up). Every pointer into the pool becomes invalid.
    void ReleaseContents() {
        if (chunks_.empty()) {
            return;
        }
        Chunk& first = chunks_.front();
        if (first.used_objects == first.num_objects) {
            const u64 total = first.num_objects + (chunks_.size() - 1) * new_chunk_size_;
            for (Chunk& chunk : chunks_) {
                DestroyChunk(chunk);
            }
            chunks_.clear();
            AddChunk(total);
        } else {
            DestroyObjects(first);
            for (std::size_t i = 1; i < chunks_.size(); ++i) {
                DestroyChunk(chunks_[i]);
            }
            chunks_.resize(1);
            chunks_.shrink_to_fit();
        }
        current_chunk_ = 0;
    }

    [[nodiscard]] const std::vector<Chunk>& Chunks() const noexcept { return chunks_; }
    [[nodiscard]] std::size_t NewChunkSize() const noexcept { return new_chunk_size_; }

private:
    void AddChunk(u64 num_objects) {
        auto* storage =
            static_cast<T*>(::operator new (sizeof(T) * num_objects, std::align_val_t{alignof(T)}));
        chunks_.push_back(Chunk{0, num_objects, storage});
    }
    static void DestroyObjects(Chunk& chunk) {
        for (u64 i = 0; i < chunk.used_objects; ++i) {
            chunk.storage[i].~T();
        }
        chunk.used_objects = 0;
    }
    static void DestroyChunk(Chunk& chunk) {
        DestroyObjects(chunk);
        ::operator delete (chunk.storage, std::align_val_t{alignof(T)});
        chunk.storage = nullptr;
    }

    std::size_t current_chunk_{};
    std::vector<Chunk> chunks_;
    std::size_t new_chunk_size_;
};

} // namespace Shader::IR
