// The receiver's judgement of a sender's file list, in three divisions, each
// rule a function of its inputs so that it can be tested on its own:
//
//   list intake        a document from one RequestSend entry (DocFromListEntry);
//                      the requested downloads a list is matched against
//                      (RequestedDownloads);
//   one file's verdict forwarding (RefusesForwarding), the relative path and
//                      the name (JudgeNames), two files under one name
//                      (SameNameIndex), a partial file to take up (FindResume);
//   the decision       the free space against the bytes expected (SpaceSuffices).
//
// FT::psd_AckSend30 runs them for each document of the receive list in that
// order and sends what they found:
//
//   RequestedDownloads wanted(comm.mRequestList);
//   FolderLooks looks(mRecvStart);           // beneath the folder held; each folder judged once
//   uint32_t verdict = kVerdictAccepted;
//   if (wanted.Active() && !wanted.Take(fileId, doc->relPath)) verdict = kVerdictNotRequested;
//   if (accepted && RefusesForwarding(*doc)) verdict = kVerdictNotForwarding;
//   if (accepted) judged = JudgeNames(*doc, rules, verdict, log, looks);
//   if (accepted && names.Taken(*doc)) verdict = ... | kVerdictSameNameInTransfer;
//   if (accepted) names.Enter(*doc);
//   if (accepted && !judged.arrivalFree) FindResume(*doc, SenderOfPartials(), log, looks);
//   ...
//
// Refusal texts go to a VerdictLog as whole lines with their severity.
//
// Threads: none of their own. Everything runs on the unit's connection thread
// under the baton; the documents are the unit's and nothing here frees one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "filesystem/fs_paths.h"
#include "platform/win32/win32_files.h"
#include "runtime/mac_errors.h"
#include "runtime/module_errors.h"
#include "session/transfer_task.h"
#include "transfer/fork_access.h"
#include "transfer/transfer_doc.h"
#include "transfer/transfer_packets.h"
#include "transfer/transfer_unit.h"

// Receives one refusal or notice line and its severity (1 refusal, 2 notice).
using VerdictLog = std::function<void(const std::string& text, int32_t severity)>;

// ---- list intake

// A new document for one entry of the sender's list: the name and the
// relative path decoded (Mac Roman when `macRoman`, else UTF-8) and made safe
// where they are not refused outright, each text held in no more memory than
// it needs (`localName` stays empty until the name is judged) (a name "", "." or "..", a control
// character, a "." or ".." folder are kept as they came, so that the checks
// refuse them). None when memory is exhausted.
[[nodiscard]] DocHandle DocFromListEntry(const RequestSendEntry& entry, bool macRoman);

// The memory one document of a list in progress takes: the record, its texts
// and its places in the unit's list and its two indexes.
size_t ListEntryFootprint(const psd_doc& doc);

// CRC-32 (zlib, from 0) of the Latin-1 form of the name, continued over the
// relative path: the key of the unit's index of names within one transfer.
uint32_t ReceiveNameKey(const psd_doc& doc);

// The connection's list of requested downloads, as one file list is matched
// against it: a file is received only when its id is asked for, and each
// entry asked for serves one file (the first entry of that id not yet
// served). The entries served leave the list at Finish (or destruction),
// in one pass: a list is matched in O(n) (the index is a radix sort of the
// ids). The list is not the object's and must not change size while the
// object matches against it (then nothing is taken out). With a pace, the
// index is made, and the list taken in, in slices: `pace` runs after each
// entry looked at, and the list is whole whenever it runs (the entries kept
// are gathered aside and take the list's place at once). The list as it was
// before Finish is freed with the object, which may be freed anywhere once
// Finish has run (nothing of the list is looked at then).
class RequestedDownloads {
public:
    explicit RequestedDownloads(std::vector<DownloadItem>& wanted, const ListPace& pace = {});
    ~RequestedDownloads() { Finish(); }
    RequestedDownloads(const RequestedDownloads&) = delete;
    RequestedDownloads& operator=(const RequestedDownloads&) = delete;

    // True when the connection carries requested downloads (the list was
    // not empty to begin with).
    bool Active() const { return mActive; }
    // Serves the first entry asked for under `fileId`: true with `path` set
    // to its relative path; false (nothing changed) when the file was not
    // asked for, or every entry of its id was served already.
    bool Take(uint32_t fileId, std::u16string& path);
    // Takes the entries served out of the list, keeping the order of the rest.
    void Finish(const ListPace& pace = {});

private:
    // Indexes the list: its file ids with their places, sorted.
    void Index(const ListPace& pace);

    struct Place {
        uint32_t fileId;
        uint32_t place;
        auto operator<=>(const Place&) const = default;
    };
    std::vector<DownloadItem>& mWanted;
    std::vector<Place> mPlaces;          // sorted: the entries of one id together, in list order
    std::vector<uint32_t> mServedOfId;   // at the first place of each id: how many of its entries served
    std::vector<bool> mServed;           // by place in the list
    std::vector<DownloadItem> mBefore;   // the list before Finish
    bool mActive = false;
    bool mAnyServed = false;
};

// ---- one file's verdict

// Step b: true when the document names a contact to forward it to and this
// side does not forward it (no originating contact, or the forward-to name
// is one of this side's contacts).
bool RefusesForwarding(const psd_doc& doc);

// What the names of a file are judged by.
struct NameRules {
    std::u16string receiveFolder;  // psdRecvPath, with its trailing separator: shown, and measured, never looked at
    char16_t separator = u'/';     // the local separator
    bool legacyNames = false;      // the peer's names follow the legacy rules
    uint32_t nameMode = 0;         // 1: names come escaped in the local code page
    bool downloadNames = false;    // data arrives under the name + ".download"
    bool downloads = false;        // requested downloads: an existing file is refused, never replaced
};

// What one decision has learnt of the folders its files land in, each
// looked at beneath the receive folder held since the call began (never
// through its path, which may lead elsewhere by now), so that a folder is
// judged once however many files of the list it holds, not once per file:
//   - where the folder lands (fs_LookBelowStart: each name a real folder
//     or missing; a link on its way that stays below the receive folder,
//     leads into a hidden folder below it, or out of it or to nothing) and,
//     where it is there, the folder itself, held, beneath which the names
//     of its files are looked at (Entry);
//   - whether its stream store is missing (then no mark of a partial file
//     stands there, and a look at an arrival name with nothing at it needs
//     no look for a mark left behind);
//   - what the folder is (the device and inode of the folder held), against
//     which the live-arrival registry is asked for each name (only while a
//     receive of the process holds a claim).
// What stands at each file's own name and at its arrival name is still
// looked at for each file: one look each. A folder that is not there holds
// nothing: nothing is looked at in it.
//
// Sound because the decision only decides: nothing is made, opened or
// deleted on what it remembers. A folder that changes after its first look
// (a link put in its place, a stream store made, a name claimed by another
// receive) may give a later file an answer a fresh look would not, but each
// of these checks is made again where it matters, as the file opens: its
// folder is held and judged where it really is (fs_HoldBelowStart), its
// arrival name is claimed through the folder held (LiveArrival::Claim) and
// looked at again (LookAtArrival, with its own look at the store), and what
// stands at its name is looked at again. Such a file meets the change as if
// it had come just after the decision. (A mark left behind that is not
// dropped now is harmless: a mark names the file it was written for, and
// the open that writes a new one replaces it.)
//
// A folder is named by its path below the receive folder in the local form
// ("shelf/sub", "" for the receive folder itself). At most kKept folders
// are kept (then all are forgotten and judged again), and at most
// kHeldKept of them held open (then every one is let go, and held again
// when next asked). A path Entry gave names the entry through the folder
// held, for as long as no other folder is asked for. One decision's own;
// not for several threads.
class FolderLooks {
public:
    static constexpr size_t kKept = 4096;
    static constexpr size_t kHeldKept = 64;
    // Looks beneath the folder `start` holds (of which it keeps a
    // descriptor of its own). Where the start holds no folder, every folder
    // lands nowhere.
    explicit FolderLooks(const plat::HeldStart& start);
    // Where the folder lands (fs_LookBelowStart's answer, or the error of a
    // name of its path), as it was at the first ask.
    uint32_t Landing(std::u16string_view folder);
    // The path by which the entry `name` (a plain name) of the folder is
    // looked at: the name in the folder held (plat::HeldFolder::Within).
    // Empty when the folder is not there (nothing stands in it), does not
    // land well, or cannot be held again.
    std::u16string Entry(std::u16string_view folder, std::u16string_view name);
    // True when the folder keeps no stream store (or is not there), as it
    // was at the first ask.
    bool StoreMissing(std::u16string_view folder);
    // The device and inode number of the folder, as it was at the first
    // ask; false when it is not there.
    bool Identity(std::u16string_view folder, uint64_t& device, uint64_t& inode);

private:
    struct Facts {
        uint32_t landing = 0;
        bool exists = false;
        plat::HeldFolder held;     // while kept open
        int8_t storeMissing = -1;  // -1 not looked at yet
        int8_t identified = -1;
        uint64_t device = 0;
        uint64_t inode = 0;
    };
    // The facts of the folder, its landing looked at on the first ask.
    Facts& Of(std::u16string_view folder);
    // The folder held, held again where it was let go; null when it is not
    // there or cannot be held.
    const plat::HeldFolder* Held(std::u16string_view folder, Facts& facts);
    // Keeps `held` for the folder, letting every other go first when
    // kHeldKept are open.
    void Keep(Facts& facts, plat::HeldFolder held);

    plat::HeldStart mStart;
    std::map<std::u16string, Facts, std::less<>> mFolders;
    size_t mHeldOpen = 0;
};

// What JudgeNames found (the verdict bits themselves go to the verdict).
struct NameJudgement {
    bool pathGood = true;
    bool nameGood = true;
    bool tooLong = false;       // the whole path is too long: the verdict is exactly kVerdictPathTooLong
    bool replaces = false;      // a file of the name exists and will be replaced
    uint64_t replacedSize = 0;  // its size, which counts as free space
    bool arrivalFree = false;   // nothing stood at the arrival name: no partial file to take up (FindResume)
};

// Step c: judges the relative path and the name of an accepted document.
// Good names are stored in the document in their local form (`relPath` with
// the local separator, `name` and `localName`), with `origName` and
// `origRelPath` as announced; refusals are logged and set the verdict's bits
// (kVerdictPathModified, kVerdictNameModified, the too-long bits, exactly
// kVerdictPathTooLong for a path too long). Names and folders are measured
// as the file system stores them (UTF-8 bytes): the name the data arrives
// under (ArrivalName) and every folder must fit NAME_MAX bytes; a name that
// does not is refused as a name too long (so told, naming it, and its
// arrival name where only that one does not fit), whatever the length of
// the whole path, which is judged (247 units) only for a name that fits.
// Both must stay inside the receive folder, and neither may be hidden
// (begin with '.': the path is refused with kVerdictPathModified, the name
// with kVerdictNameModified, each with a text of its own); a path whose
// names are fine but whose folders reach a link on disk is refused with
// kVerdictPathModified and a text that says where the link leads (out of
// the receive folder or to nothing, into a hidden folder below it, or
// elsewhere below it, which a receive does not follow either: the folders
// the file really lands in are judged beneath the receive folder held,
// `looks`). The name is judged in its own folder, by what stands at the
// file's own path only: a link or a folder there, or in a download anything
// there, takes it (refused with kVerdictExists, the duplicate's text);
// another file there is replaced. Anything at the name the data would
// arrive under (ArrivalName) but a file of the user's own that a transfer of
// theirs wrote at the name, or may have written where no mark can be kept
// (LookAtArrival's OwnPartial and OwnFileNoTransferCanTakeUp), takes the
// name likewise, with a text that says what stands there: it is neither
// taken up, deleted nor moved; so does a file another receive of the
// process writes, at that name or at the file's own name, whatever name the
// other receive reached it by (LiveArrival::Meets). Every look is taken
// beneath the receive folder held (`looks`, which judges each folder once
// for all the files of a decision): what stands where the receive folder's
// path (`rules.receiveFolder`) now leads is never looked at; that path is
// the text the refusals show and the path lengths are judged by.
// `targetFolder` becomes the receive folder's path.
NameJudgement JudgeNames(psd_doc& doc, const NameRules& rules, uint32_t& verdict, const VerdictLog& log,
                         FolderLooks& looks);

// Step d: the files of one list accepted so far, by the names they take here.
// A later file under the same folder, relative path and name (compared as the
// file system compares them, case and all) is a duplicate; so is one whose
// name and an earlier file's download name (the name + ".download", with
// `downloadNames`) meet, either way round, since one file's data would
// arrive where the other stands. Ordered by those texts, so that a look-up
// costs O(log n) comparisons whatever the names are (names a CRC cannot tell
// apart cost nothing more). The index holds the documents' addresses: a
// document entered must outlive the index and keep its folder, path and name.
class SameNameIndex {
public:
    explicit SameNameIndex(bool downloadNames = false) : mDownloadNames(downloadNames) {}
    // True when an earlier document entered takes the name `doc` takes, or
    // the name its data arrives under.
    bool Taken(const psd_doc& doc) const;
    // Enters an accepted document.
    void Enter(const psd_doc& doc) { mTaken.insert(&doc); }

private:
    // A document's place in the order: its name, relative path and folder
    // (the name first: it tells most documents apart at once, where the
    // folder most share would be compared whole at every step).
    using Key = std::tuple<std::u16string_view, std::u16string_view, std::u16string_view>;
    static Key KeyOf(const psd_doc* doc) { return Key(doc->name, doc->relPath, doc->targetFolder); }
    struct ByName {
        using is_transparent = void;
        bool operator()(const psd_doc* a, const psd_doc* b) const { return KeyOf(a) < KeyOf(b); }
        bool operator()(const psd_doc* a, const Key& b) const { return KeyOf(a) < b; }
        bool operator()(const Key& a, const psd_doc* b) const { return a < KeyOf(b); }
    };
    std::set<const psd_doc*, ByName> mTaken;
    bool mDownloadNames = false;
};

// Step e: a partial file of an earlier receive that the accepted document
// resumes: the verdict bit (kVerdictResumeData or kVerdictResumeRsrc, 0 for
// none) and the offset. Only a partial file of the engine's own
// (LookAtArrival's OwnPartial) is one; its mark's date stands for its
// modification date. It is taken up only when it was begun from this very
// file: the same dates, and, as its mark records them, the same sender
// (`sender`, FT::SenderOfPartials), file id and announced lengths. One of other
// dates, or begun from another sender's file or another file, or whose mark
// (of the 32-byte layout) does not tell what it was begun from, is logged
// (text 118 with its reason, severity 2) and not taken up: it is stale, and
// the file's open deletes it. One longer than the file is no part of it.
// Its sizes and dates come from one look, with the identity of the file
// they are of, and are taken only when that is the file its mark names:
// another file at the name at that moment (a link put there and taken away
// again) gives no resume, and the file comes whole. The partial file and
// its mark are looked at beneath the receive folder held, in the file's
// folder as JudgeNames judged it (`looks`).
struct ResumeFound {
    uint32_t bit = 0;
    uint64_t offset = 0;
};
ResumeFound FindResume(psd_doc& doc, const PartialSender& sender, const VerdictLog& log, FolderLooks& looks);

// At the file's open: what the receive does at its arrival name, from what
// stands there now (LookAtArrival, looked at again through the folder held)
// and whether the sender resumes the file (at the offset FindResume offered
// for a partial file of the engine's own begun from this very file):
//   Free                          Make: a new file;
//   OwnPartial                    TakeUp when resumed; otherwise
//                                 DeleteAndMake: a partial file of the
//                                 engine's own that this receive does not
//                                 take up (stale, or the sender begins the
//                                 file again) is no part of anything, and a
//                                 new file takes its place;
//   OwnFileNoTransferCanTakeUp    SetAsideAndMake: moved aside unchanged
//                                 (ForkAccess::SetArrivalAsideAsync), and a
//                                 new file made;
//   Taken                         Refuse: left alone, and the file refused.
// A resume of anything but a partial file of the engine's own is the
// sender's fault: BadResume (nothing at the name is touched).
enum class ArrivalStep { Make, TakeUp, DeleteAndMake, SetAsideAndMake, Refuse, BadResume };
ArrivalStep StepAtArrival(ArrivalPlace place, bool resumed);

// The texts of a file refused, or not kept, for its arrival name (the name
// its data arrives under, ArrivalName): something no transfer wrote (a link,
// a folder, a pipe) stands there; another receive of the process writes
// there now; the name no longer led to the file received when it was to take
// its own; the name (or the file's own name) leads to the file another
// receive writes under a name the folder takes as the same
// (LiveArrival::Meets); the file's own name led to such a file when it was
// to take it (module-9 texts, with the file's name and the arrival name, or
// the file's own name twice).
inline constexpr int16_t kArrivalInTheWayText = 134;
inline constexpr int16_t kArrivalLiveText = 135;
inline constexpr int16_t kArrivalLostText = 136;
inline constexpr int16_t kArrivalMetText = 160;
inline constexpr int16_t kNameMetText = 161;
std::string ArrivalRefusal(int16_t text, std::u16string_view name, std::u16string_view arrivalName);
// The refusal of a file whose arrival name something takes (LookAtArrival's
// Taken, for `why`): what stands there, and what the user can do.
std::string ArrivalTakenRefusal(ArrivalWhy why, std::u16string_view name, std::u16string_view arrivalName);
// What a receive tells of a file of the user's own at a file's arrival name
// that no transfer can take up (LookAtArrival's OwnFileNoTransferCanTakeUp, for `why`): moved
// aside to `aside` (a notice: the whole file is received), or, with `aside`
// empty, not moved (a refusal that says what the user can do).
std::string ArrivalAsideText(ArrivalWhy why, std::u16string_view name, std::u16string_view arrivalName,
                             std::u16string_view aside);
// The refusal of a receive folder whose way goes through `link`, a link
// that someone besides the user and root may have put there: another user's
// (`owner`, a user id; module-9 text 240, with the folder, the link and the
// owner's name), or, with `othersMayChange` (what lets others change the
// folder the link stands in or a folder above it, naming that folder), the
// user's own or root's in or below such a folder (text 250, with the folder,
// the link and that reason).
inline constexpr int16_t kForeignLinkText = 240;
inline constexpr int16_t kSharedFolderLinkText = 250;
std::string ForeignLinkText(std::u16string_view folder, std::u16string_view link, uint32_t owner,
                            std::u16string_view othersMayChange = {});
// The refusal of every file of a receive whose folder `folder` (its path
// as it was given, measured and shown so) could not be held as the receive
// began, for `error` (fs_HoldReceiveStart's, or the code of a path too
// long: ReceiveFolderTooLong), other than a link on its way that is not
// followed, which ForeignLinkText tells as it is met: a path longer than the
// system takes (module-9 text 242, with its length in bytes and the most it
// may have), a name on its way longer than a file system takes (238, with
// the name, its length in bytes and the most a name may have; 239 for one
// met through a link), something on its way that is no folder (243), or the
// error's own text (244).
std::string HeldFolderRefusal(std::u16string_view folder, uint32_t error);
// True when `folder` (the receive folder's path as it was given) is longer
// than a path the system takes: it is not held, and the receive is refused
// with kFolderTooLongError.
bool ReceiveFolderTooLong(std::u16string_view folder);
inline constexpr uint32_t kFolderTooLongError = SET_MODULE_ERROR(kMODULE_FILESYS, bdNamErr);  // as ENAMETOOLONG
// The refusal of a file `name` whose folder cannot be made beneath the
// receive folder held (`start`) because something that is no folder stands
// at one of its names (`below`, the names of the file's folder below the
// receive folder; fs_HoldBelowStart's kFSErr_NotAFile): module-9 text 245,
// with the name, what stands there (a file, a pipe, a socket or a device:
// texts 246 to 249) and where, the folder's path below the receive folder in
// the local form up to that name ("shelf/sub"; the receive folder's own path
// `folder` where one of its own missing names is taken).
std::string FolderTakenRefusal(const plat::HeldStart& start, std::span<const std::u16string> below,
                               std::u16string_view name, std::u16string_view folder);
// The refusal of a file whose folder (`relPath`, below the receive folder,
// in the local form: "shelf/sub") a link stands on the way to, which a
// receive does not follow (module-9 text 241, with the file's name and
// `relPath`).
inline constexpr int16_t kFolderLinkText = 241;
// What a receive tells of a partial file of the engine's own, cut, that it
// did not keep because no mark could be written beside it (UnmarkedWhy's
// `why`), so that no later receive could take it up, or because its arrival
// name no longer led to it when it was to be marked: it went (Deleted), and
// the next download brings the whole file; it could not be deleted and stays
// under its arrival name `arrivalName` (NotDeleted), which the next download
// sets aside only where it can tell it is a transfer's (and is refused
// otherwise); or that name no longer led to it (NameLost: `why` is not
// told), and what stands there is left alone.
enum class UnkeptPartial { Deleted, NotDeleted, NameLost };
std::string UnkeptPartialText(ArrivalWhy why, UnkeptPartial what, std::u16string_view name,
                              std::u16string_view arrivalName);

// ---- the decision

// Step 8: the list is accepted when the free space is known and at least the
// bytes still expected (exactly enough is enough).
bool SpaceSuffices(const ReceiveDecision& record, uint64_t expected);

// `value` less `part`, 0 at the least.
inline uint64_t BytesLess(uint64_t value, uint64_t part)
{
    return value > part ? value - part : 0;
}
