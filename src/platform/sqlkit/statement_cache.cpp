// StatementCache: kept prepared statements of one connection, in LRU order.
#include "platform/sqlkit/statement_cache.h"

#include <sqlite3.h>

#include <cassert>
#include <climits>

namespace plat {

namespace {

int Prepare(sqlite3* db, std::string_view text, sqlite3_stmt*& stmt, std::size_t& consumed)
{
    stmt = nullptr;
    consumed = 0;
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return SQLITE_TOOBIG;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
        return rc;
    }
    // No progress means a NUL, where SQLite's reading of the text ends.
    consumed = tail && tail > text.data() ? static_cast<std::size_t>(tail - text.data()) : text.size();
    return SQLITE_OK;
}

}  // namespace

int StatementCache::Take(sqlite3* db, std::string_view text, Lent& out)
{
    out = Lent{};
    {
        std::lock_guard lock(mLock);
        const auto found = mIndex.find(text);
        if (found != mIndex.end() && !found->second->lent) {
            Entry& entry = *found->second;
            entry.lent = true;
            mEntries.splice(mEntries.begin(), mEntries, found->second);
            out = {entry.stmt, entry.consumed, &entry};
            return SQLITE_OK;
        }
    }
    // Prepared outside the lock: SQLite serializes on the handle itself.
    sqlite3_stmt* stmt = nullptr;
    std::size_t consumed = 0;
    const int rc = Prepare(db, text, stmt, consumed);
    if (rc != SQLITE_OK) return rc;
    out.stmt = stmt;
    out.consumed = consumed;
    if (!stmt) return SQLITE_OK;

    std::lock_guard lock(mLock);
    // Not kept when caching is off or another user holds the kept one.
    if (mCapacity == 0 || mIndex.count(text) != 0) return SQLITE_OK;
    mEntries.push_front(Entry{std::string(text), stmt, consumed, true});
    mIndex.emplace(std::string_view(mEntries.front().sql), mEntries.begin());
    out.entry = &mEntries.front();
    TrimLocked();
    return SQLITE_OK;
}

void StatementCache::Give(Lent& lent, bool stepped) noexcept
{
    sqlite3_stmt* stmt = lent.stmt;
    Entry* entry = lent.entry;
    lent = Lent{};
    if (!stmt) return;
    if (!entry) {
        sqlite3_finalize(stmt);
        return;
    }
    // An idle statement holds no read transaction and no values.
    if (stepped) sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    std::lock_guard lock(mLock);
    assert(entry->lent && entry->stmt == stmt);
    entry->lent = false;
    TrimLocked();
}

std::size_t StatementCache::Clear() noexcept
{
    std::lock_guard lock(mLock);
    std::size_t lent = 0;
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        if (it->lent) {
            ++lent;
            ++it;
            continue;
        }
        mIndex.erase(std::string_view(it->sql));
        sqlite3_finalize(it->stmt);
        it = mEntries.erase(it);
    }
    return lent;
}

void StatementCache::SetCapacity(std::size_t capacity)
{
    std::lock_guard lock(mLock);
    mCapacity = capacity;
    TrimLocked();
}

std::size_t StatementCache::Capacity() const
{
    std::lock_guard lock(mLock);
    return mCapacity;
}

std::size_t StatementCache::Size() const
{
    std::lock_guard lock(mLock);
    return mEntries.size();
}

// Finalizes idle entries from the least recently used end until the cache
// fits; lent ones are skipped (they go once given back and still too many).
void StatementCache::TrimLocked() noexcept
{
    auto it = mEntries.end();
    while (mEntries.size() > mCapacity && it != mEntries.begin()) {
        --it;
        if (it->lent) continue;
        mIndex.erase(std::string_view(it->sql));
        sqlite3_finalize(it->stmt);
        it = mEntries.erase(it);
    }
}

}  // namespace plat
