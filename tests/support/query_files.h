// Data folders with the database's query files, for tests that start the
// database.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// Copies the query files of the source tree into `databases`, which must exist.
inline void CopyQueryFiles(const std::string& databases)
{
    for (const char* name : {"queries.cfg", "queries_sqlite.cfg"})
        std::filesystem::copy_file(std::string(VD_SOURCE_DIR) + "/src/database/queries/" + name,
                                   databases + "/" + name);
}

// Makes a folder from a mkdtemp pattern ("/tmp/vd-x-XXXXXX") holding data/
// (with Databases/ and the query files) and config/, and points the program's
// data and configuration folders there. Returns the folder; empty when it
// could not be made. The caller removes it.
inline std::string MakeProgramFolderWithQueries(const char* pattern)
{
    std::string folder = pattern;
    if (!::mkdtemp(folder.data())) return {};
    std::filesystem::create_directories(folder + "/data/Databases");
    std::filesystem::create_directories(folder + "/config");
    CopyQueryFiles(folder + "/data/Databases");
    ::setenv("VONDREL_DATA_DIR", (folder + "/data").c_str(), 1);
    ::setenv("VONDREL_CONFIG_DIR", (folder + "/config").c_str(), 1);
    return folder;
}
