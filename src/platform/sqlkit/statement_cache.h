// The prepared statements of one connection, kept for reuse by SQL text.
//
//   plat::StatementCache cache;            // one per sqlite3 handle
//   plat::StatementCache::Lent lent;
//   int rc = cache.Take(db, text, lent);   // prepared, or found idle
//   ... bind, step ...
//   cache.Give(lent);                      // reset, bindings cleared, idle again
//   cache.Clear();                         // before sqlite3_close
//
// A statement is either idle in the cache or lent to exactly one user: a
// second Take of the same text while the first is lent (a nested command)
// prepares a statement of its own, which Give finalizes instead of keeping.
// The cache holds at most Capacity() idle-or-lent entries; past that, the
// least recently used idle entry is finalized. Lent entries are never
// finalized by the cache, so a Lent stays valid until it is given back.
//
// Statements are prepared with sqlite3_prepare_v2: after a schema change
// SQLite prepares a kept statement again at its next step, from its text, so
// a kept statement never runs against a stale schema.
//
// Threads: every member may be called from any thread; one mutex guards the
// entries. The statements themselves are used by the thread that holds them.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace plat {

class StatementCache {
public:
    static constexpr std::size_t kDefaultCapacity = 64;

    // A kept statement.
    struct Entry {
        std::string sql;  // the text it was prepared from (to the text's end)
        sqlite3_stmt* stmt = nullptr;
        std::size_t consumed = 0;
        bool lent = false;
    };
    // A statement lent out by Take.
    struct Lent {
        sqlite3_stmt* stmt = nullptr;  // null when the text starts with no statement
        std::size_t consumed = 0;      // bytes of the text the statement took
        Entry* entry = nullptr;        // null: not kept, finalized by Give
    };

    StatementCache() = default;
    ~StatementCache() { (void)Clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // Lends the first statement of `text`: an idle kept one of the same text,
    // else a new one from sqlite3_prepare_v2 (kept when caching is on). On a
    // blank or comment-only start, out.stmt is null and out.consumed says how
    // far to skip. Returns SQLITE_OK or the prepare error (out then empty; the
    // connection's error message describes it).
    [[nodiscard]] int Take(sqlite3* db, std::string_view text, Lent& out);
    // Gives a lent statement back: reset (unless the caller says it has not
    // been stepped since its last reset), bindings cleared, and kept idle; or
    // finalized when it was not kept. `lent` is emptied. Null does nothing.
    void Give(Lent& lent, bool stepped = true) noexcept;
    // Finalizes every idle statement; returns how many lent ones remain (0
    // when every user gave its statement back).
    std::size_t Clear() noexcept;

    // 0 turns caching off. Lowering it finalizes idle statements beyond it.
    void SetCapacity(std::size_t capacity);
    std::size_t Capacity() const;
    std::size_t Size() const;

private:
    void TrimLocked() noexcept;

    mutable std::mutex mLock;
    std::size_t mCapacity = kDefaultCapacity;
    std::list<Entry> mEntries;                                                // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> mIndex;  // views into Entry::sql
};

}  // namespace plat
