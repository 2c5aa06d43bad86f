// The receiver's judgement of a sender's file list (see receive_verdicts.h).
//
// ---- divisions: list intake; one file's verdict; the decision.
#include "transfer/receive_verdicts.h"

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <tuple>

#include "contacts/contact_store.h"
#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "filesystem/fs_streams.h"
#include "platform/win32/utf.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"
#include "runtime/text_encodings.h"
#include "transfer/fork_access.h"
#include "transfer/live_arrivals.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_names.h"

namespace {

constexpr uint32_t kNameTooLong = 0x30012;       // a name or folder name is too long
constexpr uint32_t kNameHasSeparator = 0x30013;  // the name holds the local separator
// Module-9 texts of a file refused for a hidden name, and for a hidden folder.
constexpr int16_t kHiddenFileText = 130;
constexpr int16_t kHiddenFolderText = 131;
// Module-9 texts of a file whose folders reach a link on disk that leads out
// of the receive folder or to nothing, and one that leads into a hidden
// folder below it (its names themselves are fine).
constexpr int16_t kFolderLeavesText = 132;
constexpr int16_t kFolderReachesHiddenText = 133;
// Module-9 reasons (text 118's) why a partial file of the engine's own is not
// taken up: it was begun from another sender's file, or another file; its
// mark (of the 32-byte layout) does not tell what it was begun from.
constexpr int16_t kResumeOtherSourceText = 122;
constexpr int16_t kResumeUnsourcedText = 123;
// Module-9 reasons why a file of the user's own at an arrival name is no
// partial file a transfer can take up (LookAtArrival's
// OwnFileNoTransferCanTakeUp, and its Taken for a file without a mark of the
// user's own), and the texts of such a file moved aside, or not.
constexpr int16_t kNoMarkText = 124;
constexpr int16_t kMarkNotOursText = 125;
constexpr int16_t kMarkUnreadableText = 126;
constexpr int16_t kMarkDamagedText = 127;
constexpr int16_t kEarlyMarkText = 128;
constexpr int16_t kOtherFilesMarkText = 129;
constexpr int16_t kNoIdentityText = 119;
constexpr int16_t kStoreOfAnotherUserText = 164;
constexpr int16_t kStoreNotYoursAloneText = 165;
constexpr int16_t kStoreNotAFolderText = 174;
constexpr int16_t kMarkFolderNotAFolderText = 175;
constexpr int16_t kMarkNamesNoFileText = 166;
constexpr int16_t kMarkNotWrittenText = 168;
// Module-9 texts of a cut partial file the receive did not keep: deleted,
// not deleted, its arrival name no longer leading to it.
constexpr int16_t kUnkeptPartialText = 167;
constexpr int16_t kUndeletedPartialText = 171;
constexpr int16_t kLostPartialText = 172;
constexpr int16_t kArrivalAsideText = 146;
constexpr int16_t kArrivalNotAsideText = 147;
// Module-9 texts of what takes an arrival name: a file of another user, one
// that others may write, and a file of the user's own without a mark of
// theirs (with its reason).
constexpr int16_t kArrivalOtherOwnerText = 144;
constexpr int16_t kArrivalOthersWriteText = 145;
constexpr int16_t kArrivalUnmarkedText = 148;
// Module-9 texts of a file whose name is too long only under the name its
// data arrives under (ArrivalName): the path in its folder, and the name
// itself in bytes.
constexpr int16_t kArrivalPathTooLongText = 162;
constexpr int16_t kArrivalNameTooLongText = 163;
// Module-9 texts of a receive folder that could not be held: its path
// longer than the system takes, a name on its way longer than a file system
// takes (named, or met through a link), something on its way that is no
// folder, or the system's reason.
constexpr int16_t kFolderTooLongText = 242;
constexpr int16_t kFolderNameTooLongText = 238;
constexpr int16_t kFolderLinkedNameTooLongText = 239;
constexpr int16_t kFolderNotAFolderText = 243;
constexpr int16_t kFolderNotHeldText = 244;
// Module-9 texts of a file whose folder cannot be made for what stands at
// one of its names, and what that is: a file, a pipe, a socket or a device,
// or something else that is no folder.
constexpr int16_t kFolderTakenText = 245;
constexpr int16_t kAFileText = 246;
constexpr int16_t kAPipeText = 247;
constexpr int16_t kADeviceText = 248;
constexpr int16_t kNoFolderText = 249;

// True for the file layer's refusals of a path whose names are fine but whose
// way on disk is not (fs_LookBelowStart).
bool LandsAmiss(uint32_t error)
{
    return error == kFSErr_LeavesFolder || error == kFSErr_ReachesHidden || error == kFSErr_LinkBelow;
}

// A text of the list as it travels (Mac Roman below version 53, else
// UTF-8); a malformed UTF-8 text decodes to nothing, which no check accepts.
std::u16string DecodeWireText(const std::string& text, bool macRoman)
{
    std::u16string out;
    if (macRoman)
        MacRomanToUTF16(text, out);
    else if (!UTF8ToUTF16(text, out))
        out.clear();
    return out;
}

// A name a sender must not send at all: empty, "." or "..", or holding a
// control character. It is kept as it came, so that the checks refuse it
// (made safe, it would arrive under a name nobody chose).
bool RefusedOutright(std::u16string_view name)
{
    return name.empty() || name == u"." || name == u".." ||
           std::any_of(name.begin(), name.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; });
}

// The same for each component of a colon path.
bool PathRefusedOutright(std::u16string_view path)
{
    if (std::any_of(path.begin(), path.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; })) return true;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find(u':', start), path.size());
        const std::u16string_view part = path.substr(start, end - start);
        if (part == u"." || part == u"..") return true;
        start = end + 1;
    }
    return false;
}

// True when `name`, and `more` bytes after it, fits the file system as it
// will be stored there: at most NAME_MAX bytes of UTF-8.
bool FitsOnDisk(std::u16string_view name, size_t more = 0)
{
    size_t bytes = 0;
    return plat::Utf8Length(name, bytes) && bytes + more <= NAME_MAX;
}

// The same for every folder of a colon path.
bool FoldersFitOnDisk(std::u16string_view path)
{
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find(u':', start), path.size());
        if (!FitsOnDisk(path.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

// Module-9 text `index` with one or two arguments; empty when it cannot be
// formatted.
std::string Refusal(int16_t index, const std::string& first, const std::string* second = nullptr)
{
    char text[1024] = {};
    const int n = second ? FormatModuleString(text, kMODULE_PSD, index, first.c_str(), second->c_str())
                         : FormatModuleString(text, kMODULE_PSD, index, first.c_str());
    return n >= 0 ? std::string(text) : std::string();
}

void Note(const VerdictLog& log, const std::string& text, int32_t severity)
{
    if (log && !text.empty()) log(text, severity);
}

// What stands at the name the data of the file `name` of the folder
// `folder` (its path below the receive folder, in the local form) would
// arrive under, as a file may meet it, looked at beneath the receive folder
// held (`looks`): free; a file of the user's own that a transfer of theirs
// wrote there and no receive writes now (a partial file of the engine's
// own, which it may take up or delete, or another, which it moves aside);
// another receive of the process writing there now, or writing the file
// there (or at the file's own name, which it would replace) under a name
// the folder takes as the same (LiveFile); or anything else, which it may
// neither take up, delete nor move (`why` tells what). (Free and Own are the
// usable ones.) A folder that is not there holds nothing. `arrivalName` is
// set for the refusals (Live, InTheWay; for LiveFile, the name met).
enum class ArrivalFound { Free, Own, Live, LiveFile, InTheWay };
ArrivalFound LookAtArrivalOf(const NameRules& rules, std::u16string_view folder, std::u16string_view name,
                             std::u16string& arrivalName, ArrivalWhy& why, FolderLooks& looks)
{
    why = ArrivalWhy::NotAFile;
    const std::u16string arrival = ArrivalName(name, rules.downloadNames);
    auto refused = [&](ArrivalFound found) {
        arrivalName.assign(arrival);
        return found;
    };
    const std::u16string path = looks.Entry(folder, arrival);
    if (path.empty()) return ArrivalFound::Free;  // nothing stands in a folder that is not there
    if (LiveArrival::AnyClaimed()) {
        uint64_t device = 0, inode = 0;
        const bool known = looks.Identity(folder, device, inode);
        if (known && LiveArrival::IsClaimed(device, inode, arrival)) return refused(ArrivalFound::Live);
        if (known && LiveArrival::Meets(device, inode, arrival, path)) return refused(ArrivalFound::LiveFile);
        if (known && LiveArrival::Meets(device, inode, name, looks.Entry(folder, name))) {
            arrivalName.assign(name);
            return ArrivalFound::LiveFile;
        }
    }
    switch (LookAtArrival(path, nullptr, looks.StoreMissing(folder), &why)) {
        case ArrivalPlace::Free:
            return ArrivalFound::Free;
        case ArrivalPlace::OwnPartial:
        case ArrivalPlace::OwnFileNoTransferCanTakeUp:
            return ArrivalFound::Own;
        case ArrivalPlace::Taken:
            break;
    }
    return refused(ArrivalFound::InTheWay);
}

}  // namespace

// ---- list intake ---------------------------------------------------------------------

DocHandle DocFromListEntry(const RequestSendEntry& entry, bool macRoman)
{
    DocHandle doc = NewDocHandle();
    if (!doc) return nullptr;
    doc->name = DecodeWireText(entry.name, macRoman);
    if (!RefusedOutright(doc->name))
        (void)fs_SanitizeName(doc->name, kFSNameWindowsToo, kFSSanitizeEncodePrivate, 256);
    doc->name.shrink_to_fit();
    doc->dataLength = entry.dataLength;
    doc->announcedData = entry.dataLength;
    doc->rsrcLength = entry.rsrcLength;
    doc->announcedRsrc = entry.rsrcLength;
    doc->finderInfo.type = entry.fileType;
    doc->fileId = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry.fileId32)));
    doc->relPath = DecodeWireText(entry.relPath, macRoman);
    if (!doc->relPath.empty() && doc->relPath.front() == u':') doc->relPath.erase(0, 1);  // relative in any case
    if (!doc->relPath.empty() && !PathRefusedOutright(doc->relPath))
        (void)fs_SanitizeColonPath(doc->relPath, kFSNameWindowsToo, kFSSanitizeEncodePrivate);
    doc->relPath.shrink_to_fit();
    doc->originatingContact = CutText(entry.originatingContact, kDocContactTextLimit);
    doc->forwardTo = CutText(entry.forwardTo, kDocContactTextLimit);
    doc->jobId = entry.jobId;
    doc->serviceText = CutText(entry.serviceText, kDocServiceTextLimit);
    if (entry.entryVersion >= 1) doc->finderInfo.flags = entry.finderFlags;
    if (entry.entryVersion >= 2) {
        doc->createDate = entry.createDate;
        doc->modDate = entry.modDate;
    }
    return doc;
}

namespace {

// The bytes a text holds outside its own object (none for a short text kept
// inside it), with the allocator's word.
template <typename Text>
size_t HeapBytes(const Text& text)
{
    const auto* data = reinterpret_cast<const char*>(text.data());
    const auto* self = reinterpret_cast<const char*>(&text);
    if (data >= self && data < self + sizeof(text)) return 0;
    return (text.capacity() + 1) * sizeof(typename Text::value_type) + sizeof(void*);
}

// A document's allocation, its slot in the list and its nodes in the map by
// id and the index of names (a red-black node of a pair of ids and pointers).
constexpr size_t kPlacesOfADoc = sizeof(void*) + sizeof(DocHandle) + 2 * (4 * sizeof(void*) + 16 + sizeof(void*));

}  // namespace

size_t ListEntryFootprint(const psd_doc& doc)
{
    return sizeof(psd_doc) + kPlacesOfADoc + HeapBytes(doc.name) + HeapBytes(doc.localName) + HeapBytes(doc.relPath) +
           HeapBytes(doc.originatingContact) + HeapBytes(doc.forwardTo) + HeapBytes(doc.serviceText);
}

uint32_t ReceiveNameKey(const psd_doc& doc)
{
    std::string name, path;
    (void)UTF16ToLatin1(doc.name, name);
    (void)UTF16ToLatin1(doc.relPath, path);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(path.data()), static_cast<uInt>(path.size()));
    return static_cast<uint32_t>(crc);
}

RequestedDownloads::RequestedDownloads(std::vector<DownloadItem>& wanted, const ListPace& pace)
    : mWanted(wanted), mActive(!wanted.empty())
{
    Index(pace);
}

void RequestedDownloads::Index(const ListPace& pace)
{
    auto step = [&] {
        if (pace) pace();
    };
    const size_t count = mWanted.size();
    std::vector<Place> places;
    places.reserve(count);
    mServedOfId.clear();
    mServedOfId.reserve(count);
    mServed.clear();
    mServed.reserve(count);
    for (size_t place = 0; place < count; ++place) {
        places.push_back({static_cast<uint32_t>(mWanted[place].fileId), static_cast<uint32_t>(place)});
        mServedOfId.push_back(0);
        mServed.push_back(false);
        step();
    }
    // A long list is sorted by id in two stable passes of 16 bits each, the
    // low half first, so that the entries of one id stay in list order as
    // (id, place) orders them; a short one at once. The passes go to a second
    // area and back (it is not cleared first: each of its places is written).
    constexpr size_t kShortList = 4096;
    if (count < kShortList) {
        std::sort(places.begin(), places.end());
    } else {
        const std::unique_ptr<Place[]> other(new Place[count]);
        Place* from = places.data();
        Place* to = other.get();
        std::vector<size_t> start(0x10001);
        for (const unsigned shift : {0u, 16u}) {
            std::fill(start.begin(), start.end(), 0);
            for (size_t i = 0; i < count; ++i) {
                ++start[((from[i].fileId >> shift) & 0xFFFF) + 1];
                step();
            }
            for (size_t digit = 1; digit < start.size(); ++digit)
                start[digit] += start[digit - 1];
            for (size_t i = 0; i < count; ++i) {
                to[start[(from[i].fileId >> shift) & 0xFFFF]++] = from[i];
                step();
            }
            std::swap(from, to);
        }
    }
    mPlaces = std::move(places);
}

bool RequestedDownloads::Take(uint32_t fileId, std::u16string& path)
{
    if (mServed.size() != mWanted.size()) return false;
    const auto first = std::lower_bound(mPlaces.begin(), mPlaces.end(), Place{fileId, 0});
    if (first == mPlaces.end() || first->fileId != fileId) return false;
    const auto head = static_cast<size_t>(first - mPlaces.begin());
    const size_t next = head + mServedOfId[head];  // entries of one id are served in list order
    if (next >= mPlaces.size() || mPlaces[next].fileId != fileId) return false;
    const uint32_t place = mPlaces[next].place;
    path = mWanted[place].path;
    mServed[place] = true;
    ++mServedOfId[head];
    mAnyServed = true;
    return true;
}

void RequestedDownloads::Finish(const ListPace& pace)
{
    if (!mAnyServed) return;
    mAnyServed = false;  // until a Take serves one again
    if (mServed.size() != mWanted.size()) return;
    auto step = [&] {
        if (pace) pace();
    };
    std::vector<DownloadItem> kept;
    for (size_t place = 0; place < mWanted.size(); ++place) {
        if (!mServed[place]) kept.push_back(mWanted[place]);
        step();
    }
    mWanted.swap(kept);
    mBefore = std::move(kept);
    Index(pace);
}

// ---- one file's verdict ------------------------------------------------------------------

bool RefusesForwarding(const psd_doc& doc)
{
    if (doc.forwardTo.empty()) return false;
    uint32_t contact = 0;
    return doc.originatingContact.empty() || DB_Client_FindClientIDByName(doc.forwardTo.c_str(), &contact) == 0;
}

FolderLooks::FolderLooks(const plat::HeldStart& start)
{
    mStart.missing = start.missing;
    if (start.folder.IsOpen()) (void)mStart.folder.OpenBelow(start.folder, {}, false);
}

FolderLooks::Facts& FolderLooks::Of(std::u16string_view folder)
{
    if (const auto known = mFolders.find(folder); known != mFolders.end()) return known->second;
    if (mFolders.size() >= kKept) {
        mFolders.clear();
        mHeldOpen = 0;
    }
    Facts& facts = mFolders.emplace(std::u16string(folder), Facts{}).first->second;
    std::vector<std::u16string> names;
    plat::HeldFolder held;
    if (!mStart.folder.IsOpen())
        facts.landing = kFSErr_LeavesFolder;
    else if (const uint32_t e = fs_NamesBelowFolder(folder, u'/', names); e != 0)
        facts.landing = e;
    else
        facts.landing = fs_LookBelowStart(mStart, names, held, facts.exists);
    if (facts.landing != 0) facts.exists = false;
    if (facts.exists) Keep(facts, std::move(held));
    return facts;
}

void FolderLooks::Keep(Facts& facts, plat::HeldFolder held)
{
    if (mHeldOpen >= kHeldKept) {
        for (auto& [unused, other] : mFolders)
            other.held = plat::HeldFolder();
        mHeldOpen = 0;
    }
    facts.held = std::move(held);
    ++mHeldOpen;
}

const plat::HeldFolder* FolderLooks::Held(std::u16string_view folder, Facts& facts)
{
    if (!facts.exists) return nullptr;
    if (!facts.held.IsOpen()) {
        // Let go for others since: held again as it lies now (a way that
        // no longer lands well holds nothing).
        std::vector<std::u16string> names;
        plat::HeldFolder held;
        bool exists = false;
        if (fs_NamesBelowFolder(folder, u'/', names) != 0 || fs_LookBelowStart(mStart, names, held, exists) != 0 ||
            !exists)
            return nullptr;
        Keep(facts, std::move(held));
    }
    return &facts.held;
}

uint32_t FolderLooks::Landing(std::u16string_view folder)
{
    return Of(folder).landing;
}

std::u16string FolderLooks::Entry(std::u16string_view folder, std::u16string_view name)
{
    if (name.empty() || name == u"." || name == u".." || name.find(u'/') != std::u16string_view::npos) return {};
    const plat::HeldFolder* held = Held(folder, Of(folder));
    std::string native;
    std::u16string path;
    if (!held || !plat::Utf16ToUtf8(name, native) || !plat::Utf8ToUtf16(held->Within(native), path)) return {};
    return path;
}

bool FolderLooks::StoreMissing(std::u16string_view folder)
{
    Facts& facts = Of(folder);
    if (facts.storeMissing < 0) {
        const plat::HeldFolder* held = Held(folder, facts);
        facts.storeMissing = !held || plat::StreamStoreMissingIn(held->Within("")) ? 1 : 0;
    }
    return facts.storeMissing == 1;
}

bool FolderLooks::Identity(std::u16string_view folder, uint64_t& device, uint64_t& inode)
{
    Facts& facts = Of(folder);
    if (facts.identified < 0) {
        const plat::HeldFolder* held = Held(folder, facts);
        facts.identified = held && held->Numbers(facts.device, facts.inode) == 0 ? 1 : 0;
    }
    device = facts.device;
    inode = facts.inode;
    return facts.identified == 1;
}

NameJudgement JudgeNames(psd_doc& doc, const NameRules& rules, uint32_t& verdict, const VerdictLog& log,
                         FolderLooks& looks)
{
    const uint32_t validation = rules.legacyNames ? 1 : 0;
    const char16_t separator = rules.separator;
    doc.origName = doc.name;
    doc.origRelPath = doc.relPath;
    NameJudgement check;
    // The names are fine, but a link on disk stands on the way to the
    // file's folder (fs_LookBelowStart's refusal).
    uint32_t landing = 0;
    // The file's folder below the receive folder, in the local form, and its
    // path as shown and measured (the receive folder's path before it).
    std::u16string local;
    std::u16string joinedFolder;
    std::u16string_view folder = rules.receiveFolder;
    std::u16string path = doc.relPath;
    if (!path.empty()) {
        if (fs_ValidateColonPath(path, kFSNameWindowsToo, validation, true) == kNameTooLong) {
            doc.folderNameTooLong = 1;
            verdict |= kVerdictFolderNameTooLong;
            check.pathGood = false;
        }
        if (check.pathGood && rules.nameMode == 1) {
            std::string escaped;
            fs_EscapeName(path, escaped);
            AnsiToUTF16(escaped, path);
        }
        if (check.pathGood && fs_ValidateColonPath(path, kFSNameWindowsToo, rules.legacyNames ? 1 : 16, false) != 0) {
            if (rules.legacyNames && fs_SanitizeColonPath(path, kFSNameWindowsToo, 1) == 0) {
                verdict |= kVerdictPathModified;
                doc.pathModified = 1;
            } else {
                check.pathGood = false;
            }
        }
        // The folders are made as they are stored: in bytes.
        if (check.pathGood && !FoldersFitOnDisk(path)) {
            doc.folderNameTooLong = 1;
            verdict |= kVerdictFolderNameTooLong;
            check.pathGood = false;
        }
        // A receive makes no hidden folder, whoever named it.
        if (check.pathGood && fs_PathHasHiddenName(path, u':')) {
            doc.hiddenName = 1;
            check.pathGood = false;
        }
        if (check.pathGood) {
            // In the local form, without the colon path's outer separators;
            // each name judged as a receive makes it, and the folders where
            // they really lead judged beneath the receive folder held.
            std::vector<std::u16string> names;
            uint32_t e = fs_NamesBelowFolder(path, u':', names);
            local = path;
            while (!local.empty() && local.front() == u':')
                local.erase(0, 1);
            while (!local.empty() && local.back() == u':')
                local.pop_back();
            fs_SwapChars(local, u':', separator);
            if (e == 0) e = looks.Landing(local);
            if (e != 0) {
                check.pathGood = false;
                if (LandsAmiss(e)) landing = e;
            }
        }
        if (check.pathGood) {
            doc.relPath = local;
            joinedFolder = rules.receiveFolder;
            fs_AddTrailingSeparator(joinedFolder);
            joinedFolder += local;
            fs_AddTrailingSeparator(joinedFolder);
            folder = joinedFolder;
        }
    }
    std::u16string name = doc.name;
    bool tooLongToArrive = false;  // the name fits, but not under its arrival name
    if (check.pathGood) {
        if (fs_ValidateColonName(name, kFSNameWindowsToo, validation, 256) == kNameTooLong) {
            doc.fileNameTooLong = 1;
            verdict |= kVerdictFileNameTooLong;
            check.nameGood = false;
        }
        if (check.nameGood && rules.nameMode == 1) {
            std::string escaped;
            fs_EscapeName(name, escaped);
            AnsiToUTF16(escaped, name);
        }
        // The whole path's length, for a name the file system takes: a name
        // that it does not take (in itself, or under its arrival name) is
        // what is too long, and is refused as such below.
        const size_t affix = ArrivalAffixLength(rules.downloadNames);
        const bool lengthJudged = check.nameGood && FitsOnDisk(name, affix);
        auto judgeLength = [&] {
            if (!fs_IsPathTooLong(folder, name, rules.downloadNames ? kDownloadSuffix.size() : 0)) return;
            verdict = kVerdictPathTooLong;
            doc.pathTooLong = 1;
            check.pathGood = false;
            check.nameGood = false;
            check.tooLong = true;
            // Too long only with the suffix: the name is, under its arrival
            // name (the folder is not to blame).
            const bool folderToo = fs_IsPathTooLong(folder, name);
            std::string shown = folderToo ? UTF8Of(folder, 256) : UTF8Of(ArrivalName(name, rules.downloadNames), 256);
            Note(log, Refusal(folderToo ? 75 : kArrivalPathTooLongText, UTF8Of(name, 256), &shown), 1);
        };
        if (lengthJudged) judgeLength();
        if (check.nameGood) {
            if (const uint32_t e = fs_ValidateName(name, kFSNameWindowsToo, validation, 0, separator); e != 0) {
                check.nameGood = false;
                if ((rules.legacyNames || e == kNameHasSeparator) &&
                    fs_SanitizeName(name, kFSNameWindowsToo, rules.legacyNames ? 1 : 16, 0) == 0) {
                    check.nameGood = true;
                    if (e != kNameHasSeparator) {
                        verdict |= kVerdictNameModified;
                        doc.nameModified = 1;
                    }
                }
            }
        }
        // Nor a hidden file (its data may arrive under a hidden name of the
        // engine's own, which is no name the sender chose).
        if (check.nameGood && fs_IsHiddenName(name)) {
            doc.hiddenName = 1;
            check.nameGood = false;
        }
        // The data arrives under a longer name than the file's, and the file
        // system counts its bytes: a name that would not fit is refused
        // alone (its file could not be made), named so when it is too long
        // only under that name.
        if (check.nameGood && !FitsOnDisk(name, affix)) {
            doc.fileNameTooLong = 1;
            verdict |= kVerdictFileNameTooLong;
            check.nameGood = false;
            tooLongToArrive = FitsOnDisk(name);
        }
        // A name that came to fit only as it was made safe.
        if (check.nameGood && !lengthJudged) judgeLength();
        // The name as the file layer takes a plain name, in its folder as it
        // lands (the file's own folders need not exist yet): the folders
        // leading out on disk, or into a hidden folder, refuse its path;
        // anything else, its name.
        if (check.nameGood) {
            std::vector<std::u16string> plain;
            if (fs_NamesBelowFolder(name, separator, plain) != 0 || plain.size() != 1) {
                check.nameGood = false;
            } else if (const uint32_t e = looks.Landing(doc.relPath); e != 0) {
                if (LandsAmiss(e)) {
                    landing = e;
                    check.pathGood = false;
                } else {
                    check.nameGood = false;
                }
            }
        }
        if (check.pathGood && check.nameGood) {
            doc.name = name;
            doc.localName = name;
            // What stands at the name itself, in one look beneath the folder
            // held: a link (not followed), a folder, or another file; nothing
            // stands in a folder that is not there. (Its system form in a
            // buffer of the thread's, as the names of a long list come one
            // after another.)
            const std::u16string full = looks.Entry(doc.relPath, name);
            thread_local std::string native;
            plat::FileInfo there;
            const bool found = !full.empty() && plat::Utf16ToUtf8(full, native) && plat::LookAtEntry(native, there);
            const bool link = found && there.isLink;
            const bool folderThere = found && !link && there.isFolder;
            const bool exists = found && !link && !there.isFolder;
            if (exists)
                debugLog(kTransferDebugModule, 2, "psd_AckSend30: Request to receive file that already exists.\n");
            // A link at the name is neither replaced nor written through, a
            // folder there is never replaced by a file, and a download (the
            // page names its folder, the server its name) never replaces a
            // file that is there: the name is taken. So it is by anything
            // but a partial file of the engine's own at the name the data
            // arrives under, and by another receive writing there now, or
            // writing the file at either name under a name the folder takes
            // as the same; those are named in the refusal.
            std::u16string arrivalName;
            ArrivalWhy why = ArrivalWhy::None;
            const bool taken = link || folderThere || (exists && rules.downloads);
            const ArrivalFound arrival =
                taken ? ArrivalFound::Free : LookAtArrivalOf(rules, doc.relPath, name, arrivalName, why, looks);
            if (taken || (arrival != ArrivalFound::Free && arrival != ArrivalFound::Own)) {
                Note(log,
                     arrival == ArrivalFound::Live       ? ArrivalRefusal(kArrivalLiveText, name, arrivalName)
                     : arrival == ArrivalFound::LiveFile ? ArrivalRefusal(kArrivalMetText, name, arrivalName)
                     : arrival == ArrivalFound::InTheWay ? ArrivalTakenRefusal(why, name, arrivalName)
                                                         : psd_FormatFileMessage(kMsgDuplicateExists, 0, 0, UTF8Of(name)),
                     1);
                verdict = (verdict & ~kVerdictAccepted) | kVerdictExists;
            } else if (exists) {
                check.replaces = true;
                verdict |= kVerdictExists;
                check.replacedSize = there.size;
                doc.replacing = 1;
            }
            check.arrivalFree = !taken && arrival == ArrivalFound::Free;
        }
    }
    if (!check.tooLong) {
        if (!check.nameGood && check.pathGood) {
            if (tooLongToArrive) {
                const std::string arriving = UTF8Of(ArrivalName(name, rules.downloadNames));
                Note(log, Refusal(kArrivalNameTooLongText, UTF8Of(doc.origName), &arriving), 1);
            } else {
                Note(log,
                     Refusal(doc.fileNameTooLong ? 84 : doc.hiddenName ? kHiddenFileText : 63, UTF8Of(doc.origName)),
                     1);
            }
            verdict = (verdict & ~kVerdictAccepted) | kVerdictNameModified;
        }
        if (!check.pathGood) {
            // The folder as the sender named it; a link on the way, as it
            // lies below the receive folder (as the file's open names it).
            std::string shownPath = UTF8Of(landing == kFSErr_LinkBelow ? local : doc.origRelPath, 256);
            const int16_t text = doc.folderNameTooLong             ? 83
                                 : doc.hiddenName                  ? kHiddenFolderText
                                 : landing == kFSErr_LeavesFolder  ? kFolderLeavesText
                                 : landing == kFSErr_ReachesHidden ? kFolderReachesHiddenText
                                 : landing == kFSErr_LinkBelow     ? kFolderLinkText
                                                                   : 61;
            Note(log, Refusal(text, UTF8Of(doc.origName), &shownPath), 1);
            verdict = (verdict & ~kVerdictAccepted) | kVerdictPathModified;
        }
    }
    doc.targetFolder = rules.receiveFolder;
    return check;
}

bool SameNameIndex::Taken(const psd_doc& doc) const
{
    if (mTaken.count(&doc) != 0) return true;
    if (!mDownloadNames) return false;  // a hidden arrival name is no file's own name
    const std::u16string_view name = doc.name;
    const auto has = [&](std::u16string_view other) {
        return mTaken.count(Key(other, doc.relPath, doc.targetFolder)) != 0;
    };
    // Its data would arrive where an earlier file stands, or it would stand
    // where an earlier file's data arrives.
    if (has(ArrivalName(name, true))) return true;
    return name.size() > kDownloadSuffix.size() && name.ends_with(kDownloadSuffix) &&
           has(name.substr(0, name.size() - kDownloadSuffix.size()));
}

namespace {

// Whether `seen`, the look that read a partial file's sizes and dates, was a
// look at `marked`, the file its mark names, which LookAtArrival found at
// the name after that look. Where the look holds a birth time, the two
// identities match. Where the file system keeps none, the look (which opens
// nothing) holds no generation number either, and the same device and inode
// number tell: the marked file was made before its mark was written and
// still stood at the name after the look, so it was there at the look, and
// no other file has its numbers while it exists.
bool LookedAtMarkedFile(const plat::FileIdentity& seen, const plat::FileIdentity& marked)
{
    if (seen.bornKnown) return marked.Matches(seen);
    return seen.inode != 0 && seen.device == marked.device && seen.inode == marked.inode;
}

}  // namespace

ResumeFound FindResume(psd_doc& doc, const PartialSender& sender, const VerdictLog& log, FolderLooks& looks)
{
    ResumeFound found;
    plat::FileInfo info;
    std::string native;
    // Beneath the folder held, in the file's folder; the partial file's name
    // itself is not followed: a link there is no partial file.
    const std::u16string partial = looks.Entry(doc.relPath, doc.name + kDownloadSuffix);
    if (partial.empty() || !plat::Utf16ToUtf8(partial, native) || plat::GetFileInfo(native, info, false) != 0 ||
        info.isLink || info.isFolder)
        return found;
    // Its sizes and dates, and the identity of the file they are of, from
    // one look.
    FSCatalogInformation catalog;
    if (fs_GetCatalogInformation(partial, tPrf_RuntimeConfigOptions::Instance().GetUseLocalFileTimes(), catalog) != 0)
        return found;
    // Only a partial file of the engine's own, the very file its mark was
    // written for, which keeps the date it was begun for (its own moves with
    // every write), is taken up, and only for the file of the sender it was
    // begun from. The sizes and dates are taken only when they are that
    // file's: another file at the name as they were read (a link put there
    // for the moment by someone who may write the folder) gives nothing of
    // itself, and the file comes whole.
    PartialMark mark;
    if (LookAtArrival(partial, &mark) != ArrivalPlace::OwnPartial || !LookedAtMarkedFile(catalog.identity, mark.file))
        return found;
    const uint64_t dataSize = catalog.dataSize, rsrcSize = catalog.resourceSize;
    const uint32_t created = catalog.created, modified = mark.modDate;
    int16_t reason = 0;
    if (created != doc.createDate && created != modified)
        reason = 121;
    else if (modified != doc.modDate)
        reason = 120;
    else if (mark.layout != PartialMark::Layout::Sourced)
        reason = kResumeUnsourcedText;
    else if (!mark.BegunFrom(PartialSourceOf(doc, sender)))
        reason = kResumeOtherSourceText;
    if (reason != 0) {
        char because[256] = {};
        GetModuleString(kMODULE_PSD, reason, because);
        std::string name = UTF8Of(doc.name);
        std::string shown(because);
        Note(log, Refusal(118, name, &shown), 2);
        return found;
    }
    // A partial file longer than the file announced is no part of it: the
    // whole file comes again.
    if (dataSize > doc.announcedData || rsrcSize > doc.announcedRsrc) return found;
    if (dataSize == doc.announcedData && rsrcSize > 0) {
        found = {kVerdictResumeRsrc, dataSize + rsrcSize};
        doc.resumeRsrc = 1;
    } else if (dataSize > 0 && dataSize < doc.announcedData) {
        found = {kVerdictResumeData, dataSize};
        doc.resumeData = 1;
    }
    doc.resumeOffset = found.offset;
    return found;
}

ArrivalStep StepAtArrival(ArrivalPlace place, bool resumed)
{
    switch (place) {
        case ArrivalPlace::Free: return resumed ? ArrivalStep::BadResume : ArrivalStep::Make;
        case ArrivalPlace::OwnPartial: return resumed ? ArrivalStep::TakeUp : ArrivalStep::DeleteAndMake;
        case ArrivalPlace::OwnFileNoTransferCanTakeUp:
            return resumed ? ArrivalStep::BadResume : ArrivalStep::SetAsideAndMake;
        case ArrivalPlace::Taken: break;
    }
    return ArrivalStep::Refuse;
}

std::string ArrivalRefusal(int16_t text, std::u16string_view name, std::u16string_view arrivalName)
{
    const std::string arriving = UTF8Of(arrivalName);
    return Refusal(text, UTF8Of(name), &arriving);
}

namespace {

// The module-9 reason a file of the user's own at an arrival name is no
// partial file a transfer can take up (the reasons that are no such file's
// have none: 0).
int16_t ReasonText(ArrivalWhy why)
{
    switch (why) {
        case ArrivalWhy::NoMark: return kNoMarkText;
        case ArrivalWhy::MarkNotOurs: return kMarkNotOursText;
        case ArrivalWhy::MarkUnreadable: return kMarkUnreadableText;
        case ArrivalWhy::MarkDamaged: return kMarkDamagedText;
        case ArrivalWhy::EarlyMark: return kEarlyMarkText;
        case ArrivalWhy::MarkNamesNoFile: return kMarkNamesNoFileText;
        case ArrivalWhy::OtherFilesMark: return kOtherFilesMarkText;
        case ArrivalWhy::NoIdentity: return kNoIdentityText;
        case ArrivalWhy::StoreOfAnotherUser: return kStoreOfAnotherUserText;
        case ArrivalWhy::StoreNotYoursAlone: return kStoreNotYoursAloneText;
        case ArrivalWhy::StoreNotAFolder: return kStoreNotAFolderText;
        case ArrivalWhy::MarkFolderNotAFolder: return kMarkFolderNotAFolderText;
        case ArrivalWhy::MarkNotWritten: return kMarkNotWrittenText;
        case ArrivalWhy::None:
        case ArrivalWhy::NotAFile:
        case ArrivalWhy::OtherOwner:
        case ArrivalWhy::OthersMayWrite: break;
    }
    return 0;
}

// The bytes of a text a log record keeps (the page hears the same text).
constexpr size_t kLogTextBytes = 1023;

// Module-9 text `index` with the file's name, the arrival name, the reason
// `why` and, when given, the name a file was moved aside to (in the text's
// order: `arrivalFirst` puts the arrival name first). The whole text fits a
// log record: where its names (at most 256 bytes each) would make it
// longer, the longest are shown cut, ending in "...", never its own words.
std::string ReasonedText(int16_t index, bool arrivalFirst, ArrivalWhy why, std::u16string_view name,
                         std::u16string_view arrivalName, std::u16string_view aside = {})
{
    char because[256] = {};
    if (const int16_t reason = ReasonText(why); reason != 0) GetModuleString(kMODULE_PSD, reason, because);
    std::string names[3] = {UTF8Of(arrivalFirst ? arrivalName : name, 256),
                            UTF8Of(arrivalFirst ? name : arrivalName, 256), UTF8Of(aside, 256)};
    const size_t count = aside.empty() ? 2 : 3;
    char text[2048] = {};
    const auto format = [&] {
        return count == 2 ? FormatModuleString(text, kMODULE_PSD, index, names[0].c_str(), names[1].c_str(), because)
                          : FormatModuleString(text, kMODULE_PSD, index, names[0].c_str(), names[1].c_str(), because,
                                               names[2].c_str());
    };
    int n = format();
    if (n > static_cast<int>(kLogTextBytes)) {
        size_t room = kLogTextBytes;  // for the names: what the rest leaves
        for (size_t i = 0; i < count; ++i)
            room += names[i].size();
        room -= static_cast<size_t>(n);
        for (size_t i = 0; i < count; ++i)
            if (names[i].size() > room / count) names[i] = CutText(names[i], room / count - 3) + "...";
        n = format();
    }
    return n >= 0 ? std::string(text) : std::string();
}

}  // namespace

std::string ArrivalTakenRefusal(ArrivalWhy why, std::u16string_view name, std::u16string_view arrivalName)
{
    switch (why) {
        case ArrivalWhy::OtherOwner: return ArrivalRefusal(kArrivalOtherOwnerText, name, arrivalName);
        case ArrivalWhy::OthersMayWrite: return ArrivalRefusal(kArrivalOthersWriteText, name, arrivalName);
        // A file of the user's own without a mark of theirs; one that no
        // transfer can take up is moved aside and told so (ArrivalAsideText),
        // but should one take the name all the same, it is told with its
        // reason likewise.
        case ArrivalWhy::NoMark:
        case ArrivalWhy::MarkNotOurs:
        case ArrivalWhy::MarkUnreadable:
        case ArrivalWhy::MarkDamaged:
        case ArrivalWhy::EarlyMark:
        case ArrivalWhy::MarkNamesNoFile:
        case ArrivalWhy::OtherFilesMark:
        case ArrivalWhy::NoIdentity:
        case ArrivalWhy::StoreOfAnotherUser:
        case ArrivalWhy::StoreNotYoursAlone:
        case ArrivalWhy::StoreNotAFolder:
        case ArrivalWhy::MarkFolderNotAFolder:
        case ArrivalWhy::MarkNotWritten: return ReasonedText(kArrivalUnmarkedText, false, why, name, arrivalName);
        case ArrivalWhy::None:
        case ArrivalWhy::NotAFile: break;
    }
    return ArrivalRefusal(kArrivalInTheWayText, name, arrivalName);
}

std::string ArrivalAsideText(ArrivalWhy why, std::u16string_view name, std::u16string_view arrivalName,
                             std::u16string_view aside)
{
    return aside.empty() ? ReasonedText(kArrivalNotAsideText, false, why, name, arrivalName)
                         : ReasonedText(kArrivalAsideText, true, why, name, arrivalName, aside);
}

std::string ForeignLinkText(std::u16string_view folder, std::u16string_view link, uint32_t owner,
                            std::u16string_view othersMayChange)
{
    if (!othersMayChange.empty()) {
        char text[2048] = {};
        return FormatModuleString(text, kMODULE_PSD, kSharedFolderLinkText, UTF8Of(folder, 256).c_str(),
                                  UTF8Of(link, 256).c_str(), UTF8Of(othersMayChange, 768).c_str()) >= 0
                   ? std::string(text)
                   : std::string();
    }
    std::string who = "user " + std::to_string(owner);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        who = std::string("\"") + found->pw_name + "\" (" + who + ")";
    const std::string shownLink = UTF8Of(link, 256);
    char text[1024] = {};
    return FormatModuleString(text, kMODULE_PSD, kForeignLinkText, UTF8Of(folder, 256).c_str(), shownLink.c_str(),
                              who.c_str()) >= 0
               ? std::string(text)
               : std::string();
}

bool ReceiveFolderTooLong(std::u16string_view folder)
{
    size_t bytes = 0;
    return plat::Utf8Length(folder, bytes) && bytes >= PATH_MAX;
}

std::string HeldFolderRefusal(std::u16string_view folder, uint32_t error)
{
    const std::string shown = UTF8Of(folder, 256);
    char text[1024] = {};
    int n = -1;
    size_t bytes = 0;
    if (ReceiveFolderTooLong(folder) && plat::Utf8Length(folder, bytes)) {
        n = FormatModuleString(text, kMODULE_PSD, kFolderTooLongText, shown.c_str(), static_cast<unsigned long>(bytes),
                               PATH_MAX - 1);
    } else if (error == kFolderTooLongError) {
        // The system's "name too long" of a walk that opens one name at a
        // time: a name of the path, or one a link on the way leads through.
        std::u16string_view longName;
        size_t nameBytes = 0;
        for (size_t start = 0; start < folder.size() && longName.empty();) {
            const size_t end = std::min(folder.find(u'/', start), folder.size());
            const std::u16string_view name = folder.substr(start, end - start);
            if (plat::Utf8Length(name, nameBytes) && nameBytes > NAME_MAX) longName = name;
            start = end + 1;
        }
        n = longName.empty() ? FormatModuleString(text, kMODULE_PSD, kFolderLinkedNameTooLongText, shown.c_str(),
                                                  NAME_MAX)
                             : FormatModuleString(text, kMODULE_PSD, kFolderNameTooLongText, shown.c_str(),
                                                  UTF8Of(longName, 256).c_str(),
                                                  static_cast<unsigned long>(nameBytes), NAME_MAX);
    } else if (error == kFSErr_NotAFile) {
        n = FormatModuleString(text, kMODULE_PSD, kFolderNotAFolderText, shown.c_str());
    } else {
        char why[256] = {};
        request_module_error_string(error, why);
        n = FormatModuleString(text, kMODULE_PSD, kFolderNotHeldText, shown.c_str(), why);
    }
    return n >= 0 ? std::string(text) : std::string();
}

std::string FolderTakenRefusal(const plat::HeldStart& start, std::span<const std::u16string> below,
                               std::u16string_view name, std::u16string_view folder)
{
    std::size_t at = 0;
    uint32_t mode = 0;
    const bool found = fs_NotAFolderBelowStart(start, below, at, mode);
    std::u16string where;
    if (!found || at == std::string::npos) {
        where.assign(folder);
        fs_RemoveTrailingSeparator(where);
    } else {
        for (std::size_t i = 0; i <= at && i < below.size(); ++i)
            where.append(i == 0 ? u"" : u"/").append(below[i]);
    }
    const int16_t kind = !found                                             ? kNoFolderText
                         : S_ISREG(mode)                                    ? kAFileText
                         : S_ISFIFO(mode)                                   ? kAPipeText
                         : S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode) ? kADeviceText
                                                                            : kNoFolderText;
    char what[256] = {};
    GetModuleString(kMODULE_PSD, kind, what);
    const std::string file = UTF8Of(name, 256), shown = UTF8Of(where, 256);
    char text[1024] = {};
    return FormatModuleString(text, kMODULE_PSD, kFolderTakenText, file.c_str(), what, shown.c_str()) >= 0
               ? std::string(text)
               : std::string();
}

std::string UnkeptPartialText(ArrivalWhy why, UnkeptPartial what, std::u16string_view name,
                              std::u16string_view arrivalName)
{
    char because[256] = {};
    if (const int16_t reason = ReasonText(why); reason != 0) GetModuleString(kMODULE_PSD, reason, because);
    char text[1024] = {};
    const std::string file = UTF8Of(name, 256), arriving = UTF8Of(arrivalName, 256);
    int n = -1;
    switch (what) {
        case UnkeptPartial::Deleted:
            n = FormatModuleString(text, kMODULE_PSD, kUnkeptPartialText, file.c_str(), because);
            break;
        case UnkeptPartial::NotDeleted:
            n = FormatModuleString(text, kMODULE_PSD, kUndeletedPartialText, file.c_str(), because, arriving.c_str());
            break;
        case UnkeptPartial::NameLost:
            n = FormatModuleString(text, kMODULE_PSD, kLostPartialText, file.c_str(), arriving.c_str());
            break;
    }
    return n >= 0 ? std::string(text) : std::string();
}

// ---- the decision ------------------------------------------------------------------------

bool SpaceSuffices(const ReceiveDecision& record, uint64_t expected)
{
    return record.value != -1 && record.freeSpace >= expected;
}
