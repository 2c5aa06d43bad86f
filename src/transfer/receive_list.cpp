/*
 * Indexes the documents of a receive by file id, number and name, and shares one byte budget among
 * the lists in progress. A list's claim runs from Open through Take calls to Close, with Arrived
 * or LetGo in between. When Take lacks room it marks lower-ranking lists as Going; their owners
 * learn of it from Refusal or their own next Take, and the bytes stay in mUsed until Close. Under
 * mLock, mGoing equals the bytes of the Going claims, so it cannot exceed mUsed.
 */
#include "transfer/receive_list.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

void ReceiveList::Add(DocRef doc, uint32_t fileId, uint32_t nameKey)
{
    if (!doc) return;
    // A repeated id points to the newer document, while mDocs keeps both. The reference is moved
    // into mDocs last because the two indexes still need it.
    mById[fileId] = doc;
    mByName.emplace(nameKey, doc.get());
    mDocs.push_back(std::move(doc));
    ++mGeneration;
}

DocRef ReceiveList::ById(uint32_t fileId) const
{
    const auto it = mById.find(fileId);
    return it == mById.end() ? DocRef() : it->second;
}

ReceiveList::~ReceiveList()
{
    Clear();
}

void ReceiveList::Announced(const DocRef& doc, uint32_t number)
{
    if (!doc) return;
    doc->newFileSeen = 1;
    doc->fileNumber = number;
    mByNumber[number] = doc;
    ++mGeneration;
}

DocRef ReceiveList::ByNumber(uint32_t number) const
{
    const auto it = mByNumber.find(number);
    return it == mByNumber.end() ? DocRef() : it->second;
}

// The generation rises even when the list is empty. The containers are swapped into a new pile in
// mLetGo, so the documents are marked released here but their references live on in that pile.
void ReceiveList::Clear()
{
    ++mGeneration;
    if (mDocs.empty() && mById.empty() && mByNumber.empty() && mByName.empty()) return;
    for (const DocRef& doc : mDocs)
        doc->released = 1;
    LetGo& pile = mLetGo.emplace_back();
    pile.docs.swap(mDocs);
    pile.byId.swap(mById);
    pile.byNumber.swap(mByNumber);
    pile.byName.swap(mByName);
}

// Asks the C library to hand free heap pages back to the system; whether it could is ignored.
void ReturnFreedMemory()
{
    (void)::malloc_trim(0);
}

// ---- the budget of the lists in progress ------------------------------------------------

namespace {

// The limit of the process's budget: the standard one, or a smaller one a
// test set in VONDREL_TEST_LIST_BUDGET (bytes, from 1 up to the standard).
size_t ProcessLimit()
{
#if VD_TEST_SETTINGS
    if (const char* text = std::getenv("VONDREL_TEST_LIST_BUDGET"); text && *text) {
        char* end = nullptr;
        const unsigned long long bytes = std::strtoull(text, &end, 10);
        if (*end == '\0' && bytes >= 1 && bytes <= kReceiveListsByteBudget) return static_cast<size_t>(bytes);
    }
#endif
    return kReceiveListsByteBudget;
}

uint64_t MonotonicSeconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// The limit is read once, at the first call; later changes to the environment have no effect.
ReceiveListBudget& ReceiveListBudget::Process()
{
    static ReceiveListBudget budget(ProcessLimit());
    return budget;
}

uint64_t ReceiveListBudget::Now() const
{
    return mClock ? mClock() : MonotonicSeconds();
}

namespace {

// The tiers of the lists that may give way, the later to give way first.
enum : uint8_t {
    kInTime,          // still arriving, within its precedence
    kOverShareTier,   // came whole, past its precedence
    kOverstayedTier,  // still arriving, past its precedence
};

}  // namespace

std::optional<ReceiveListBudget::RankOf> ReceiveListBudget::Rank(Claim claim, const Held& held, uint64_t now,
                                                                 size_t evenPart) const
{
    // The first comparison keeps the unsigned subtraction from wrapping if the clock reads earlier
    // than the opening time.
    const bool old = now > held.opened && now - held.opened > kListPrecedenceSeconds;
    switch (held.state) {
        case State::Arriving:
            return RankOf{old ? kOverstayedTier : kInTime, claim};
        case State::Arrived:
            if (old && held.bytes > evenPart) return RankOf{kOverShareTier, claim};
            return std::nullopt;
        case State::Going:
            break;
    }
    return std::nullopt;
}

ReceiveListBudget::Claim ReceiveListBudget::Open()
{
    const std::lock_guard lock(mLock);
    const Claim claim = ++mLast;
    mClaims[claim].opened = Now();
    return claim;
}

ListRefusal ReceiveListBudget::Take(Claim claim, size_t bytes)
{
    const std::lock_guard lock(mLock);
    const auto found = mClaims.find(claim);
    if (found == mClaims.end()) return ListRefusal::NoRoom;
    Held& asker = found->second;
    if (asker.state == State::Going) return asker.told == ListRefusal::None ? ListRefusal::NoRoom : asker.told;
    // Bytes of Going lists count as free already, so mUsed may pass the limit until those lists
    // close. With a limit of 100, 90 used and 20 going, 70 are held and the room is 30.
    const size_t held = mUsed - mGoing;
    const size_t room = held >= mLimit ? 0 : mLimit - held;
    if (bytes > room) {
        // The lists that rank after this one, the last first, as many as
        // make room for it. The even part is the limit shared among the
        // lists that still hold theirs (this one among them).
        const uint64_t now = Now();
        const size_t lists = static_cast<size_t>(std::count_if(
            mClaims.begin(), mClaims.end(), [](const auto& c) { return c.second.state != State::Going; }));
        const size_t evenPart = mLimit / std::max<size_t>(lists, 1);
        // Ranks compare by tier, then by claim number, so within a tier the list opened last gives
        // way first. Say the limit is 100 and claims 1 and 2, both in time, hold 40 and 30: if
        // claim 1 asks for 50, the room of 30 plus claim 2's 30 is enough. If claim 2 asks
        // instead, claim 1 ranks before it and claim 2 is refused.
        const RankOf rank = Rank(claim, asker, now, evenPart).value_or(RankOf{kInTime, claim});
        std::vector<std::pair<RankOf, Held*>> after;
        for (auto& [other, list] : mClaims) {
            if (const auto otherRank = Rank(other, list, now, evenPart); otherRank && *otherRank > rank)
                after.emplace_back(*otherRank, &list);
        }
        std::sort(after.begin(), after.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        size_t freed = 0, giving = 0;
        while (bytes > room + freed && giving < after.size())
            freed += after[giving++].second->bytes;
        // Nothing has been marked yet, so a refused request costs no other list its place.
        if (bytes > room + freed) return ListRefusal::NoRoom;
        for (size_t i = 0; i < giving; ++i) {
            const auto [tier, other] = after[i].first;
            Held& list = *after[i].second;
            // One opened before this list gives way only for being past its
            // precedence.
            list.told = tier == kOverShareTier ? ListRefusal::OverShare
                        : other < claim        ? ListRefusal::Overstayed
                                               : ListRefusal::NoRoom;
            list.state = State::Going;
            mGoing += list.bytes;
        }
    }
    asker.bytes += bytes;
    mUsed += bytes;
    return ListRefusal::None;
}

ListRefusal ReceiveListBudget::Refusal(Claim claim) const
{
    const std::lock_guard lock(mLock);
    const auto found = mClaims.find(claim);
    // None also comes back for an unknown claim and for one its owner let go, so it does not prove
    // that the list is still held.
    return found == mClaims.end() ? ListRefusal::None : found->second.told;
}

void ReceiveListBudget::Arrived(Claim claim)
{
    const std::lock_guard lock(mLock);
    const auto found = mClaims.find(claim);
    // A Going list must stay Going, or Close would leave its bytes in mGoing.
    if (found != mClaims.end() && found->second.state == State::Arriving) found->second.state = State::Arrived;
}

void ReceiveListBudget::LetGo(Claim claim)
{
    const std::lock_guard lock(mLock);
    const auto found = mClaims.find(claim);
    // A second call must not add the same bytes to mGoing again.
    if (found == mClaims.end() || found->second.state == State::Going) return;
    found->second.state = State::Going;
    mGoing += found->second.bytes;
}

void ReceiveListBudget::Close(Claim claim)
{
    const std::lock_guard lock(mLock);
    const auto found = mClaims.find(claim);
    if (found == mClaims.end()) return;
    mUsed -= found->second.bytes;
    if (found->second.state == State::Going) mGoing -= found->second.bytes;
    mClaims.erase(found);
}

size_t ReceiveListBudget::Used() const
{
    const std::lock_guard lock(mLock);
    return mUsed;
}

size_t ReceiveListBudget::Limit() const
{
    const std::lock_guard lock(mLock);
    return mLimit;
}

size_t ReceiveListBudget::SetLimit(size_t limit)
{
    const std::lock_guard lock(mLock);
    // Lowering the limit takes nothing back by itself; Take then finds no room while the lists
    // hold as much as the limit or more.
    return std::exchange(mLimit, limit);
}

ReceiveListBudget::Clock ReceiveListBudget::SetClock(Clock clock)
{
    const std::lock_guard lock(mLock);
    // A null clock brings back the steady one. Opening times already recorded are kept and
    // compared with the new clock's readings.
    return std::exchange(mClock, clock);
}
