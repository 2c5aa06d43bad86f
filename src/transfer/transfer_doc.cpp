/*
 * Creates, shares, copies and frees the records of files in transfer, and works out the paths by
 * which those files are reached. A new shared record passes from allocation to a reference-counted
 * owner, whose last release frees it. The path functions work on text and on the folder the record
 * holds open: one builds a path, one leads file calls through the held folder, one finds where
 * that folder now is. Failures come back as null, an empty path or the path given, according to
 * the function.
 */
#include "transfer/transfer_doc.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/win32/utf.h"

DocHandle NewDocHandle()
{
    return new (std::nothrow) psd_doc;
}

void DisposeDocHandle(DocHandle doc)
{
    // Only this record goes: `next` is a plain pointer, so documents linked behind it stay
    // allocated.
    delete doc;
}

DocRef NewDocRef()
{
    return ShareDoc(NewDocHandle());
}

DocRef ShareDoc(DocHandle doc)
{
    // A shared pointer built on null would still allocate a count and run the deleter later; the
    // empty one does neither.
    if (!doc) return {};
    try {
        return DocRef(doc, &DisposeDocHandle);
    } catch (const std::bad_alloc&) {
        return {};  // the document was disposed of by the failed constructor
    }
}

std::u16string HeldPath(const psd_doc& doc, const std::u16string& path)
{
    if (!doc.folder.IsOpen()) return path;
    std::string native;
    std::u16string held;
    // For "/in/a.txt" the name is "a.txt"; without a slash, `npos + 1` wraps to 0 and the whole
    // path is the name.
    if (!plat::Utf16ToUtf8(std::u16string_view(path).substr(path.rfind(u'/') + 1), native) ||
        !plat::Utf8ToUtf16(doc.folder.Within(native), held))
        return {};  // no path rather than one around the folder held
    return held;
}

std::u16string PathInFolder(std::u16string_view folder, std::u16string_view name)
{
    if (name.empty() || name == u"." || name == u".." || name.find(u'/') != std::u16string_view::npos) return {};
    std::u16string path(folder);
    // "/in" and "/" with "a" give "/in/a" and "/a"; an empty folder also gives "/a".
    if (path.empty() || path.back() != u'/') path += u'/';
    path += name;
    return path;
}

std::u16string RealHeldPath(const psd_doc& doc, const std::u16string& path)
{
    const size_t slash = path.rfind(u'/');
    std::string folder, real;
    std::u16string there;
    // The `max` keeps the root: in "/a" the slash is at 0, and the folder must read "/", not
    // empty. A failed conversion or lookup falls back to `path`.
    if (!doc.folder.IsOpen() || slash == std::u16string::npos ||
        !plat::Utf16ToUtf8(std::u16string_view(path).substr(0, std::max<size_t>(slash, 1)), folder) ||
        doc.folder.IsAt(folder) || doc.folder.RealPath(real) != 0 || !plat::Utf8ToUtf16(real, there))
        return path;
    // With the folder now at "/moved", "/in/a.txt" becomes "/moved/a.txt"; a folder at the root
    // already ends in the separator.
    if (there.back() != u'/') there += u'/';
    return there + path.substr(slash + 1);
}

void CopyDoc(psd_doc& destination, const psd_doc* source)
{
    // Saved because resetting the whole record below would null the link and cut the list behind
    // it.
    psd_doc* const next = destination.next;
    (void)destination.dataFork.Close();
    (void)destination.rsrcFork.Close();
    (void)destination.writeHandle.Close();
    destination.folder = plat::HeldFolder();
    destination.arrival.Release();
    if (!source) {
        destination = psd_doc{};
        destination.next = next;
        return;
    }
    const psd_doc& s = *source;
    psd_doc& d = destination;
    d.name = s.name;
    d.localName = s.localName;
    d.localPath = s.localPath;
    d.created = s.created;
    d.dataLength = s.dataLength;
    d.dataWriteBack = s.dataWriteBack;
    d.rsrcOpen = s.rsrcOpen;
    d.rsrcLength = s.rsrcLength;
    d.finderInfo = s.finderInfo;
    d.createDate = s.createDate;
    d.modDate = s.modDate;
    d.outputPriority = s.outputPriority;
    d.dupRejected = s.dupRejected;
    d.rejected = s.rejected;
    d.fwdContactUnknown = s.fwdContactUnknown;
    d.notForwardingServer = s.notForwardingServer;
    d.pathModified = s.pathModified;
    d.nameModified = s.nameModified;
    d.replacing = s.replacing;
    d.nameTaken = s.nameTaken;
    d.sameNameInTransfer = s.sameNameInTransfer;
    d.pathTooLong = s.pathTooLong;
    d.notRequested = s.notRequested;
    d.serviceNotFound = s.serviceNotFound;
    d.folderNameTooLong = s.folderNameTooLong;
    d.fileNameTooLong = s.fileNameTooLong;
    d.resumeData = s.resumeData;
    d.resumeRsrc = s.resumeRsrc;
    d.resumeOffset = s.resumeOffset;
    d.announcedData = s.announcedData;
    d.announcedRsrc = s.announcedRsrc;
    d.fileId = s.fileId;
    d.startTime = s.startTime;
    d.relPath = s.relPath;
    d.origName = s.origName;
    d.origRelPath = s.origRelPath;
    d.isQueued = s.isQueued;
    d.killed = s.killed;
    d.refusedAtOpen = s.refusedAtOpen;
    d.sendClosed = s.sendClosed;
    d.acknowledged = s.acknowledged;
    d.released = s.released;
    d.newFileSeen = s.newFileSeen;
    d.fileNumber = s.fileNumber;
    d.duration = s.duration;
    d.jobId = s.jobId;
    d.jobTicketId = s.jobTicketId;
    d.crc = s.crc;
    d.remoteCrc = s.remoteCrc;
    d.originatingContact = s.originatingContact.substr(0, kDocContactTextLimit);
    d.forwardTo = s.forwardTo.substr(0, kDocContactTextLimit);
    d.targetFolder = s.targetFolder;
    // The identity is plain data and is copied, while the claim on the name stays with the source.
    d.arrivalFile = s.arrivalFile;
    d.forwardFlags = s.forwardFlags;
    d.serviceText = s.serviceText.substr(0, kDocServiceTextLimit);
    d.recordSize = s.recordSize;
    d.picked = s.picked;
    d.catalogChanged = s.catalogChanged;
    d.openState = s.openState;
}

bool DocCatalogInfoHasChanged(const psd_doc& doc, uint64_t dataLength, uint64_t rsrcLength, uint32_t createDate,
                              uint32_t modDate, const FinderInfo& finderInfo)
{
    // Only the sum of the lengths counts: 10 + 5 and 5 + 10 match, leaving the dates and Finder
    // information to show a change.
    return dataLength + rsrcLength != doc.recordSize || createDate != doc.createDate || modDate != doc.modDate ||
           finderInfo != doc.finderInfo;
}
