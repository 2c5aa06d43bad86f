// The engine's database in a temporary program folder, for tests of the
// layers above the database (the session layer, the assistant): opened with
// the assistant's record modules, closed and forgotten again, folder removed.
#pragma once

#include <filesystem>
#include <string>

#include "assistant/record_modules.h"
#include "database/db_core.h"
#include "database/db_manager.h"
#include "runtime/secret_at_rest.h"
#include "support/query_files.h"

namespace testdb {

// Makes the folder from a mkdtemp pattern and opens the database in it.
// Returns the folder (empty when it could not be made); `opened` tells
// whether the database started.
inline std::string OpenEngineDatabase(const char* pattern, bool& opened)
{
    opened = false;
    std::string dir = MakeProgramFolderWithQueries(pattern);
    if (dir.empty()) return dir;
    ForgetSecretKey();
    RegisterAssistantRecordModules();
    opened = DB_InitializeConfiguration() == 0 && DB_Initialize(0, nullptr, nullptr) == 0;
    return dir;
}

// Closes the database (also after a start that failed), forgets its state
// and removes the folder.
inline void CloseEngineDatabase(const std::string& dir)
{
    (void)DB_Shutdown();
    DbManager::Instance().ResetForTesting();
    gDBIsOpen = 0;
    gQueries.Clear();
    ForgetSecretKey();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

}  // namespace testdb
