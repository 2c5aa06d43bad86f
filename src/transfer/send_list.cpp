// The send list: the contact's waiting file records turned into documents
// when a connection starts its transfer.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>

#include "contacts/client_block.h"
#include "contacts/contact_store.h"
#include "filesystem/fs_files.h"
#include "filesystem/fs_paths.h"
#include "records/file_records.h"
#include "runtime/cooperative_thread.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/resource_strings.h"
#include "runtime/runtime_options.h"
#include "runtime/text_encodings.h"
#include "runtime/time_dates.h"
#include "session/cpi_glue.h"
#include "session/csm.h"
#include "transfer/transfer_debug.h"
#include "transfer/transfer_names.h"
#include "transfer/transfer_unit.h"

// ---- divisions: the start of sending; building the list; one file; shortcuts
// and catalog information; files sent elsewhere; the order.

namespace {

// Files a peer at version 51 or below takes in one list.
constexpr uint32_t kLegacyListLimit = 32767;
// The folder text that names a forward-to contact ("Forward To ").
constexpr int16_t kForwardFolderModule = 19;
constexpr int16_t kForwardFolderText = 10;

// Documents keep relative paths with colons between folders: "Docs\Work" becomes "Docs:Work" where
// the native separator is a backslash. PathNameKey joins with the same colon and psd_InsertFile
// splits folders on it, so both need a path that went through here. A native separator that is not
// exactly one character long leaves the path as it came.
std::u16string WithColons(std::u16string path)
{
    const std::u16string& separator = fs_NativeSeparatorString();
    if (separator.size() == 1) std::replace(path.begin(), path.end(), separator[0], u':');
    return path;
}

// The lower-cased "relative path:name" of a document (the path and the
// separator left out when the path is empty).
std::u16string PathNameKey(const psd_doc& doc)
{
    // A document with path "Docs" and name "B.txt" gives "docs:b.txt". The colon takes part in the
    // comparison, so a top-level "docs.txt" sorts before it, '.' being a lower code than ':'.
    std::u16string key = doc.relPath.empty() ? doc.name : doc.relPath + u":" + doc.name;
    // Characters from 0x80 up stay as they are. Without that test the cast to unsigned char would
    // cut U+0141 down to 0x41, and tolower would turn it into a plain 'a'.
    for (char16_t& c : key)
        if (c < 0x80) c = static_cast<char16_t>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// Links the documents into a list in the given order.
void Relink(const std::vector<DocHandle>& list, DocHandle& head, DocHandle& tail)
{
    // An empty list leaves both ends null, which is how the callers' mSendHead comes to say that
    // nothing is left to send.
    head = nullptr;
    tail = nullptr;
    for (DocHandle d : list) {
        // The old link has to go: the last document of the new order may still point to one that
        // now stands before it, and walking the list would then never end.
        d->next = nullptr;
        if (tail)
            tail->next = d;
        else
            head = d;
        // During the loop the tail is the document linked last, so the next pass hangs its
        // document on it; after the loop it is the true end.
        tail = d;
    }
}

}  // namespace

// ---- the start of sending ---------------------------------------------------------

uint32_t FT::psd_start_xfer(uint32_t who)
{
    // Goes from a cheap count to a checked list in a fixed order: count, retrieve the contact,
    // build the list, drop what another connection already carries, then look at the files on
    // disk. A failure is not passed to the caller, who gets 0; it shows in the log, in mSendError
    // where that is set, and in mSendState.
    debugLog(kTransferDebugModule, 0, "psd_start_xfer\n");
    uint32_t count = 0;
    if (const int error = DB_Files_CountFilesToSendToClient(who, &count); error != 0) {
        debugLog(kTransferDebugModule, 2, "psd_start_xfer: error from DB_Files_CountFilesToSendToClient");
        mSendError = 1;
        LogErrorById(static_cast<uint32_t>(error), 0, 1);
        // A failed count is handled like an empty one from here on, whatever the call left in the
        // variable.
        count = 0;
    }
    uint32_t error = 0;
    if (count == 0) {
        debugLog(kTransferDebugModule, 2, "psd_start_xfer: no files to send for this client.");
        LogErrorById(kPSD_ERR_NO_FILES, 0, 3);
    } else if (mMaySend) {
        cpb contact;
        (void)DB_Client_EmptyCPB(&contact);
        contact.mClientID = who;
        error = DB_Client_Retrieve(&contact);
        if (error == 0) {
            // This is the number of waiting records, not the length of the list: psd_buildSendList
            // may still refuse some of them. If the second count fails, mFilesToSend keeps its
            // earlier value.
            if (DB_Files_CountFilesToSendToClient(who, &count) == 0) mConnection->Comm().mFilesToSend = count;
            bool tooMany = false;
            error = psd_buildSendList(contact, tooMany);
            // Dropping comes before psd_ResolveAndUpdateFiles, so no file is looked up on disk
            // here for a document that another connection is already sending.
            if (error == 0) DropFilesSentElsewhere();
        }
    } else {
        debugLog(kTransferDebugModule, 2, "psd_start_xfer: access privileges for sending to client turned off.");
        LogErrorById(kPSD_ERR_SEND_PRIVILEGE, 0,
                     tPrf_EngineRuntimeConfigOptions::Instance().GetWarnOnRefusedSend() ? 2 : 3);
    }
    // Also passed with error 0 when no list was built, so the head is tested before there is a
    // file to look at.
    if (error == 0 && mSendHead) error = psd_ResolveAndUpdateFiles();
    if (error != 0) {
        debugLog(kTransferDebugModule, 2, "psd_start_xfer: Error from psd_ResolveAndUpdateFiles");
        // One failure gives up the whole list. Files that fail singly do not come here: they are
        // logged and left out of the list further down.
        psd_ClearDocList();
    }
    // Every packet of this transfer goes to the peer; a side with nothing to
    // send still addresses its SendFinal and acknowledgements to it.
    mSendUsers = UserBit(static_cast<int16_t>(mConnection->RemoteUser()));
    mAckedUsers = 0;
    mCompression = -2;
    // The list can be empty even after a successful build, when every file was refused, dropped or
    // removed, so the head decides here and not the count.
    if (mSendHead) {
        debugLog(kTransferDebugModule, 2, "psd_start_xfer: Successful file locks obtained, initiate transfer");
        mSendState = 1;
        ++mSendSeq;
    } else {
        mSendState = 4;
    }
    return 0;
}

// ---- building the list ------------------------------------------------------------

uint32_t FT::psd_buildSendList(const cpb& contact, bool& tooMany)
{
    uint32_t result = 0;
    // Declared outside the try because the closing progress report needs its size after a failure
    // too.
    DB_FileIDList ids;
    try {
        DB_FileFilters filters{};
        filters.client_id = contact.mClientID;
        // Start and stop are the same status, so the range matches that one status alone.
        filters.file_status_start = kFileStatusToSend;
        filters.file_status_stop = kFileStatusToSend;
        filters.max_output_priority = mConnection->Comm().mSendFlags;
        if (const int e = DB_Files_FindFilesMatching(ids, kFC_Key_PrioritySize, kDB_ASCENDING, 0, 0, filters); e != 0)
            ThrowVDException("DB_Files_FindFilesMatching( filesToSendIDList, kFC_Key_PrioritySize, kDB_ASCENDING, 0, "
                             "0, filters )",
                             "FT::psd_buildSendList", static_cast<uint32_t>(e));
        if (!ids.empty()) {
            uint64_t batch = 0;
            // A batch size of 0 has to count as an error: the loop below would take 0 ids each
            // time and never move on.
            if (const int e = DB_Files_GetMaxFileRecordsToRead(&batch); e != 0 || batch == 0)
                ThrowVDException("DB_Files_GetMaxFileRecordsToRead( maxFilesPerLoopIteration )",
                                 "FT::psd_buildSendList", e != 0 ? static_cast<uint32_t>(e) : kPSD_ERR_INTERNAL);
            // Set by psd_AddForwardedFilesToSendList when an automatic call meets another
            // priority; it ends the batches without making the result an error.
            bool stop = false;
            for (size_t at = 0; at < ids.size() && !stop;) {
                // With 2500 ids and a batch of 1000 the passes take 1000, 1000 and 500, so the
                // records in memory stay bounded while the ids are held as a whole.
                const size_t n = std::min<size_t>(batch, ids.size() - at);
                const DB_FileIDList part(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                         ids.begin() + static_cast<std::ptrdiff_t>(at + n));
                at += n;
                DB_FPBList records;
                // The key and direction are the same as in the search for the ids, so the batches
                // put one after another keep the order of the whole search.
                if (const int e = DB_Files_Retrieve_Multiple(part, records, "kDB_FilesSelectAllKey",
                                                             kFC_Key_PrioritySize, kDB_ASCENDING);
                    e != 0)
                    throw static_cast<uint32_t>(e);
                if (const uint32_t e = psd_AddForwardedFilesToSendList(contact, tooMany, records, stop, ids.size());
                    e != 0)
                    throw e;
            }
        }
    } catch (...) {
        // Codes thrown as plain numbers and exceptions from the calls above both end here as a
        // return code. Documents already inserted stay in the list; psd_start_xfer clears it when
        // it sees the error.
        result = CodeOfCurrentException(0x10025);
    }
    // Sorting waits until the last batch is in, since the order runs across batches. A preference
    // other than 1 or 2 keeps the order of the search.
    if (result == 0) SortSendList(tPrf_RuntimeConfigOptions::Instance().GetSendOrderPreference());
    ReportCount(prog_Sending, prog_BuildingFileList, ids.size(), ids.size());
    return result;
}

// Turns one batch of records into documents. A record that cannot be sent is logged and passed
// over, so it costs the others nothing; a non-zero result means that the work itself was broken
// off, by a cancel or an exception. The caller hands in the same tooMany and stop for every batch,
// which carries both from one batch to the next.
uint32_t FT::psd_AddForwardedFilesToSendList(const cpb& contact, bool& tooMany, const std::vector<fpb>& records,
                                             bool& stop, size_t total)
{
    try {
        uint32_t lastReport = GetLocalSeconds();
        size_t handled = 0;
        for (const fpb& record : records) {
            ++handled;
            // An automatic call sends one priority at a time.
            if (mConnection->Comm().mAutomatic && record.output_priority != records.front().output_priority) {
                // The records come ordered by priority, so the first different one marks the end
                // of the group. Returning 0 keeps what was inserted so far.
                stop = true;
                return 0;
            }
            std::u16string fullPath;
            // kDB_FileInMailFolder is an accepted answer here, not a failure: such a record goes
            // on to psd_InsertFile like the rest.
            if (const int e = DB_Files_GetFullPathW(&record, fullPath); e != 0 && e != kDB_FileInMailFolder) {
                debugLog(kTransferDebugModule, 2, "psd_AddForwardedFilesToSendList: error in DB_Files_GetFullPath");
                mSendError = 1;
                LogMessage(psd_FormatFileMessage(kMsgNotSending, static_cast<uint32_t>(e), record.file_id, {}),
                           record.file_id, 1);
            } else {
                std::u16string relPath;
                if (record.in_mail_folder)
                    DB_Files_GetPathW(&record, relPath);
                else
                    DB_Files_GetRelativePathW(&record, relPath);
                std::u16string name;
                DB_Files_GetNameW(&record, name);
                if (const uint32_t e = psd_InsertFile(contact, record, name, fullPath, relPath); e != 0) {
                    debugLog(kTransferDebugModule, 2,
                             "psd_AddForwardedFilesToSendList: psd_InsertFile failed, file not added.");
                    // Once the limit is reached, the remaining records are refused one by one as
                    // well. The flag lets the first refusal into the log and keeps the others out,
                    // also in later batches.
                    if (e == kPSD_ERR_TOO_MANY_FILES) {
                        if (!tooMany)
                            LogMessage(psd_FormatFileMessage(kMsgNotSending, e, record.file_id, {}), record.file_id, 1);
                        tooMany = true;
                    } else if (e != kPSD_ERR_BAD_NAME) {
                        // A bad name is left out here because psd_InsertFile has already logged
                        // it, with the name in the text; it does not set mSendError either.
                        mSendError = 1;
                        LogMessage(psd_FormatFileMessage(kMsgNotSending, e, record.file_id, {}), record.file_id, 1);
                    }
                }
            }
            // The clock counts whole seconds, so a report made at second 100 is followed by the
            // next at 102 at the earliest.
            if (GetLocalSeconds() - lastReport > 1) {
                lastReport = GetLocalSeconds();
                ReportCount(prog_Sending, prog_BuildingFileList, handled, total);
                CooperativeThread::YieldToAnyThread(1);
                // Tested right after the yield, since another thread may have cancelled or the
                // connection may have ended in that time. The throw leaves through the catch
                // below, so the caller sees a non-zero code and stops reading batches.
                if (mSendAborted || mConnection->DisconnectError() != 0) throw kCM_ERR_USER_CANCELLED;
                (void)mConnection->PollingIdle();
            }
        }
    } catch (...) {
        return CodeOfCurrentException(0x10025);
    }
    return 0;
}

// ---- one file ------------------------------------------------------------------------

uint32_t FT::psd_InsertFile(const cpb& contact, const fpb& record, const std::u16string& name,
                            const std::u16string& path, const std::u16string& relPath)
{
    (void)contact;
    const int16_t version = mConnection->CommonVersion();
    // With 32766 documents listed one more still goes in and makes 32767; the next is refused.
    // Peers above version 51 have no such limit here.
    if (version <= 51 && mSendCount >= kLegacyListLimit) {
        debugLog(kTransferDebugModule, 2, "psd_InsertFile: Too many files");
        return kPSD_ERR_TOO_MANY_FILES;
    }
    // Built as a local and handed to psd_InsertRecord only at the end, so an early return leaves
    // the list and mSendCount untouched.
    psd_doc doc;
    doc.localPath = path;
    doc.name = name;
    doc.localName = name;
    doc.fileId = record.file_id;
    doc.jobId = record.job_id;
    doc.outputPriority = record.output_priority;
    doc.isQueued = 1;
    doc.finderInfo.type = record.file_type;
    doc.finderInfo.creator = record.file_creator;
    doc.createDate = record.date_created;
    doc.modDate = record.date_modified;
    doc.recordSize = record.file_size;
    doc.picked = record.picked_file;

    // The name and the path must travel in the form the peer reads.
    bool good = true;
    std::string macRoman;
    if (mNameMode == 1) {
        std::u16string unescaped;
        std::string latin1;
        (void)UTF16ToLatin1(name, latin1);
        // In this mode the name holds escapes, so it is the unescaped text that is tested. A peer
        // below version 53 also needs it to fit MacRoman. The converted text is not used further;
        // only whether the conversion worked counts.
        good = fs_UnescapeName(latin1, unescaped) && (version >= 53 || UTF16ToMacRoman(unescaped, macRoman, 0));
        std::string pathLatin1;
        (void)UTF16ToLatin1(WithColons(relPath), pathLatin1);
        good = good && fs_UnescapeName(pathLatin1, unescaped) &&
               (version >= 53 || UTF16ToMacRoman(unescaped, macRoman, 0));
        // The document keeps the path in its escaped form, with colons; the unescaped text served
        // the test alone.
        doc.relPath = WithColons(relPath);
    } else {
        doc.relPath = WithColons(relPath);
        if (version >= 53 && !tPrf_RuntimeConfigOptions::Instance().GetAllowUnicodeFileNames())
            good = UTF16ToMacRoman(name, macRoman, 0) && UTF16ToMacRoman(doc.relPath, macRoman, 0);
    }
    if (!good) {
        LogMessage(psd_FormatFileMessage(kMsgNotSending, kPSD_ERR_BAD_NAME, record.file_id, UTF8Of(name)),
                   record.file_id, 1);
        return kPSD_ERR_BAD_NAME;
    }

    // With a trusted size the disk is not touched here, and a shortcut is left for
    // psd_ResolveAndUpdateFiles to follow. Otherwise it is followed now, so a broken one is
    // refused before it enters the list.
    if (mTrustRecordSize) {
        doc.dataLength = record.file_size;
    } else {
        bool isFolder = false;
        if (const uint32_t e = psd_ResolveIfAliasAndUpdateDoc(doc, isFolder); e != 0) {
            debugLog(kTransferDebugModule, 2, "psd_InsertFile: Error from psd_ResolveIfAliasAndUpdateDoc");
            return e;
        }
    }

    // The contact texts; a later rule overrides an earlier one.
    if (record.forward_to_contact_id == 0) {
        std::u16string marker;
        GetModuleWStdString(kForwardFolderModule, kForwardFolderText, marker);
        size_t start = 0;
        // Looks folder by folder for one that begins with the marker. If the marker is "Forward To
        // ", the path "Docs:Forward To Ann" is split into "Docs" (0 to 4) and "Forward To Ann"
        // (from 5), which gives "Ann". A folder equal to the bare marker names nobody and is
        // passed over; an empty marker would match every folder, so it skips the search.
        while (!marker.empty() && start <= doc.relPath.size()) {
            const size_t end = std::min(doc.relPath.find(u':', start), doc.relPath.size());
            const std::u16string folder = doc.relPath.substr(start, end - start);
            if (folder.size() > marker.size() && folder.compare(0, marker.size(), marker) == 0) {
                doc.forwardTo = UTF8Of(folder.substr(marker.size()));
                break;
            }
            // Steps over the colon. After the last folder end is the length of the path, so start
            // lies beyond it and the loop ends.
            start = end + 1;
        }
    }
    if (record.client_id != mWho || record.originating_contact[0] != '\0') doc.forwardTo = mPeerContactName;
    // Has the last word: a text set on the connection replaces both the peer's contact name and a
    // name taken from a folder.
    if (!mConnection->Comm().mRequestText3.empty()) doc.forwardTo = mConnection->Comm().mRequestText3;
    // strnlen bounds the read, so a field filled to its last byte without a NUL is still read
    // correctly.
    doc.originatingContact = std::string(record.originating_contact,
                                         strnlen(record.originating_contact, sizeof record.originating_contact));
    if (!mConnection->Comm().mRequestText5.empty()) doc.serviceText = mConnection->Comm().mRequestText5;
    // The texts are cut after the rules above have run, so the limits hold whichever source won.
    doc.forwardTo = CutText(doc.forwardTo, kDocContactTextLimit);
    doc.originatingContact = CutText(doc.originatingContact, kDocContactTextLimit);
    doc.serviceText = CutText(doc.serviceText, kDocServiceTextLimit);

    if (!psd_InsertRecord(doc)) return kPSD_ERR_NO_MEMORY;
    // Counted after the insert succeeded, because the limit test at the top relies on this number.
    ++mSendCount;
    if (debugLog_IsEnabled(kTransferDebugModule, 7))
        debugLog_Printf(kTransferDebugModule, 7,
                        "PSD SEND: sending id=%08llu, creator=%08llx, type=%08llX, create=%08llX, mod=%08llX, size=%8llu, "
                        "name=%s",
                        static_cast<unsigned long long>(doc.fileId), static_cast<unsigned long long>(doc.finderInfo.creator),
                        static_cast<unsigned long long>(doc.finderInfo.type),
                        static_cast<unsigned long long>(doc.createDate), static_cast<unsigned long long>(doc.modDate),
                        static_cast<unsigned long long>(doc.dataLength), UTF8Of(doc.name).c_str());
    return 0;
}

// ---- shortcuts and catalog information ---------------------------------------------

uint32_t FT::psd_ResolveIfAliasAndUpdateDoc(psd_doc& doc, bool& isFolder)
{
    // Follows a shortcut and makes the document stand for its target. A path that is no shortcut
    // returns 0 with the document unchanged, and so does every refusal leave it unchanged, because
    // the fields are written last.
    isFolder = false;
    if (!fs_IsShortcutPath(doc.localPath)) return 0;
    std::u16string targetPath;
    std::u16string targetName;
    // A file picked was reached by a link only where no one else could have
    // put it there (fs_NotePickedFile): any other link on its way now was
    // put there since.
    const bool picked = (doc.picked.flags & kPickedNoted) != 0;
    fs_RefusedLink refused;
    if (const uint32_t e = picked ? fs_ResolvePickedShortcut(doc.localPath, targetPath, targetName, isFolder, refused)
                                  : fs_ResolveShortcut(doc.localPath, targetPath, targetName, isFolder);
        e != 0)
        return picked && !refused.link.empty() ? kPSD_ERR_PICKED_REPLACED : e;
    // A file picked is no folder: a link to one at its name was put there since.
    if (isFolder) return picked ? kPSD_ERR_PICKED_REPLACED : kPSD_ERR_FOLDER_SHORTCUT;
    // Path and both names move to the target together. The relative path and the file id stay, so
    // the target is listed in the shortcut's folder under its own name and still belongs to the
    // same record.
    doc.name = targetName;
    doc.localName = targetName;
    doc.localPath = targetPath;
    return 0;
}

// Last look at the files before sending: reads their information from disk, adds up mSendBytes and
// takes out those that fail. One bad file does not make the result an error; a cancel or a lost
// connection does.
uint32_t FT::psd_ResolveAndUpdateFiles()
{
    mSendBytes = 0;
    uint32_t lastYield = GetLocalSeconds();
    const ForkAccess forks = Forks();
    DocHandle doc = mSendHead;
    while (doc) {
        // A shortcut was resolved when the document was made, unless the
        // record's size was trusted then. What is announced of a file picked
        // is read from that file alone (GetFileInfoAsync).
        bool isFolder = false;
        uint32_t error = mTrustRecordSize ? psd_ResolveIfAliasAndUpdateDoc(*doc, isFolder) : 0;
        if (error == 0) error = forks.GetFileInfoAsync(*doc, nullptr);
        if (error == 0) {
            // Added only after the file passed, so a file that is taken out does not count towards
            // the total.
            mSendBytes += doc->dataLength;
            doc = doc->next;
        } else {
            debugLog_Printf(kTransferDebugModule, 2,
                            "psd_ResolveAndUpdateFiles: Error attempting to lock a file, err = %08lX",
                            static_cast<unsigned long>(error));
            // The record of a missing file stays as it is: nothing deletes it.
            mSendError = 1;
            // The id is copied and the message made while the document is still in the list;
            // RemoveTheFile comes after the last use of both.
            const uint32_t fileId = static_cast<uint32_t>(doc->fileId);
            const uint16_t kind = error == kPSD_ERR_PICKED_REPLACED ? kMsgNotSending : kMsgLockError;
            LogMessage(psd_FormatFileMessage(kind, error, fileId, UTF8Of(doc->name)), fileId, 1);
            // The loop does not step on by itself in this branch: the next pass goes on with what
            // the call leaves in doc.
            RemoveTheFile(doc);
        }
        if (GetLocalSeconds() - lastYield >= 2) {
            lastYield = GetLocalSeconds();
            CooperativeThread::YieldToAnyThread(1);
            // Leaves the list half checked; psd_start_xfer clears it on this code.
            if (mSendAborted || mConnection->DisconnectError() != 0) return kCM_ERR_USER_CANCELLED;
            (void)mConnection->PollingIdle();
        }
    }
    return 0;
}

// ---- files sent elsewhere ------------------------------------------------------------

void FT::DropFilesSentElsewhere()
{
    // Keeps a file from going out twice when the same contact has several connections. The index
    // starts with the ids of this list, loses those found in the other connections' lists, and
    // what is left in it names the documents to keep.
    std::vector<OpenComm*> others;
    OpenComm::FindConnectionsForContact(mWho, others);
    std::map<uint32_t, DocHandle> index;
    bool indexed = false;
    bool removed = false;
    for (OpenComm* other : others) {
        if (other == &mConnection->Comm()) continue;
        auto* csm = dynamic_cast<CSM*>(other);
        auto* unit = csm ? dynamic_cast<FT*>(csm->Transfer()) : nullptr;
        if (!csm) continue;
        // Built at the first other CSM connection, so the usual case of a single connection costs
        // no walk through the list.
        if (!indexed) {
            for (DocHandle doc = mSendHead; doc; doc = doc->next)
                index[static_cast<uint32_t>(doc->fileId)] = doc;
            indexed = true;
        }
        if (!unit) continue;
        // The erase stands on the left of the || so that it runs for every document. The other way
        // round, the first hit would stop all further erasing.
        for (DocHandle doc = unit->SendHead(); doc; doc = doc->next)
            removed = index.erase(static_cast<uint32_t>(doc->fileId)) != 0 || removed;
    }
    // With nothing in common the list, its map and its order stay as psd_buildSendList left them.
    if (!removed) return;
    // Rebuild the list from what is left; the rest is disposed of.
    std::vector<DocHandle> keep;
    DocHandle doc = mSendHead;
    // The map holds handles to documents, some of which are disposed of below, so it is emptied
    // first and filled again from those that stay.
    mSendMap.clear();
    while (doc) {
        // Read before the document is unlinked or disposed of, as its own link is gone after
        // either.
        DocHandle next = doc->next;
        doc->next = nullptr;
        if (index.count(static_cast<uint32_t>(doc->fileId)))
            keep.push_back(doc);
        else
            DisposeDocHandle(doc);
        doc = next;
    }
    Relink(keep, mSendHead, mSendTail);
    for (DocHandle kept : keep)
        mSendMap[static_cast<uint32_t>(kept->fileId)] = kept;
    // Brings the count back in line with the shortened list.
    mSendCount = static_cast<uint32_t>(keep.size());
    // SortSendList does nothing for 0, so that order is made here; documents of equal size keep
    // their places.
    const uint16_t order = tPrf_RuntimeConfigOptions::Instance().GetSendOrderPreference();
    // After a drop, "0" orders by size and anything but 2 by file id.
    if (order == 0) {
        std::vector<DocHandle> list;
        for (DocHandle d = mSendHead; d; d = d->next)
            list.push_back(d);
        std::stable_sort(list.begin(), list.end(), [](DocHandle a, DocHandle b) {
            return a->dataLength + a->rsrcLength < b->dataLength + b->rsrcLength;
        });
        Relink(list, mSendHead, mSendTail);
    } else {
        SortSendList(order == 2 ? 2 : 1);
    }
}

// ---- the order -----------------------------------------------------------------------

void FT::SortSendList(uint16_t preference)
{
    // Changes the links and both ends of the list; mSendMap and mSendCount stay valid because the
    // documents remain the same.
    if (preference != 1 && preference != 2) return;  // the database's order stays
    std::vector<DocHandle> list;
    for (DocHandle d = mSendHead; d; d = d->next)
        list.push_back(d);
    // Both sorts are stable, so documents with equal ids or equal keys, such as "A.txt" and
    // "a.txt" in one folder, keep the order they had.
    if (preference == 1)
        std::stable_sort(list.begin(), list.end(), [](DocHandle a, DocHandle b) { return a->fileId < b->fileId; });
    else
        std::stable_sort(list.begin(), list.end(),
                         [](DocHandle a, DocHandle b) { return PathNameKey(*a) < PathNameKey(*b); });
    Relink(list, mSendHead, mSendTail);
}
