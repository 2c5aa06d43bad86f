// A database started for a benchmark: a fresh data folder under /tmp
// (VONDREL_DATA_DIR points at it) holding the project's query files, the
// record modules registered and the engine's database opened in it. The
// destructor shuts the database down and removes the folder. A start that
// fails aborts the benchmark program.
#pragma once

#include "assistant/record_modules.h"
#include "database/db_core.h"

#include <cstdlib>
#include <filesystem>
#include <string>

struct BenchDatabase {
    std::string dir;   // the data folder
    std::string file;  // the database file, for plain SQLite connections

    // `prefix` names the folder: /tmp/<prefix>-XXXXXX.
    explicit BenchDatabase(const std::string& prefix)
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        setenv("VONDREL_DATA_DIR", dir.c_str(), 1);
        const std::string source =
            std::filesystem::path(__FILE__).parent_path().parent_path().string() + "/src/database/queries/";
        std::filesystem::create_directories(dir + "/Databases");
        for (const char* name : {"queries.cfg", "queries_sqlite.cfg"})
            std::filesystem::copy_file(source + name, dir + "/Databases/" + name);
        RegisterAssistantRecordModules();
        if (DB_InitializeConfiguration() != 0 || DB_Initialize(0, nullptr, nullptr) != 0) std::abort();
        file = DB_GetDatabaseFilePath();
    }
    ~BenchDatabase()
    {
        (void)DB_Shutdown();  // the folder goes next in any case
        std::filesystem::remove_all(dir);
    }
    BenchDatabase(const BenchDatabase&) = delete;
    BenchDatabase& operator=(const BenchDatabase&) = delete;
};
