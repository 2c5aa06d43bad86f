#include <zlib.h>

#include <algorithm>
#include <unordered_set>

#include "contacts/contact_store.h"
#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "filesystem/fs_streams.h"
#include "filesystem/fs_volumes.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"
#include "runtime/text_encodings.h"
#include "runtime/time_dates.h"
#include "session/open_comm.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_names.h"
#include "transfer/transfer_threads.h"
#include "transfer/transfer_unit.h"

// ---- divisions: the sender's file list; the decision; the per-file packets.

namespace {

constexpr uint32_t kNameTooLong = 0x30012;        // a name or folder name is too long
constexpr uint32_t kNameHasSeparator = 0x30013;   // the name holds the local separator
constexpr uint32_t kInvalidDocument = 0x9FFCE;    // 655310: the sender named no document of the list
// The most documents one file list may announce: more ends the receive.
constexpr size_t kReceiveListLimit = 1u << 20;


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

// CRC-32 of the Latin-1 form of the name, continued over the relative path:
// the index of names within one transfer.
uint32_t NameKey(const psd_doc& doc)
{
    std::string name, path;
    (void)UTF16ToLatin1(doc.name, name);
    (void)UTF16ToLatin1(doc.relPath, path);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(path.data()), static_cast<uInt>(path.size()));
    return static_cast<uint32_t>(crc);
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

uint64_t Less(uint64_t value, uint64_t part)
{
    return value > part ? value - part : 0;
}

}  // namespace

// ---- the sender's file list ------------------------------------------------------------

void FT::psd_RequestSendIn(ReceivedFrame frame, uint16_t senderUser)
{
    debugLog(kTransferDebugModule, 0, "psd_RequestSendIn\n");
    RequestSendHead head;
    std::vector<RequestSendEntry> entries;
    if (!ReadRequestSend(frame, CommonVersion(), head, entries)) {
        mConnection->LostPacket();
        return;
    }
    const auto sequence = static_cast<int16_t>(head.sequence);
    const auto user = static_cast<int16_t>(senderUser);
    if (mRecvState != 0 && (sequence != mRecvSeq || mAckSent)) {
        // Another list while one is judged or arriving: the receive ends (its
        // threads cannot take a second one).
        psd_AbortReceive(user, true, 0, 0, {}, 0);
        return;
    }
    if (mRecvState == 0) {
        if (mRecvDone || mRecvAborted) return;  // the receive half has ended
        mRecvState = 1;
        mRecvSeq = sequence;
        mRecvBytes = head.totalBytes;
        mRecvExpected = CommonVersion() < kTransferVersionFileCount ? head.listCount16 : head.listCount;
        mRecvFileCount = 0;
        mRecvByteCount = 0;
        mRecvPacketCount = 0;
        mRecvRatioSum = 0;
        mRecvAccepted = 0;
    }
    const bool macRoman = CommonVersion() < kTransferVersionUTF8Names;
    const bool downloads = !mConnection->Comm().mRequestList.empty();
    for (const RequestSendEntry& entry : entries) {
        if (mRecvList.size() >= kReceiveListLimit) {
            psd_AbortReceive(user, true, 0, 0, {}, 0);
            return;
        }
        DocRef doc = NewDocRef();
        if (!doc) {
            psd_AbortReceive(user, true, 0, kPSD_ERR_NO_MEMORY, {}, 0);
            return;
        }
        doc->name = DecodeWireText(entry.name, macRoman);
        if (!RefusedOutright(doc->name))
            (void)fs_SanitizeName(doc->name, kFSNameWindowsToo, kFSSanitizeEncodePrivate, 256);
        doc->localName = doc->name;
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
        doc->originatingContact = CutText(entry.originatingContact, kDocContactTextLimit);
        doc->forwardTo = CutText(entry.forwardTo, kDocContactTextLimit);
        doc->jobId = entry.jobId;
        doc->serviceText = CutText(entry.serviceText, kDocServiceTextLimit);
        if (entry.entryVersion >= 1) doc->finderInfo.flags = entry.finderFlags;
        if (entry.entryVersion >= 2) {
            doc->createDate = entry.createDate;
            doc->modDate = entry.modDate;
        }
        const uint32_t nameKey = NameKey(*doc);
        mRecvList.Add(std::move(doc), entry.fileId32, nameKey);

        const uint32_t now = GetLocalSeconds();
        if (now - mLastListProgress > 1) {
            mLastListProgress = now;
            if (downloads) ReportCount(prog_Receiving, 9, mRecvList.size(), mRecvExpected);
            CooperativeThread::YieldToAnyThread(1);
            if (mConnection->DisconnectError() != 0) {
                psd_AbortReceive(user, true, 0, 0, {}, 0);
                return;
            }
        }
    }
    if (head.last == 1) {
        if (downloads) ReportCount(prog_Receiving, 9, mRecvExpected, mRecvExpected);
        psd_AckSend30(senderUser);
    }
}

// ---- the decision --------------------------------------------------------------------

namespace {

// The checks of one document's relative path and name (psd_AckSend30 step c).
struct NameCheck {
    bool pathGood = true;
    bool nameGood = true;
    bool tooLong = false;  // the whole path is too long: the verdict is exactly 0x80
};

}  // namespace

void FT::psd_AckSend30(uint16_t user)
{
    debugLog(kTransferDebugModule, 0, "psd_AckSend30\n");
    mAckSent = 1;
    ReceiveDecision record;
    record.user = user;
    if (!mMayReceive) {
        debugLog(kTransferDebugModule, 2, "psd_AckSend30: Aborting because no access rights to receive files.\n");
        SendLastAckAndCompressorList(false, kDecisionNotReceiving, record);
        return;
    }
    if (!mRecvFolderExists) {
        record.value = -120;
        debugLog(kTransferDebugModule, 2, "psd_AckSend30: Aborting because of file error from psd_GetDropFolder.\n");
        mRecvError = 1;
        LogMessage(psd_FormatFileMessage(kMsgNoReceiveMailbox, SET_MODULE_ERROR(kMODULE_PSD, -120), 0, {}), 0, 1);
        SendLastAckAndCompressorList(false, kDecisionNoFolder, record);
        return;
    }
    uint32_t high = 0, low = 0;
    if (fs_GetDiskFreeSpace(psdRecvPath, high, low) != 0) {
        record.value = -1;
        record.freeSpace = 0;
    } else {
        record.freeSpace = (static_cast<uint64_t>(high) << 32) | low;
    }

    OpenComm& comm = mConnection->Comm();
    const bool downloads = !comm.mRequestList.empty();
    const bool downloadNames = DownloadNamesApply();
    const uint32_t validation = mLegacyNames ? 1 : 0;
    const char16_t separator = fs_NativeSeparatorString()[0];
    const FrameOptions options = Options(UserBit(static_cast<int16_t>(user)));
    AckSendHead head;
    head.sequence = static_cast<uint16_t>(mSendSeq);
    head.user = mConnection->LocalUser();
    head.fileCount = mSendCount;
    head.replace = mMayReplace;
    AckSendBuilder packets(CommonVersion(), mConnection->NegotiatedDataBlockSize());
    auto send = [&](bool last) {
        head.last = last ? 1 : 0;
        if (const uint32_t error = mConnection->SendPacket(packets.Finish(head, options), false); error != 0) {
            mConnection->DisconnectWithError(error);
            return false;
        }
        return true;
    };
    auto log = [&](int16_t index, const std::string& first, const std::string* second, uint32_t fileId) {
        char text[1024] = {};
        const int n = second ? FormatModuleString(text, kMODULE_PSD, index, first.c_str(), second->c_str())
                             : FormatModuleString(text, kMODULE_PSD, index, first.c_str());
        if (n >= 0) LogMessage(text, fileId, 1);
    };

    std::unordered_set<DocHandle> judged;
    uint32_t done = 0;
    uint32_t lastProgress = GetLocalSeconds();
    for (DocHandle doc : mRecvList) {
        uint32_t verdict = kVerdictAccepted;
        const auto fileId = static_cast<uint32_t>(doc->fileId);
        const uint32_t announcedKey = NameKey(*doc);
        // a. Requested downloads: only the files asked for.
        if (downloads) {
            auto& wanted = comm.mRequestList;
            auto it = std::find_if(wanted.begin(), wanted.end(),
                                   [&](const DownloadItem& item) { return static_cast<uint32_t>(item.fileId) == fileId; });
            if (it == wanted.end()) {
                verdict = (verdict & ~kVerdictAccepted) | kVerdictNotRequested;
                doc->notRequested = 1;
                if (mRecvExpected > 0) --mRecvExpected;
            } else {
                doc->relPath = it->path;
                wanted.erase(it);
            }
        }
        // b. Forwarding: this side forwards nothing.
        if ((verdict & kVerdictAccepted) && !doc->forwardTo.empty()) {
            uint32_t contact = 0;
            if (doc->originatingContact.empty() ||
                DB_Client_FindClientIDByName(doc->forwardTo.c_str(), &contact) == 0) {
                verdict = (verdict & ~kVerdictAccepted) | kVerdictNotForwarding;
                doc->notForwardingServer = 1;
            }
        }
        // c. The relative path and the name; both must stay inside the
        // receive folder.
        if (verdict & kVerdictAccepted) {
            doc->origName = doc->name;
            doc->origRelPath = doc->relPath;
            NameCheck check;
            std::u16string folder = psdRecvPath;  // the file's folder, the relative path included
            std::u16string path = doc->relPath;
            if (!path.empty()) {
                if (fs_ValidateColonPath(path, kFSNameWindowsToo, validation, true) == kNameTooLong) {
                    doc->folderNameTooLong = 1;
                    verdict |= kVerdictFolderNameTooLong;
                    check.pathGood = false;
                }
                if (check.pathGood && mNameMode == 1) {
                    std::string escaped;
                    fs_EscapeName(path, escaped);
                    AnsiToUTF16(escaped, path);
                }
                if (check.pathGood &&
                    fs_ValidateColonPath(path, kFSNameWindowsToo, mLegacyNames ? 1 : 16, false) != 0) {
                    if (mLegacyNames && fs_SanitizeColonPath(path, kFSNameWindowsToo, 1) == 0) {
                        verdict |= kVerdictPathModified;
                        doc->pathModified = 1;
                    } else {
                        check.pathGood = false;
                    }
                }
                std::u16string joined;
                if (check.pathGood && fs_JoinBelowFolder(psdRecvPath, path, u':', joined) != 0) check.pathGood = false;
                if (check.pathGood) {
                    // Kept in the local form, without the colon path's outer separators.
                    while (!path.empty() && path.front() == u':')
                        path.erase(0, 1);
                    while (!path.empty() && path.back() == u':')
                        path.pop_back();
                    fs_SwapChars(path, u':', separator);
                    doc->relPath = path;
                    folder = joined;
                    fs_AddTrailingSeparator(folder);
                }
            }
            std::u16string name = doc->name;
            if (check.pathGood) {
                if (fs_ValidateColonName(name, kFSNameWindowsToo, validation, 256) == kNameTooLong) {
                    doc->fileNameTooLong = 1;
                    verdict |= kVerdictFileNameTooLong;
                    check.nameGood = false;
                }
                if (check.nameGood && mNameMode == 1) {
                    std::string escaped;
                    fs_EscapeName(name, escaped);
                    AnsiToUTF16(escaped, name);
                }
                if (check.nameGood &&
                    fs_IsPathTooLong(folder, downloadNames ? name + kDownloadSuffix : name)) {
                    verdict = kVerdictPathTooLong;
                    doc->pathTooLong = 1;
                    check = NameCheck{false, false, true};
                    std::string shownFolder = UTF8Of(folder, 256);
                    log(75, UTF8Of(name, 256), &shownFolder, fileId);
                }
                if (check.nameGood) {
                    if (const uint32_t e = fs_ValidateName(name, kFSNameWindowsToo, validation, 0, separator); e != 0) {
                        check.nameGood = false;
                        if ((mLegacyNames || e == kNameHasSeparator) &&
                            fs_SanitizeName(name, kFSNameWindowsToo, mLegacyNames ? 1 : 16, 0) == 0) {
                            check.nameGood = true;
                            if (e != kNameHasSeparator) {
                                verdict |= kVerdictNameModified;
                                doc->nameModified = 1;
                            }
                        }
                    }
                }
                // Joined below the receive folder itself: the file's own
                // folders need not exist yet.
                std::u16string full;
                const std::u16string below = doc->relPath.empty() ? name : doc->relPath + separator + name;
                if (check.nameGood && fs_JoinEntryBelowFolder(psdRecvPath, below, separator, full) != 0)
                    check.nameGood = false;
                if (check.nameGood) {
                    doc->name = name;
                    doc->localName = name;
                    bool exists = false;
                    if (fs_IsLink(full)) {
                        // A link at the name is neither replaced nor written
                        // through: the name is taken.
                        LogMessage(psd_FormatFileMessage(kMsgDuplicateExists, 0, 0, UTF8Of(name)), fileId, 1);
                        verdict = (verdict & ~kVerdictAccepted) | kVerdictExists;
                    } else if (fs_FileExists(full, exists) == 0 && exists) {
                        debugLog(kTransferDebugModule, 2,
                                 "psd_AckSend30: Request to receive file that already exists.\n");
                        if (!downloads) {
                            record.willReplace = 1;
                            verdict |= kVerdictExists;
                            plat::FileInfo info;
                            std::string native;
                            if (plat::Utf16ToUtf8(full, native) && plat::GetFileInfo(native, info) == 0)
                                record.freeSpace += info.size;
                            doc->replacing = 1;
                        }
                    }
                }
            }
            if (!check.tooLong) {
                if (!check.nameGood && check.pathGood) {
                    log(doc->fileNameTooLong ? 84 : 63, UTF8Of(doc->origName), nullptr, fileId);
                    verdict = (verdict & ~kVerdictAccepted) | kVerdictNameModified;
                }
                if (!check.pathGood) {
                    std::string shownPath = UTF8Of(doc->origRelPath, 256);
                    log(doc->folderNameTooLong ? 83 : 61, UTF8Of(doc->origName), &shownPath, fileId);
                    verdict = (verdict & ~kVerdictAccepted) | kVerdictPathModified;
                }
            }
            doc->targetFolder = psdRecvPath;
        }
        // d. Two files of one list under one name: the later one is refused
        // (names compared as the file system compares them, case and all).
        // The names compared are the ones the files take here: a requested
        // download's folder, a path or name made safe can bring two files
        // the sender named apart to one name.
        if (verdict & kVerdictAccepted) {
            auto& names = mRecvList.Names();
            for (auto [it, end] = names.equal_range(announcedKey); it != end; ++it) {
                if (it->second == doc) {
                    names.erase(it);
                    break;
                }
            }
            names.emplace(NameKey(*doc), doc);
            auto [first, end] = names.equal_range(NameKey(*doc));
            for (auto it = first; it != end; ++it) {
                const psd_doc* other = it->second;
                if (other == doc || other->rejected || !judged.count(it->second)) continue;
                if (other->name == doc->name && other->relPath == doc->relPath &&
                    other->targetFolder == doc->targetFolder) {
                    std::u16string shown;
                    fs_ShortenPath(shown, doc->relPath.empty() ? doc->name : doc->relPath + separator + doc->name, 256);
                    log(73, UTF8Of(shown), nullptr, fileId);
                    verdict = (verdict & ~0x33u) | kVerdictSameNameInTransfer;
                    doc->sameNameInTransfer = 1;
                    break;
                }
            }
        }
        if (!(verdict & kVerdictAccepted)) doc->rejected = 1;
        judged.insert(doc);

        // e. A partial file of an earlier receive resumes; a refused file's
        // bytes are not expected.
        AckSendEntry entry{fileId, verdict, 0};
        if (verdict & kVerdictAccepted) {
            if (downloadNames) {
                std::u16string partial;
                uint64_t total = 0, dataSize = 0, rsrcSize = 0;
                uint32_t creator = 0, type = 0, created = 0, modified = 0;
                plat::FileInfo info;
                std::string native;
                const std::u16string below = doc->relPath.empty() ? doc->name : doc->relPath + separator + doc->name;
                if (fs_JoinBelowFolder(doc->targetFolder, below + kDownloadSuffix, separator, partial) == 0 &&
                    plat::Utf16ToUtf8(partial, native) && plat::GetFileInfo(native, info, false) == 0 &&
                    !info.isLink && !info.isFolder &&
                    fs_GetFileInformation(partial, total, creator, type, &created, &modified,
                                          tPrf_RuntimeConfigOptions::Instance().GetUseLocalFileTimes(), &dataSize,
                                          &rsrcSize) == 0) {
                    // The date the partial file was begun for, where it
                    // kept one: its own moves with every write.
                    (void)ReadPartialSource(partial, modified);
                    int16_t reason = 0;
                    if (created != doc->createDate && created != modified)
                        reason = 121;
                    else if (modified != doc->modDate)
                        reason = 120;
                    if (reason != 0) {
                        char because[256] = {}, text[1024] = {};
                        GetModuleString(kMODULE_PSD, reason, because);
                        if (FormatModuleString(text, kMODULE_PSD, 118, UTF8Of(doc->name).c_str(), because) >= 0)
                            LogMessage(text, fileId, 2);
                    } else if (dataSize <= doc->announcedData && rsrcSize <= doc->announcedRsrc) {
                        // A partial file longer than the file announced is no
                        // part of it: the whole file comes again.
                        if (dataSize == doc->announcedData && rsrcSize > 0) {
                            entry.verdict |= kVerdictResumeRsrc;
                            entry.resumeOffset = dataSize + rsrcSize;
                            doc->resumeRsrc = 1;
                        } else if (dataSize > 0 && dataSize < doc->announcedData) {
                            entry.verdict |= kVerdictResumeData;
                            entry.resumeOffset = dataSize;
                            doc->resumeData = 1;
                        }
                        doc->resumeOffset = entry.resumeOffset;
                        mRecvBytes = Less(mRecvBytes, entry.resumeOffset);
                    }
                }
            }
        } else {
            mRecvBytes = Less(mRecvBytes, doc->announcedData + doc->announcedRsrc);
        }

        // f. Entries fill packets of the block size.
        if (!packets.Fits(entry) && !send(false)) return;
        packets.Append(entry);

        // g. Long lists keep the connection served.
        ++done;
        const uint32_t now = GetLocalSeconds();
        if (now - lastProgress > 1) {
            lastProgress = now;
            ReportCount(prog_Receiving, 12, done, mRecvList.size());
            CooperativeThread::YieldToAnyThread(1);
            if (mRecvAborted || mConnection->DisconnectError() != 0) return;
            if (mConnection->PollingIdle() != 0) return;
        }
    }
    if (!send(true)) return;
    ReportCount(prog_Receiving, 12, mRecvList.size(), mRecvList.size());

    if (record.value != -1 && record.freeSpace >= mRecvBytes) {
        SendLastAckAndCompressorList(true, kDecisionAccepted, record);
        psd_ReceiveRemoveRejected();
        mRecvAccepted = 1;
    } else {
        debugLog(kTransferDebugModule, 2, "psd_AckSend30: Aborting because insufficient space to receive.\n");
        mRecvError = 1;
        char size[64] = {}, text[1024] = {};
        FormatByteSize64(Less(mRecvBytes, record.freeSpace), size, 4);
        if (FormatModuleString(text, kMODULE_PSD, 24, size) >= 0) LogMessage(text, 0, 1);
        SendLastAckAndCompressorList(false, kDecisionNoSpace, record);
    }
    if (downloads && !comm.mRequestList.empty()) {
        debugLog(kTransferDebugModule, 2,
                 "psd_AckSend30: Not all files requested for download were presented by server -- reporting error "
                 "that not all files could be downloaded\n");
        LogErrorById(kPSD_ERR_DOWNLOADS_MISSING, 0, 1);
    }
}

void FT::ListSupportedCompressionMethods(std::vector<uint16_t>& out)
{
    debugLog(kTransferDebugModule, 2, "Indicating support of ZLib to 4.0+ sender.");
    out.assign(1, kCompressorZlib);
}

void FT::SendLastAckAndCompressorList(bool accept, uint16_t code, const ReceiveDecision& record)
{
    AckSendHead head;
    head.sequence = static_cast<uint16_t>(mSendSeq);
    head.user = mConnection->LocalUser();
    head.fileCount = mSendCount;
    head.replace = mMayReplace;
    AckSendDecision decision;
    decision.accept = accept ? 1 : 0;
    decision.replace = mMayReplace;
    decision.willReplace = record.willReplace;
    decision.code = code;
    decision.value = static_cast<uint16_t>(record.value);
    decision.sequence = static_cast<uint16_t>(mRecvSeq);
    if (code == kDecisionNoSpace) decision.shortfall = Less(mRecvBytes, record.freeSpace);
    decision.compressionField = kCompressorListFollows;
    ListSupportedCompressionMethods(decision.compressors);
    debugLog(kTransferDebugModule, 2, "Sending SENDACK packet with list of supported compressors.");
    Packet packet = BuildAckSendDecision(head, decision, CommonVersion(),
                                         Options(UserBit(static_cast<int16_t>(record.user))));
    if (const uint32_t error = mConnection->SendPacket(std::move(packet), true); error != 0)
        mConnection->DisconnectWithError(error);
    if (!accept) {
        psd_ClearRecvControl();
        psd_SendFinalACK(true);
    }
}

void FT::psd_ReceiveRemoveRejected()
{
    mRecvList.RemoveIf([](const psd_doc& doc) { return doc.rejected != 0; });
}

// ---- the per-file packets ------------------------------------------------------------

bool FT::GaveUpForPacketAfterFinal()
{
    if (!mSendFinalSeen) return false;
    // The end it announced is queued behind the files: what comes after it
    // would name documents that the end lets go.
    debugLog(kTransferDebugModule, 2, "PSD ERROR: a per-file packet came after SendFinal\n");
    psd_AbortReceiveWithError(nullptr, kMsgNotReceiving, kInvalidDocument, true);
    return true;
}

DocRef FT::FindRecvDoc(const NewFilePayload& file, uint16_t formatVersion) const
{
    if (formatVersion < kTransferVersionFileCount) {
        const uint32_t index = file.fileIndex;
        return index >= 1 ? mRecvList.At(index - 1) : DocRef();
    }
    return mRecvList.ById(file.fileId);
}

void FT::psd_NewFileInAsync(ReceivedFrame frame, uint16_t senderUser, uint16_t formatVersion)
{
    debugLog(kTransferDebugModule, 0, "FT::psd_NewFileInAsync\n");
    if (senderUser == 0 || mRecvState == 0 || !mRecvAccepted || !mCompressionInThread) return;
    NewFilePayload file;
    if (!ReadNewFile(frame, file)) {
        mConnection->LostPacket();
        return;
    }
    if (GaveUpForPacketAfterFinal()) return;
    if (mRecvState == 1) {
        mCurrentSender = static_cast<int16_t>(senderUser);
        psd_IdleProgress(prog_Receiving, 0, nullptr, nullptr);
        psd_IdleProgress(prog_Receiving, 10, nullptr, nullptr);
        mRecvState = 2;
        mRecvFileCount = 0;
        mRecvByteCount = 0;
        mRecvPacketCount = 0;
        mRecvRatioSum = 0;
    }
    const DocRef doc = FindRecvDoc(file, formatVersion);
    if (!doc) {
        debugLog_Printf(kTransferDebugModule, 2, "PSD ERROR: Invalid doc. index from sender, newFilePacket->p_CurFile = %lu",
                        static_cast<unsigned long>(formatVersion < kTransferVersionSecondForm ? file.fileIndex
                                                                                              : file.fileNumber));
        psd_AbortReceiveWithError(nullptr, kMsgNotReceiving, kInvalidDocument, true);
        return;
    }
    // A file is announced once: a second NewFile for it would open it again
    // behind its own close (and acknowledge it twice).
    if (doc->newFileSeen) {
        debugLog_Printf(kTransferDebugModule, 2, "PSD ERROR: second NewFile for file %lu from sender",
                        static_cast<unsigned long>(file.fileNumber));
        psd_AbortReceiveWithError(doc.get(), kMsgNotReceiving, kInvalidDocument, true);
        return;
    }
    // Its kill names it by the number it is given here.
    mRecvList.Announced(doc, file.fileNumber);
    // What arrived for the file before belongs to it: it goes first.
    mCompressionInThread->check_for_leftover_data();
    if (mRecvState == 0) return;
    mCompressionInThread->set_arriving_doc(doc);
    IoRequestPtr open = new_io_request_copy(OPEN_FOR_RECEIVING, doc, frame, 0);
    if (!open) {
        psd_AbortReceiveWithError(doc.get(), kMsgNotReceiving, SET_MODULE_ERROR(kMODULE_PSD, memFullErr), true);
        return;
    }
    mCompressionInThread->queue_request(std::move(open));
}

void FT::psd_ReceiveABlockAsync(ReceivedFrame frame, uint16_t senderUser, uint16_t formatVersion)
{
    (void)formatVersion;
    if (senderUser == 0 || mRecvState != 2 || !mCompressionInThread) return;
    if (GaveUpForPacketAfterFinal()) return;
    mCompressionInThread->receive_a_block(frame);
}

namespace {

// Queues a copy of a per-file packet to the compression-in thread, which
// keeps its place among the file's data.
void QueueCopy(FT& unit, uint32_t type, ReceivedFrame frame)
{
    if (!unit.mCompressionInThread) return;
    IoRequestPtr request = new_io_request_copy(type, unit.mCompressionInThread->arriving_doc(), frame, 0);
    if (!request) {
        unit.psd_AbortReceiveWithError(unit.mCompressionInThread->arriving_doc().get(), kMsgNotReceiving,
                                       SET_MODULE_ERROR(kMODULE_PSD, memFullErr), true);
        return;
    }
    unit.mCompressionInThread->queue_request(std::move(request));
}

}  // namespace

void FT::psd_OpenResForkInAsync(ReceivedFrame frame, uint16_t senderUser)
{
    if (senderUser == 0 || mRecvState != 2 || !mCompressionInThread) return;
    uint32_t number = 0;
    if (!ReadFileNumberPacket(frame, number)) {
        mConnection->LostPacket();
        return;
    }
    if (GaveUpForPacketAfterFinal()) return;
    mCompressionInThread->check_for_leftover_data();
    if (mRecvState == 0) return;
    QueueCopy(*this, OPENRF_FOR_RECEIVING, frame);
}

void FT::psd_OutputConfigInAsync(ReceivedFrame frame, uint16_t senderUser)
{
    if (senderUser == 0 || mRecvState != 2) return;
    std::span<const uint8_t> bytes;
    if (!ReadOutputConfig(frame, CommonVersion(), bytes)) {
        mConnection->LostPacket();
        return;
    }
    if (GaveUpForPacketAfterFinal()) return;
    QueueCopy(*this, RECEIVE_CONFIG, frame);
}

void FT::psd_JobTicketInAsync(ReceivedFrame frame, uint16_t senderUser)
{
    if (senderUser == 0 || mRecvState != 2) return;
    TextPiece piece;
    if (!ReadTextPiece(frame, CommonVersion(), piece)) {
        mConnection->LostPacket();
        return;
    }
    if (GaveUpForPacketAfterFinal()) return;
    QueueCopy(*this, RECEIVE_JOBTICKET, frame);
}

void FT::psd_MetaDataInAsync(ReceivedFrame frame, uint16_t senderUser)
{
    if (senderUser == 0 || mRecvState != 2) return;
    TextPiece piece;
    if (!ReadTextPiece(frame, CommonVersion(), piece)) {
        mConnection->LostPacket();
        return;
    }
    if (GaveUpForPacketAfterFinal()) return;
    QueueCopy(*this, RECEIVE_METADATA, frame);
}

void FT::psd_KillFileInAsync(ReceivedFrame frame, uint16_t senderUser)
{
    debugLog(kTransferDebugModule, 0, "FT::psd_KillFileInAsync\n");
    if (senderUser == 0 || mRecvState == 0) return;
    uint32_t number = 0;
    if (!ReadFileNumberPacket(frame, number)) {
        mConnection->LostPacket();
        return;
    }
    if (GaveUpForPacketAfterFinal()) return;
    // The file the sender numbered so in its NewFile. A number no NewFile
    // gave names a file of which nothing has come (the sender gave it up
    // before it began): there is nothing to drop. (The number is the
    // sender's count of the files it began, not a place in this list.)
    const DocRef doc = mRecvList.ByNumber(number);
    if (!doc) {
        debugLog_Printf(kTransferDebugModule, 2, "psd_KillFileInAsync: no file numbered %lu has come",
                        static_cast<unsigned long>(number));
        return;
    }
    // The file-in thread owns the file: it drops what still comes for it and
    // deletes it when the file's close passes (never under its feet here).
    doc->killed = 1;
    if (mCompressionInThread && mCompressionInThread->arriving_doc() == doc)
        mCompressionInThread->drop_arrival();
}
