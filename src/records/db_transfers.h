// The transfers and sessions tables: whom a sending peer's files are for.
//
// When a peer announces recipients (transfer metadata), the receiving
// connection builds one row per recipient in table transfers, saves them,
// and queues for every file it then receives one copy of the file record per
// recipient:
//
//   CDBTransferCollection transfers;
//   if (transfers.Create(senderId, metadata) == 0) rc = transfers.Save();
//   ... for each received file: transfers.AddReceivedFile(block);
//
// A recipient that is a group stands for its members; the sender among them
// becomes a recipient only when the runtime option to include the sender in
// groups is on. Row ids are new GUIDs (16 bytes).
//
// Contract: results are 0 or a module-1 code (0x10002 nothing to build or
// too many recipients, 0x10003 not valid, 0x10004 nothing found, the
// database manager's handler code for an SQL failure, 0x10025 for anything
// else). Every value is bound. A collection belongs to one connection and
// its thread; it is not locked.
#pragma once

#include "runtime/file_record_services.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CTransferMetadata;
class SACommand;
class SAConnection;

// What the collection asks of the contact store, which sits above the
// record layer: the assistant registers the store's finders at start-up.
// Until then every lookup answers 0x10025.
struct TransferContactLookups {
    uint32_t (*FindClientIDByName)(const char* name, uint32_t* id);
    uint32_t (*IsGroup)(uint32_t who, bool* isGroup);
    uint32_t (*GetGroupMembers)(uint32_t group, std::vector<uint32_t>& members);
};
// Installs the lookups (null entries keep answering 0x10025) and returns
// those installed before. Call at start-up, before other threads run.
TransferContactLookups RegisterTransferContactLookups(const TransferContactLookups& lookups);

using TransferID = std::array<uint8_t, 16>;

// One row of table transfers.
struct CDBTransfer {
    TransferID ID{};
    uint32_t FromContact = 0;
    uint32_t ToContact = 0;
    uint32_t TimeStamp = 0;  // seconds since 1904, local time
    std::string Subject;     // at most 255 characters
    std::string Message;
    std::string XmlMetadata;  // kept in memory only
};

class CDBTransferCollection {
public:
    // The most rows one collection builds (recipients after group expansion).
    static constexpr std::size_t kMaxRows = 10000;

    CDBTransferCollection() = default;
    virtual ~CDBTransferCollection() = default;
    CDBTransferCollection(const CDBTransferCollection&) = delete;
    CDBTransferCollection& operator=(const CDBTransferCollection&) = delete;

    // Whether the rows are recorded at all (always for this class).
    virtual bool ShouldRecord() const { return true; }
    // Whether Create goes on after a name that is no contact.
    virtual bool SkipUnknownRecipients() const { return true; }
    // Whether the sender becomes a recipient when it is a member of a
    // recipient group (the runtime option).
    virtual bool IncludeSenderInGroups() const;

    // Builds the rows in memory: one per recipient named in the metadata,
    // groups expanded. 0 and valid when at least one row was built.
    [[nodiscard]] int Create(uint32_t sender, const CTransferMetadata& metadata);
    // Writes the rows (all or none): inserts them the first time, updates
    // them after, so saving twice inserts once. 0x10003 when not valid.
    [[nodiscard]] virtual int Save();
    // Replaces the rows by those of table transfers with that id or for that
    // recipient. 0x10004 (not valid, no rows) when none is found.
    [[nodiscard]] int RetrieveByID(const TransferID& id);
    [[nodiscard]] int RetrieveByToContact(uint32_t contact);
    // Queues one copy of a received file's record per row: file_id 0 (new
    // records) except the last, which keeps the received record's id;
    // recipient, sender, transfer id and back link set. 0x10003 when not
    // valid.
    [[nodiscard]] int AddReceivedFile(const fpb& received);
    // The queued copies stay in memory; nothing is forwarded. Always 0.
    [[nodiscard]] int ForwardQueuedFiles() { return 0; }

    bool IsValid() const { return mValid; }
    bool IsStored() const { return mStored; }
    const std::vector<CDBTransfer>& Rows() const { return mRows; }
    const std::vector<fpb>& QueuedFiles() const { return mQueued; }

protected:
    // Runs the select over transfers on a pooled connection and reads its
    // rows; `bind` binds its parameters.
    [[nodiscard]] int Retrieve(const std::string& select, const std::function<void(SACommand&)>& bind);
    // Writes, in one transaction on `con`, what `first` (when given) writes
    // with the command and then the rows, and marks them stored; on failure
    // rolls back and answers the failure's code.
    [[nodiscard]] int SaveInTransaction(const char* tag, SAConnection* con,
                                        const std::function<void(SACommand&)>& first);

    std::vector<CDBTransfer> mRows;
    bool mValid = false;
    bool mStored = false;
    std::vector<fpb> mQueued;

private:
    void WriteRows(SACommand& cmd);
};

// A collection that also records the session it came with (table sessions),
// when the runtime option to record sessions is on.
class CDBSession : public CDBTransferCollection {
public:
    bool ShouldRecord() const override;
    // An unknown recipient name ends Create.
    bool SkipUnknownRecipients() const override { return false; }

    [[nodiscard]] int Create(uint32_t sender, const CTransferMetadata& metadata);
    // The rows of that session; with a recipient other than 0 only that
    // recipient's rows.
    [[nodiscard]] int RetrieveBySessionID(const TransferID& session, uint32_t toContact);
    // Writes the session's rows and the transfers rows in one transaction;
    // once stored, saving again writes nothing.
    [[nodiscard]] int Save() override;

    uint32_t Sender() const { return mSender; }
    const TransferID& SessionID() const { return mSessionID; }

private:
    uint32_t mSender = 0;
    TransferID mSessionID{};
};

// A new GUID as 16 bytes.
TransferID NewTransferID();
