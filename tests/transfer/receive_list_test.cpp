// The documents of a receive: the refused ones let go in slices with the
// indexes kept whole, a Clear in the middle of that ending it, and a list
// let go handed out whole for its freeing, while whoever holds a document
// keeps it; and the budget the lists in progress of the whole process share.
#include "transfer/receive_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// A list of `count` documents with the ids 1 to `count` and the name key
// id * 10.
std::vector<std::weak_ptr<psd_doc>> Fill(ReceiveList& list, uint32_t count)
{
    std::vector<std::weak_ptr<psd_doc>> made;
    for (uint32_t id = 1; id <= count; ++id) {
        DocRef doc = NewDocRef();
        doc->fileId = id;
        made.push_back(doc);
        list.Add(std::move(doc), id, id * 10);
    }
    return made;
}

TEST(ReceiveListTest, TheRefusedGoInSlicesFromTheListAndEveryIndexAndTheRestKeepTheirOrder)
{
    ReceiveList list;
    const auto made = Fill(list, 1000);
    list.Announced(list.ById(2), 7);  // a NewFile came for one that goes
    list.Announced(list.ById(3), 8);
    // The pace runs for each document, then for each entry of each index
    // (the one by id has 1,000), then for each document as the kept ones
    // are gathered, and for each as the ones let go are marked.
    size_t paced = 0;
    size_t sizeWhileIndexed = 0;
    ReceiveList::Removed gone = list.RemoveIf([](const psd_doc& doc) { return doc.fileId % 2 == 0; },
                                             [&] {
                                                 if (++paced == 3500) sizeWhileIndexed = list.size();
                                             });
    EXPECT_EQ(paced, 1000u + 1000u + 2u + 1000u + 1000u + 1000u);
    EXPECT_EQ(sizeWhileIndexed, 1000u) << "the list keeps every document until the last step";
    ASSERT_EQ(gone.docs.size(), 1000u) << "the list as it was";
    EXPECT_EQ(gone.byId.size(), 500u);
    EXPECT_EQ(gone.byName.size(), 500u);
    EXPECT_EQ(gone.byNumber.size(), 1u);
    for (const DocRef& doc : gone.docs)
        EXPECT_EQ(doc->released, doc->fileId % 2 == 0 ? 1 : 0) << doc->fileId;
    ASSERT_EQ(list.size(), 500u);
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list.At(i)->fileId, 2 * i + 1) << "in their order";
        EXPECT_EQ(list.At(i)->released, 0);
    }
    EXPECT_EQ(list.ById(4), nullptr);
    EXPECT_EQ(list.ById(5)->fileId, 5u);
    EXPECT_EQ(list.ByNumber(7), nullptr);
    EXPECT_EQ(list.ByNumber(8)->fileId, 3u);
    EXPECT_EQ(list.Names().size(), 500u);
    EXPECT_EQ(list.Names().count(40), 0u);
    EXPECT_FALSE(made[3].expired()) << "nothing is freed by the list";
    FreeOffTheBaton(std::move(gone), 0);
    EXPECT_TRUE(made[3].expired()) << "freed once the caller lets go";
}

TEST(ReceiveListTest, AClearWhileTheRefusedGoEndsThatAndAnswersNothing)
{
    for (const size_t clearAt : {size_t{10}, size_t{1500}, size_t{2600}, size_t{3500}}) {
        SCOPED_TRACE(clearAt);
        ReceiveList list;
        Fill(list, 1000);
        size_t paced = 0;
        const ReceiveList::Removed gone = list.RemoveIf([](const psd_doc& doc) { return doc.fileId % 3 == 0; },
                                                       [&] {
                                                           if (++paced == clearAt) list.Clear();
                                                       });
        EXPECT_TRUE(gone.docs.empty());
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(list.ById(1), nullptr);
        EXPECT_TRUE(list.Names().empty());
        EXPECT_LE(paced, clearAt + 1) << "it ends at the change";
    }
}

TEST(ReceiveListTest, AClearedListIsHandedOutWholeAndADocumentHeldElsewhereLives)
{
    ReceiveList list;
    const auto made = Fill(list, 5000);
    const DocRef started = list.ById(10);
    list.Announced(started, 1);
    const DocRef held = list.ById(20);  // named by nothing but this
    list.Clear();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.ById(10), nullptr);
    EXPECT_EQ(list.ByNumber(1), nullptr);
    EXPECT_EQ(started->released, 1) << "what still holds a document finds it let go";
    EXPECT_EQ(held->released, 1);
    EXPECT_TRUE(list.LettingGo());
    EXPECT_FALSE(made[0].expired()) << "nothing is freed by the Clear itself";
    Fill(list, 3);  // the list takes a new one meanwhile
    list.Clear();
    std::vector<ReceiveList::LetGo> gone = list.TakeLetGo();
    EXPECT_FALSE(list.LettingGo());
    ASSERT_EQ(gone.size(), 2u) << "two lists let go";
    EXPECT_EQ(gone[0].size(), 5000u * 3 + 1) << "documents, the two indexes and the numbered one";
    EXPECT_EQ(gone[1].docs.size(), 3u);
    EXPECT_FALSE(made[0].expired());
    FreeOffTheBaton(std::move(gone), 0);
    EXPECT_TRUE(made[0].expired());
    EXPECT_FALSE(made[9].expired());
    EXPECT_FALSE(made[19].expired());
    EXPECT_EQ(started->fileId, 10u);
    EXPECT_EQ(held->fileId, 20u);
}

TEST(ReceiveListBudgetTest, ExactlyTheLimitIsTakenAndWhatIsGivenBackMakesRoom)
{
    ReceiveListBudget& budget = ReceiveListBudget::Process();
    const size_t before = budget.SetLimit(budget.Used() + 1000);
    const size_t base = budget.Used();
    EXPECT_TRUE(budget.Take(600));
    EXPECT_FALSE(budget.Take(401)) << "one byte past the limit";
    EXPECT_EQ(budget.Used(), base + 600) << "nothing taken";
    EXPECT_TRUE(budget.Take(400)) << "exactly the limit";
    EXPECT_FALSE(budget.Take(1));
    budget.Give(500);
    EXPECT_TRUE(budget.Take(500));
    budget.Give(1000);
    EXPECT_EQ(budget.Used(), base);
    (void)budget.SetLimit(before);
}

}  // namespace
