// The contact store's in-memory maps; used only inside the store.
#pragma once

#include "contacts/client_block.h"
#include "contacts/contact_store.h"

#include <map>
#include <memory>
#include <string>

namespace contacts {

struct ClientCacheEntry {
    uint64_t mValid = 0;
    std::string mName;
    char mAccessRights[32] = {};
    DB_MailboxPollingData mMailboxPollData;
    uint32_t mExpireDate = 0;
};
using ClientCache = std::map<uint32_t, ClientCacheEntry>;
ClientCache& TheClientCache();

struct MailboxPathEntry {
    std::u16string mPath;
    uint32_t mVarDataID = 0;
    MetaDictionaryRef mMeta;  // shared with callers that took it
};
using MailboxPathCache = std::map<uint32_t, MailboxPathEntry>;
MailboxPathCache& TheMailboxPathCache();

}  // namespace contacts
