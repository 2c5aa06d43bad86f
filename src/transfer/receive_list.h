// ReceiveList: the documents of a receive, in the order the sender's file
// list announced them, with the ways they are looked up: by file id (the
// NewFile of format 52 on), by the key of their name (the duplicate check of
// the decision) and by the number their NewFile gave them (KillFile).
//
//     ReceiveList list;
//     list.Add(NewDocRef(), fileId, nameKey);   // as the list arrives
//     for (DocHandle doc : list) ...            // judged in order
//     DocRef doc = list.ById(fileId);           // named by a NewFile
//     auto refused = list.RemoveIf([](const psd_doc& d) { return d.rejected; }, pace);
//     FreeOffTheBaton(std::move(refused), n);   // they are freed
//     list.Clear();                             // the receive ends
//     FreeOffTheBaton(list.TakeLetGo(), n);     // its documents are freed
//
// Ownership: the list is the documents' owner among the unit's fields; the
// indexes hold only documents of the list, and a document leaves them when
// it leaves the list (the list and its indexes change only together, here).
// A document that leaves is marked `released`; whatever still names it (a
// queued request, a thread's current document, a group being completed)
// holds a reference of its own and lets it be, and the document is freed
// when the last of them lets go. So nothing that names a received document
// can outlive it. Neither RemoveIf nor Clear frees anything: the documents
// and entries that went are handed out, for their freeing, which for a long
// list takes long, to be done off the baton.
//
// ReceiveListBudget: the memory the lists of all the receives of the process
// take together, and which of them holds it when they compete. A unit opens
// a claim with its list's first packet, takes each entry's share from it as
// the list arrives and closes it once the list's documents are freed.
//
// Threads: used under the cooperative baton only. A long pass (RemoveIf)
// gives the baton round through its pace between documents; FreeOffTheBaton
// lets it go while it frees; the budget may be used from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/cooperative_thread.h"
#include "transfer/transfer_doc.h"

// Runs once for each item a long pass over a list looks at; it may give the
// baton round (between two calls the pass holds nothing half done).
using ListPace = std::function<void()>;

// Gives the memory the allocator holds free back to the system (it takes
// its small free blocks in first): long for much, so called off the baton.
void ReturnFreedMemory();

class ReceiveList {
public:
    // Walks the documents in order as handles (valid while they are in the list).
    class Iterator {
    public:
        using Base = std::vector<DocRef>::const_iterator;
        explicit Iterator(Base at) : mAt(at) {}
        DocHandle operator*() const { return mAt->get(); }
        Iterator& operator++()
        {
            ++mAt;
            return *this;
        }
        bool operator==(const Iterator&) const = default;

    private:
        Base mAt;
    };

    ReceiveList() = default;
    ~ReceiveList();
    ReceiveList(const ReceiveList&) = delete;
    ReceiveList& operator=(const ReceiveList&) = delete;

    // Appends `doc`, found under `fileId` (a later document of one id takes
    // the id over) and under `nameKey`.
    void Add(DocRef doc, uint32_t fileId, uint32_t nameKey);

    size_t size() const { return mDocs.size(); }
    bool empty() const { return mDocs.empty(); }
    Iterator begin() const { return Iterator(mDocs.begin()); }
    Iterator end() const { return Iterator(mDocs.end()); }
    // The document at `index` (from 0); none past the end.
    DocRef At(size_t index) const { return index < mDocs.size() ? mDocs[index] : DocRef(); }
    // The document of `fileId`; none when no document of the list has it.
    DocRef ById(uint32_t fileId) const;
    // Marks that the sender's NewFile for `doc` (of the list) came and gave it
    // `number`, by which its kill names it (a later file of one number takes
    // the number over).
    void Announced(const DocRef& doc, uint32_t number);
    // The document whose NewFile gave it `number`; none when no NewFile did.
    DocRef ByNumber(uint32_t number) const;
    // The index by name key. The caller may move a document of the list to
    // another key; documents leave it with the list.
    std::multimap<uint32_t, DocHandle>& Names() { return mByName; }

    // What RemoveIf took out: the list as it was (the documents let go,
    // marked `released`, and the references of the others, which the list
    // holds again) and the entries of the indexes of those let go, for the
    // caller to free (FreeOffTheBaton) once it is done with them.
    struct Removed {
        std::vector<DocRef> docs;
        std::vector<std::map<uint32_t, DocRef>::node_type> byId;
        std::vector<std::map<uint32_t, DocRef>::node_type> byNumber;
        std::vector<std::multimap<uint32_t, DocHandle>::node_type> byName;
        size_t size() const { return docs.size() + byId.size() + byNumber.size() + byName.size(); }
    };
    // Lets go of every document `drop` (called with each) answers true for;
    // the others keep their order. `drop` must answer the same for a
    // document throughout. Nothing is freed here.
    //
    // The pass runs in slices: `pace` runs after each document and each
    // entry of an index looked at. Until its last step the list keeps every
    // document (an index may already miss some of the ones that go); the
    // last step takes them out of the list at once. A change of the list
    // meanwhile (its Clear when the receive ends) ends the pass: what the
    // list still holds is as the change left it, and the answer holds only
    // the index entries taken out before it.
    template <class Drop>
    [[nodiscard]] Removed RemoveIf(Drop drop, const ListPace& pace)
    {
        const uint64_t generation = mGeneration;
        Removed removed;
        std::vector<bool> goes(mDocs.size());
        size_t going = 0;
        for (size_t i = 0; i < goes.size(); ++i) {
            if (drop(*mDocs[i])) {
                goes[i] = true;
                ++going;
            }
            if (!Paced(pace, generation)) return removed;
        }
        if (going == 0) return removed;
        auto dropped = [&](const auto& entry) { return drop(*entry.second); };
        if (!Prune(mById, dropped, pace, generation, going, removed.byId) ||
            !Prune(mByNumber, dropped, pace, generation, going, removed.byNumber) ||
            !Prune(mByName, dropped, pace, generation, going, removed.byName))
            return removed;
        // The documents kept are gathered aside, and take the list's place
        // at once.
        std::vector<DocRef> kept;
        kept.reserve(goes.size() - going);
        for (size_t i = 0; i < goes.size(); ++i) {
            if (!goes[i]) kept.push_back(mDocs[i]);
            if (!Paced(pace, generation)) return removed;
        }
        mDocs.swap(kept);
        removed.docs = std::move(kept);
        ++mGeneration;
        // They are out of the list: marking them is the pass's own business.
        for (size_t i = 0; i < goes.size(); ++i) {
            if (goes[i]) removed.docs[i]->released = 1;
            if (pace) pace();
        }
        return removed;
    }

    // What Clear let go: a list's documents and indexes, whole.
    struct LetGo {
        std::vector<DocRef> docs;
        std::map<uint32_t, DocRef> byId;
        std::map<uint32_t, DocRef> byNumber;
        std::multimap<uint32_t, DocHandle> byName;
        size_t size() const { return docs.size() + byId.size() + byNumber.size() + byName.size(); }
    };
    // Lets go of every document, marked `released`: the list is empty at
    // once. Nothing is freed here: what went waits for TakeLetGo (or the
    // list's end).
    void Clear();
    // Takes out what Clear let go since the last call, for the caller to
    // free (FreeOffTheBaton).
    [[nodiscard]] std::vector<LetGo> TakeLetGo() { return std::move(mLetGo); }
    bool LettingGo() const { return !mLetGo.empty(); }

private:
    // Runs `pace`; false when the list changed meanwhile.
    bool Paced(const ListPace& pace, uint64_t generation) const
    {
        if (pace) pace();
        return mGeneration == generation;
    }
    // Takes the entries `drop` answers true for out of an index, into
    // `out` (at most `most` of them); false when the list changed meanwhile.
    template <class Index, class Drop, class Nodes>
    bool Prune(Index& index, Drop& drop, const ListPace& pace, uint64_t generation, size_t most, Nodes& out)
    {
        out.reserve(std::min(most, index.size()));
        for (auto it = index.begin(); it != index.end();) {
            if (drop(*it)) {
                const auto at = it++;
                out.push_back(index.extract(at));
            } else {
                ++it;
            }
            if (!Paced(pace, generation)) return false;
        }
        return true;
    }

    std::vector<DocRef> mDocs;
    std::map<uint32_t, DocRef> mById;
    std::map<uint32_t, DocRef> mByNumber;
    std::multimap<uint32_t, DocHandle> mByName;
    // Moves on with every change of the list's documents.
    uint64_t mGeneration = 0;
    // What Clear let go, a list each.
    std::vector<LetGo> mLetGo;
};

// Frees what `gone` holds (documents, index entries, whatever owns them)
// outside the cooperative baton, and gives the allocator's free memory back
// to the system when it was much (`entries`, the things it holds, reach
// kFreeMuch): for a long list that is what takes long (the allocator takes
// its many small blocks in again at once), and the other threads run
// meanwhile. Nothing in `gone` may be reached from elsewhere but through the
// documents' own shared references.
inline constexpr size_t kFreeMuch = 65536;
template <class Gone>
void FreeOffTheBaton(Gone gone, size_t entries)
{
    CooperativeThread::WithoutBaton([&gone, entries] {
        { const Gone dying = std::move(gone); }
        if (entries >= kFreeMuch) ReturnFreedMemory();
    });
}

// The memory the file lists in progress of all receives take together, as
// ListEntryFootprint counts it (transfer/receive_verdicts.h). A list that
// would take more is refused as one there is no memory for: one server
// reached under several names (a call each) holds no more than this between
// all its calls.
inline constexpr size_t kReceiveListsByteBudget = size_t{768} << 20;
// How long a list keeps its place before the lists opened after it, from
// its first packet (see ReceiveListBudget): a list of the most files a
// sender may announce reaches a receiver in a minute or two; one still
// arriving after this, or one that came whole but still holds more than an
// even part of the budget, gives way to a list that needs its room.
inline constexpr uint32_t kListPrecedenceSeconds = 300;

// Why a list takes nothing more from the budget.
enum class ListRefusal : uint8_t {
    None,        // it takes its shares
    NoRoom,      // it does not fit beside the lists before it, or gave way to one of them
    Overstayed,  // it was still arriving after kListPrecedenceSeconds and gave way to another list
    OverShare,   // it came whole, but after kListPrecedenceSeconds held more than an even part and gave way
};

// The claims of the lists in progress on the process's budget.
//
// A list's even part is the limit divided by the number of lists in
// progress (those let go or told to give way left out). A list is past its
// precedence once kListPrecedenceSeconds have gone by since its first
// packet while it is still arriving (Overstayed), or while it came whole
// (Arrived) and holds more than its even part (OverShare).
//
// Order: the lists rank by their first packet, except that the lists past
// their precedence rank after every other: those still arriving last, then
// those that came whole (among each, again by their first packet). A list
// that came whole and is not past its precedence has no rank: it gives way
// to none. When an entry's share does not fit, the lists that rank after the
// one it belongs to give way, the last first, as far as that makes room for
// it; when even all of them would not, its own list is refused and none
// gives way. So of two lists that compete for the budget the later one is
// refused, never both, save that one past its precedence gives way to one
// that is not.
//
// The bound: a list in its first kListPrecedenceSeconds whose entries take
// no more than its even part is refused only while a list that holds more
// than its even part had its first packet no more than
// kListPrecedenceSeconds before. Whatever its peer does (drips the list, or
// sends it whole at once and then drips its files), no list keeps more than
// an even part of the budget from the others for longer than that: a list
// that waits beside it (its peer trying again) is taken as soon as more than
// kListPrecedenceSeconds have gone by since that list's first packet. A list
// that came whole and holds no more than its even part keeps it until it is
// let go.
//
// A list told to give way takes nothing more (its owner learns why from
// Refusal and refuses it, or, when it came whole, ends its receive); its
// part, like that of a list let go, counts no more against the others from
// then on, as it is being freed: for the time the freeing takes, the lists
// may hold more than the limit by what they let go.
//
// Threads: any (one lock, held for the budget's own bookkeeping alone).
class ReceiveListBudget {
public:
    // A list's claim; 0 names none.
    using Claim = uint64_t;
    // The seconds of a monotonic clock (a test moves it).
    using Clock = uint64_t (*)();

    explicit ReceiveListBudget(size_t limit = kReceiveListsByteBudget) : mLimit(limit) {}
    ReceiveListBudget(const ReceiveListBudget&) = delete;
    ReceiveListBudget& operator=(const ReceiveListBudget&) = delete;

    // The process's budget: the limit is kReceiveListsByteBudget (in builds
    // with the test settings, VONDREL_TEST_LIST_BUDGET may give a smaller one
    // in bytes).
    static ReceiveListBudget& Process();

    // A claim for a list whose first packet came now: it ranks after every
    // claim opened before it.
    [[nodiscard]] Claim Open();
    // Takes `bytes` for `claim`, when need be making room as the order
    // says; on a refusal nothing is taken and none gives way.
    [[nodiscard]] ListRefusal Take(Claim claim, size_t bytes);
    // What the claim was told: None while it may take its shares.
    [[nodiscard]] ListRefusal Refusal(Claim claim) const;
    // The claim's list came whole: it keeps its part, and gives way only
    // once past its precedence (more than its even part, after
    // kListPrecedenceSeconds).
    void Arrived(Claim claim);
    // The claim's list was let go: its part counts as freed for the others.
    void LetGo(Claim claim);
    // The claim's documents are freed: its part goes back and it ends.
    void Close(Claim claim);

    // What the claims hold, those being freed included.
    size_t Used() const;
    size_t Limit() const;
    // Sets the limit (for tests); answers the one before.
    size_t SetLimit(size_t limit);
    // Replaces the clock (for tests; null: the monotonic clock); answers the
    // one before.
    Clock SetClock(Clock clock);

private:
    enum class State : uint8_t { Arriving, Arrived, Going };
    struct Held {
        size_t bytes = 0;
        uint64_t opened = 0;  // seconds of the clock
        State state = State::Arriving;
        ListRefusal told = ListRefusal::None;
    };
    // The rank of a claim that may give way: its tier (past its precedence
    // or not, and how) and its order; of two, the greater gives way first.
    // None for a list that may not be made to give way (one that came
    // whole and is not past its precedence, or one already going).
    using RankOf = std::pair<uint8_t, Claim>;
    std::optional<RankOf> Rank(Claim claim, const Held& held, uint64_t now, size_t evenPart) const;
    uint64_t Now() const;

    mutable std::mutex mLock;
    std::map<Claim, Held> mClaims;
    Claim mLast = 0;
    size_t mUsed = 0;
    size_t mGoing = 0;  // of mUsed, what the claims let go or told to give way hold
    size_t mLimit;
    Clock mClock = nullptr;
};
