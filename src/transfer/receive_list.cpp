#include "transfer/receive_list.h"

#include <malloc.h>

#include <algorithm>

void ReceiveList::Add(DocRef doc, uint32_t fileId, uint32_t nameKey)
{
    if (!doc) return;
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

void ReturnFreedMemory()
{
    (void)::malloc_trim(0);
}

// ---- the budget of the lists in progress ------------------------------------------------

ReceiveListBudget& ReceiveListBudget::Process()
{
    static ReceiveListBudget budget;
    return budget;
}

bool ReceiveListBudget::Take(size_t bytes)
{
    size_t used = mUsed.load();
    do {
        const size_t limit = mLimit.load();
        if (used > limit || bytes > limit - used) return false;
    } while (!mUsed.compare_exchange_weak(used, used + bytes));
    return true;
}

void ReceiveListBudget::Give(size_t bytes)
{
    size_t used = mUsed.load();
    while (!mUsed.compare_exchange_weak(used, used - std::min(used, bytes))) {
    }
}
