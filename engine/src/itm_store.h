// itm_store.h - storage behind the package pool (module "ITM"): record slabs and a text index.
//
// - ItmSlab<T>: fixed-size records carved from 2 MiB chunks in the order they are asked for, so
//   that the walks of the pool (items of a package, packages of the ring, copies of a path) read
//   memory that lies together instead of records scattered over the heap; ForEachLive walks the
//   live records in memory order for work whose result does not depend on the order. A freed
//   record is reused first; once no record is live the chunks are carved again from the start, so
//   a pool that is emptied and filled again (a target linked again) is laid out in order again.
//   Under AddressSanitizer the records that are not handed out are poisoned. Each record has a
//   tag byte for its owner's use, kept with the chunk's header rather than in the record, so that
//   ClearTags clears tag bits of every record and ForEachTagged finds the records with a bit set
//   without reading the other records.
// - ItmTextIndex<T, TextOf>: an open-addressing table (linear probing) from a text, letter case
//   ignored, to one record holding that text. Each slot keeps the text's key next to the record,
//   so probing and growing read only the slot array; texts are compared only on equal keys.
// - ItmFoldedKey: the index key, FNV-1a over the text folded as strcasecmp folds it.
#ifndef CORINSTL_ITM_STORE_H
#define CORINSTL_ITM_STORE_H

#include <strings.h>
#include <sys/mman.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ITM_POISON(address, size) ASAN_POISON_MEMORY_REGION((address), (size))
#define ITM_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION((address), (size))
#else
#define ITM_POISON(address, size) ((void)(address), (void)(size))
#define ITM_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

// UtilHash stays the records' hash, but it gives few distinct values for paths that differ only
// in digits, so the index uses a key of its own. Texts that strcasecmp finds equal get equal keys.
inline uint32_t ItmFoldedKey(const char *text) {
    uint32_t h = 2166136261u;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        h ^= static_cast<uint32_t>(tolower(*p));
        h *= 16777619u;
    }
    return h;
}

template <class T>
class ItmSlab {
  public:
    ItmSlab() = default;
    ItmSlab(const ItmSlab &) = delete;
    ItmSlab &operator=(const ItmSlab &) = delete;
    ~ItmSlab() { Release(); }

    // A zeroed record, or null when memory is short.
    T *Allocate() noexcept {
        unsigned char *record = free_;
        if (record) {
            ITM_UNPOISON(record, sizeof(T));
            memcpy(&free_, record, sizeof free_);
        } else {
            if (current_ < chunks_.size() && used_ == kPerChunk) {
                ++current_;
                used_ = 0;
            }
            if (current_ == chunks_.size() && !Grow())
                return nullptr;
            record = Records(chunks_[current_]) + used_ * sizeof(T);
            ++used_;
            ITM_UNPOISON(record, sizeof(T));
        }
        memset(record, 0, sizeof(T));
        Tag(reinterpret_cast<T *>(record)) = 0;
        MarkLive(record, true);
        ++live_;
        return reinterpret_cast<T *>(record);
    }

    void Free(T *record) noexcept {
        if (!record)
            return;
        unsigned char *bytes = reinterpret_cast<unsigned char *>(record);
        MarkLive(bytes, false);
        memcpy(bytes, &free_, sizeof free_);
        free_ = bytes;
        ITM_POISON(bytes, sizeof(T));
        if (--live_ == 0)
            Rewind();
    }

    // Calls f for every live record in the order of memory, which is the order of creation while
    // nothing was freed. For walks whose result does not depend on the order of the records.
    template <class F>
    void ForEachLive(F &&f) {
        for (size_t c = 0; c < chunks_.size(); ++c) {
            unsigned char *chunk = chunks_[c];
            const uint64_t *live = Header(chunk)->live;
            for (size_t word = 0, words = (Carved(c) + 63) / 64; word < words; ++word)
                for (uint64_t bits = live[word]; bits; bits &= bits - 1) {
                    size_t index = word * 64 + static_cast<size_t>(__builtin_ctzll(bits));
                    f(*reinterpret_cast<T *>(Records(chunk) + index * sizeof(T)));
                }
        }
    }

    // The tag byte of a live record; 0 when the record is handed out.
    static uint8_t &Tag(const T *record) noexcept {
        auto address = reinterpret_cast<uintptr_t>(record);
        auto *chunk = reinterpret_cast<unsigned char *>(address & ~uintptr_t(kChunkBytes - 1));
        return Header(chunk)->tags[(address - reinterpret_cast<uintptr_t>(Records(chunk))) / sizeof(T)];
    }

    // Clears every tag bit outside `keep`, in every record; eight tags at a time, and only where
    // records were carved.
    void ClearTags(uint8_t keep) noexcept {
        const uint64_t mask = keep * uint64_t(0x0101010101010101);
        for (size_t c = 0; c < chunks_.size(); ++c) {
            uint8_t *tags = Header(chunks_[c])->tags;
            size_t n = Carved(c), i = 0;
            for (; i + 8 <= n; i += 8) {
                uint64_t word;
                memcpy(&word, tags + i, sizeof word);
                word &= mask;
                memcpy(tags + i, &word, sizeof word);
            }
            for (; i < n; ++i) tags[i] &= keep;
        }
    }

    // Calls f for every live record whose tag has one of `bits`, in the order of memory, reading
    // only the chunk headers for the others; stops when f returns false.
    template <class F>
    void ForEachTagged(uint8_t bits, F &&f) {
        for (size_t c = 0; c < chunks_.size(); ++c) {
            unsigned char *chunk = chunks_[c];
            const ChunkHeader *header = Header(chunk);
            for (size_t word = 0, words = (Carved(c) + 63) / 64; word < words; ++word)
                for (uint64_t live = header->live[word]; live; live &= live - 1) {
                    size_t index = word * 64 + static_cast<size_t>(__builtin_ctzll(live));
                    if ((header->tags[index] & bits) &&
                        !f(*reinterpret_cast<T *>(Records(chunk) + index * sizeof(T))))
                        return;
                }
        }
    }

    // Gives every chunk back; only while no record is live.
    void Release() noexcept {
        for (unsigned char *chunk : chunks_) {
            ITM_UNPOISON(chunk, kChunkBytes);
            free(chunk);
        }
        chunks_.clear();
        chunks_.shrink_to_fit();
        current_ = used_ = live_ = 0;
        free_ = nullptr;
    }

    size_t Live() const { return live_; }

  private:
    static_assert(sizeof(T) >= sizeof(void *), "a free record holds the free-list link");
    static_assert(alignof(T) <= 64, "records start at a 64-byte boundary");

    // Every chunk is kChunkBytes at an address that is a multiple of kChunkBytes, so a record
    // finds its chunk's header, a bitmap of the live records, by masking its address.
    static constexpr size_t kChunkBytes = 2 * 1024 * 1024;
    static constexpr size_t kWords = (kChunkBytes / sizeof(T) + 63) / 64;
    // Records and their tags share the chunk after the live bitmap and a rounding to 64 bytes
    // (a cache line: records of a multiple of that size then start lines).
    static constexpr size_t kPerChunk = (kChunkBytes - sizeof(uint64_t) * kWords - 63) / (sizeof(T) + 1);
    struct ChunkHeader {
        uint64_t live[kWords];
        uint8_t tags[kPerChunk];
    };
    static constexpr size_t kHeaderBytes = (sizeof(ChunkHeader) + 63) / 64 * 64;
    static_assert(kHeaderBytes + kPerChunk * sizeof(T) <= kChunkBytes, "records and tags fit the chunk");

    static ChunkHeader *Header(unsigned char *chunk) { return reinterpret_cast<ChunkHeader *>(chunk); }
    // Records carved so far from chunk c: the chunks before the current one are full, those after
    // it are not carved (again) yet.
    size_t Carved(size_t c) const { return c < current_ ? kPerChunk : (c == current_ ? used_ : 0); }
    static unsigned char *Records(unsigned char *chunk) { return chunk + kHeaderBytes; }

    void MarkLive(unsigned char *record, bool live) noexcept {
        auto address = reinterpret_cast<uintptr_t>(record);
        auto *chunk = reinterpret_cast<unsigned char *>(address & ~uintptr_t(kChunkBytes - 1));
        size_t index = (address - reinterpret_cast<uintptr_t>(Records(chunk))) / sizeof(T);
        uint64_t bit = uint64_t(1) << (index % 64);
        uint64_t &word = Header(chunk)->live[index / 64];
        word = live ? word | bit : word & ~bit;
    }

    bool Grow() noexcept {
        try {
            chunks_.reserve(chunks_.size() + 1);
        } catch (const std::bad_alloc &) {
            return false;
        }
        auto *chunk = static_cast<unsigned char *>(aligned_alloc(kChunkBytes, kChunkBytes));
        if (!chunk)
            return false;
        // One large page per chunk where the system offers them: a walk over a large pool then
        // needs one address translation per chunk instead of one per 4 KiB. Only a hint.
        madvise(chunk, kChunkBytes, MADV_HUGEPAGE);
        memset(Header(chunk), 0, sizeof(ChunkHeader));  // no record live, every tag 0
        ITM_POISON(Records(chunk), kPerChunk * sizeof(T));
        chunks_.push_back(chunk);
        used_ = 0;
        return true;
    }

    void Rewind() noexcept {
        for (unsigned char *chunk : chunks_) ITM_POISON(Records(chunk), kPerChunk * sizeof(T));
        current_ = used_ = 0;
        free_ = nullptr;
    }

    std::vector<unsigned char *> chunks_;
    size_t current_ = 0;  // the chunk records are carved from
    size_t used_ = 0;     // records carved from it so far
    unsigned char *free_ = nullptr;
    size_t live_ = 0;
};

template <class T, const char *(*TextOf)(const T *)>
class ItmTextIndex {
  public:
    // The record holding `text` (key: ItmFoldedKey(text)), or null.
    T *Find(const char *text, uint32_t key) const {
        if (slots_.empty())
            return nullptr;
        for (size_t i = key & Mask();; i = (i + 1) & Mask()) {
            const Slot &slot = slots_[i];
            if (!slot.record)
                return nullptr;
            if (slot.key == key && strcasecmp(TextOf(slot.record), text) == 0)
                return slot.record;
        }
    }

    // Adds a record whose text is not in the index yet. Throws std::bad_alloc when the table
    // cannot grow; the index is unchanged then.
    void Insert(T *record, uint32_t key) {
        if ((count_ + 1) * 2 > slots_.size())
            Rehash(slots_.empty() ? kFirstCapacity : slots_.size() * 2);
        Place(record, key);
        ++count_;
    }

    // Lets `now` (same text) stand for `old` when `old` is the record indexed; false otherwise.
    bool Replace(T *old, T *now, uint32_t key) {
        size_t i = 0;
        if (!Locate(old, key, &i))
            return false;
        slots_[i].record = now;
        return true;
    }

    // Takes the record out when it is the one indexed for its text.
    void Erase(T *record, uint32_t key) {
        size_t hole = 0;
        if (!Locate(record, key, &hole))
            return;
        // Backward shift: pull later slots of the run into the hole unless they would move
        // before their home slot.
        for (size_t next = (hole + 1) & Mask(); slots_[next].record; next = (next + 1) & Mask()) {
            size_t home = slots_[next].key & Mask();
            bool homeInGap = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
            if (homeInGap)
                continue;
            slots_[hole] = slots_[next];
            hole = next;
        }
        slots_[hole] = Slot{};
        --count_;
    }

    // Room for `count` texts without growing.
    void Reserve(size_t count) {
        size_t capacity = slots_.empty() ? kFirstCapacity : slots_.size();
        while (capacity < count * 2) capacity *= 2;
        if (capacity > slots_.size())
            Rehash(capacity);
    }

    size_t Size() const { return count_; }

  private:
    struct Slot {
        uint32_t key = 0;
        T *record = nullptr;  // null: empty
    };
    static constexpr size_t kFirstCapacity = 64;  // a power of two, as every capacity

    size_t Mask() const { return slots_.size() - 1; }

    bool Locate(const T *record, uint32_t key, size_t *at) const {
        if (slots_.empty())
            return false;
        for (size_t i = key & Mask(); slots_[i].record; i = (i + 1) & Mask())
            if (slots_[i].record == record) {
                *at = i;
                return true;
            }
        return false;
    }

    void Place(T *record, uint32_t key) {
        size_t i = key & Mask();
        while (slots_[i].record) i = (i + 1) & Mask();
        slots_[i] = Slot{key, record};
    }

    void Rehash(size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        for (const Slot &slot : old)
            if (slot.record)
                Place(slot.record, slot.key);
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
};

#endif
