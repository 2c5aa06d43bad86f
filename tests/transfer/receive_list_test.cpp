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
    ReceiveListBudget budget(1000);
    const ReceiveListBudget::Claim first = budget.Open();
    EXPECT_EQ(budget.Take(first, 600), ListRefusal::None);
    EXPECT_EQ(budget.Take(first, 401), ListRefusal::NoRoom) << "one byte past the limit";
    EXPECT_EQ(budget.Used(), 600u) << "nothing taken";
    EXPECT_EQ(budget.Take(first, 400), ListRefusal::None) << "exactly the limit";
    EXPECT_EQ(budget.Take(first, 1), ListRefusal::NoRoom);
    EXPECT_EQ(budget.Refusal(first), ListRefusal::None) << "a refused share tells the list nothing more";
    const ReceiveListBudget::Claim second = budget.Open();
    EXPECT_EQ(budget.Take(second, 1), ListRefusal::NoRoom);
    budget.LetGo(first);
    EXPECT_EQ(budget.Take(second, 1000), ListRefusal::None) << "a list let go counts as freed";
    EXPECT_EQ(budget.Used(), 2000u) << "until it is";
    budget.Close(first);
    EXPECT_EQ(budget.Used(), 1000u);
    budget.Close(second);
    EXPECT_EQ(budget.Used(), 0u);
}

// The seconds of the budget's clock in these tests.
uint64_t gNow = 0;
uint64_t Now()
{
    return gNow;
}

// Lists that compete for the budget (1,000 bytes): the later one is refused,
// never both, save that a list past its precedence gives way (one still
// arriving after five minutes, or one that came whole and then holds more
// than an even part). Lists 1, 2 and 3 open in that order (the seconds of
// their first packets given) and hold what they took; then one of them asks
// for more.
TEST(ReceiveListBudgetTest, OfListsThatCompeteTheLaterGivesWayAndNeverBoth)
{
    struct Case {
        const char* what;
        uint64_t opened[3];  // seconds
        size_t held[3];
        bool arrived[3];     // its last packet came
        uint64_t now;
        size_t asker;        // 0, 1 or 2
        size_t asked;
        ListRefusal answer;
        ListRefusal told[3];  // what each list is told after it
    } cases[] = {
        {"the first list takes what the last one held", {0, 1, 2}, {500, 200, 300}, {}, 10, 0, 300,
         ListRefusal::None, {ListRefusal::None, ListRefusal::None, ListRefusal::NoRoom}},
        {"the last lists give way, the last first, as far as needed", {0, 1, 2}, {500, 200, 300}, {}, 10, 0, 400,
         ListRefusal::None, {ListRefusal::None, ListRefusal::NoRoom, ListRefusal::NoRoom}},
        {"the last list gets no room from the earlier ones", {0, 1, 2}, {500, 200, 300}, {}, 10, 2, 1,
         ListRefusal::NoRoom, {}},
        {"the middle list takes the last one's part", {0, 1, 2}, {500, 200, 300}, {}, 10, 1, 300, ListRefusal::None,
         {ListRefusal::None, ListRefusal::None, ListRefusal::NoRoom}},
        {"none gives way when that would not make room", {0, 1, 2}, {500, 200, 300}, {}, 10, 0, 501,
         ListRefusal::NoRoom, {}},
        {"a list that arrived whole keeps its part in its first five minutes", {0, 1, 2}, {500, 200, 300},
         {false, false, true}, 10, 0, 200, ListRefusal::None,
         {ListRefusal::None, ListRefusal::NoRoom, ListRefusal::None}},
        {"the first list is refused when the later ones arrived whole", {0, 1, 2}, {500, 200, 300},
         {false, true, true}, 10, 0, 1, ListRefusal::NoRoom, {}},
        {"a list still arriving after five minutes gives way to a later one", {0, 100, 200}, {800, 100, 100}, {}, 301,
         2, 300, ListRefusal::None, {ListRefusal::Overstayed, ListRefusal::None, ListRefusal::None}},
        {"not before", {0, 100, 200}, {800, 100, 100}, {}, 300, 2, 300, ListRefusal::NoRoom, {}},
        {"lists that overstayed keep their order among themselves", {0, 1, 2}, {500, 200, 300}, {}, 400, 1, 300,
         ListRefusal::None, {ListRefusal::None, ListRefusal::None, ListRefusal::NoRoom}},
        {"a list that overstayed takes no room from a later one that did not", {0, 1, 200}, {500, 200, 300}, {}, 400,
         0, 300, ListRefusal::NoRoom, {}},
        {"of the lists that overstayed the later gives way first", {0, 1, 200}, {500, 200, 300}, {}, 400, 2, 200,
         ListRefusal::None, {ListRefusal::None, ListRefusal::Overstayed, ListRefusal::None}},
        // A list that came whole at once holds the whole budget while its
        // files drip in; another list waits beside it (its peer trying again).
        {"a list that came whole keeps the whole budget five minutes", {0, 250, 300}, {1000, 0, 0},
         {true, false, false}, 300, 2, 1, ListRefusal::NoRoom, {}},
        {"then it gives way to the list that waits", {0, 250, 300}, {1000, 0, 0}, {true, false, false}, 301, 2, 1,
         ListRefusal::None, {ListRefusal::OverShare, ListRefusal::None, ListRefusal::None}},
        {"a list that came whole keeps its even part however long", {0, 1, 4900}, {333, 333, 334},
         {true, true, false}, 5000, 2, 1, ListRefusal::NoRoom, {}},
        {"but not a byte more", {0, 1, 4900}, {334, 333, 333}, {true, true, false}, 5000, 2, 1, ListRefusal::None,
         {ListRefusal::OverShare, ListRefusal::None, ListRefusal::None}},
        {"two lists that came whole and hold half each give way too, the later first", {0, 1, 400},
         {500, 500, 0}, {true, true, false}, 400, 2, 300, ListRefusal::None,
         {ListRefusal::None, ListRefusal::OverShare, ListRefusal::None}},
        {"a list still arriving after five minutes gives way before one that came whole", {0, 100, 900},
         {500, 300, 200}, {true, false, false}, 1000, 2, 300, ListRefusal::None,
         {ListRefusal::None, ListRefusal::Overstayed, ListRefusal::None}},
        {"a list that came whole and outstayed its part gives way before a later one still young", {0, 800, 900},
         {500, 200, 300}, {true, false, false}, 1000, 1, 300, ListRefusal::None,
         {ListRefusal::OverShare, ListRefusal::None, ListRefusal::None}},
        {"a list still arriving after five minutes takes no room from one that came whole", {0, 100, 900},
         {500, 300, 200}, {true, false, false}, 1000, 1, 1, ListRefusal::NoRoom, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReceiveListBudget budget(1000);
        (void)budget.SetClock(&Now);
        ReceiveListBudget::Claim claims[3];
        for (size_t list = 0; list < 3; ++list) {
            gNow = c.opened[list];
            claims[list] = budget.Open();
            ASSERT_EQ(budget.Take(claims[list], c.held[list]), ListRefusal::None);
            if (c.arrived[list]) budget.Arrived(claims[list]);
        }
        gNow = c.now;
        EXPECT_EQ(budget.Take(claims[c.asker], c.asked), c.answer);
        size_t freed = 0;
        for (size_t list = 0; list < 3; ++list) {
            EXPECT_EQ(budget.Refusal(claims[list]), c.told[list]) << "list " << list + 1;
            if (c.told[list] != ListRefusal::None) {
                freed += c.held[list];
                EXPECT_NE(budget.Take(claims[list], 1), ListRefusal::None) << "it takes nothing more";
            }
        }
        const size_t taken = c.answer == ListRefusal::None ? c.asked : 0;
        EXPECT_EQ(budget.Used(), 1000 + taken) << "what gave way is counted until it is closed";
        EXPECT_LE(budget.Used() - freed, 1000u) << "what stays is within the limit";
        for (const ReceiveListBudget::Claim claim : claims)
            budget.Close(claim);
        EXPECT_EQ(budget.Used(), 0u);
    }
}

}  // namespace
