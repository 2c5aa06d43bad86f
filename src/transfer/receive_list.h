// ReceiveList: the documents of a receive, in the order the sender's file
// list announced them, with the ways they are looked up: by file id (the
// NewFile of format 52 on), by the key of their name (the duplicate check of
// the decision) and by the number their NewFile gave them (KillFile).
//
//     ReceiveList list;
//     list.Add(NewDocRef(), fileId, nameKey);   // as the list arrives
//     for (DocHandle doc : list) ...            // judged in order
//     DocRef doc = list.ById(fileId);           // named by a NewFile
//     auto refused = list.RemoveIf([](const psd_doc& d) { return d.rejected; });
//     list.Clear();                             // the receive ends
//
// Ownership: the list is the documents' owner among the unit's fields; the
// indexes hold only documents of the list, and a document leaves them when
// it leaves the list (the list and its indexes change only together, here).
// A document that leaves is marked `released`; whatever still names it (a
// queued request, a thread's current document, a group being completed)
// holds a reference of its own and lets it be, and the document is freed
// when the last of them lets go. So nothing that names a received document
// can outlive it.
//
// Threads: used under the cooperative baton only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

#include "transfer/transfer_doc.h"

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
    ~ReceiveList() { Clear(); }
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

    // Lets go of every document `drop` (called with each) answers true for;
    // the others keep their order. Answers the documents let go, for the
    // caller to free (by letting go of them too) at its own pace.
    template <class Drop>
    [[nodiscard]] std::vector<DocRef> RemoveIf(Drop drop)
    {
        std::vector<DocRef> kept, dropped;
        kept.reserve(mDocs.size());
        std::unordered_set<const psd_doc*> gone;
        for (DocRef& doc : mDocs) {
            if (drop(*doc)) {
                doc->released = 1;
                gone.insert(doc.get());
                dropped.push_back(std::move(doc));
            } else {
                kept.push_back(std::move(doc));
            }
        }
        mDocs.swap(kept);
        if (!gone.empty()) Unindex(gone);
        return dropped;
    }
    // Lets go of every document.
    void Clear();

private:
    // Takes the documents out of every index.
    void Unindex(const std::unordered_set<const psd_doc*>& dropped);

    std::vector<DocRef> mDocs;
    std::map<uint32_t, DocRef> mById;
    std::map<uint32_t, DocRef> mByNumber;
    std::multimap<uint32_t, DocHandle> mByName;
};
