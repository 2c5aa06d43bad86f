#include "transfer/receive_list.h"

void ReceiveList::Add(DocRef doc, uint32_t fileId, uint32_t nameKey)
{
    if (!doc) return;
    mById[fileId] = doc;
    mByName.emplace(nameKey, doc.get());
    mDocs.push_back(std::move(doc));
}

DocRef ReceiveList::ById(uint32_t fileId) const
{
    const auto it = mById.find(fileId);
    return it == mById.end() ? DocRef() : it->second;
}

void ReceiveList::Announced(const DocRef& doc, uint32_t number)
{
    if (!doc) return;
    doc->newFileSeen = 1;
    doc->fileNumber = number;
    mByNumber[number] = doc;
}

DocRef ReceiveList::ByNumber(uint32_t number) const
{
    const auto it = mByNumber.find(number);
    return it == mByNumber.end() ? DocRef() : it->second;
}

void ReceiveList::Unindex(const std::unordered_set<const psd_doc*>& dropped)
{
    auto gone = [&](const auto& entry) { return dropped.count(&*entry.second) != 0; };
    std::erase_if(mById, gone);
    std::erase_if(mByNumber, gone);
    std::erase_if(mByName, gone);
}

void ReceiveList::Clear()
{
    for (const DocRef& doc : mDocs)
        doc->released = 1;
    mDocs.clear();
    mById.clear();
    mByNumber.clear();
    mByName.clear();
}
